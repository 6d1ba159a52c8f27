#include "ChangeWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "Guards.h"
#include "LogWriter.h"
#include "UserMounts.h"

namespace {

// Entries made, removed, renamed or written to the end; the directory itself gone.
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// IN_CLOSE_WRITE is left out: closing a device node that was open for writing would raise it with
// no node having come or gone.
constexpr uint32_t kNodeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A read fails when the next event does not fit, so this must stay well above one event with the
// longest file name.
constexpr size_t kEventBufferSize = size_t{16} * 1024;
constexpr size_t kMountTableChunk = size_t{16} * 1024;
// mountinfo: "<id> <parent> <major:minor> <root> <mount point> ...".
constexpr int kMountPointField = 4;

// On the root, under it, or above it (a mount over a parent hides it all).
bool ConcernsRoot(const std::string& mountPoint, std::string root)
{
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return mountPoint == root || IsPathWithin(mountPoint, root) || IsPathWithin(root, mountPoint);
}

}  // namespace

std::vector<std::string> MountsConcerning(const std::string& table, const std::vector<std::string>& roots)
{
    std::vector<std::string> mounts;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        // Stops after five words, as the rest of the line is not needed; a line with fewer is
        // skipped.
        while (static_cast<int>(words.size()) <= kMountPointField && fields >> word) {
            words.push_back(word);
        }
        if (static_cast<int>(words.size()) <= kMountPointField) {
            continue;
        }
        const std::string& id = words[0];
        // Unescaped only after the split, or a space in the path would cut it in two.
        const std::string mountPoint = UnescapeMountPath(words[kMountPointField]);
        for (const std::string& root : roots) {
            if (ConcernsRoot(mountPoint, root)) {
                std::string mount = id;
                mount.append(" ").append(mountPoint);
                mounts.push_back(std::move(mount));
                // One entry per mount, even when it concerns several roots.
                break;
            }
        }
    }
    return mounts;
}

ChangeWatch::~ChangeWatch()
{
    if (inotifyFd_ >= 0) {
        (void)::close(inotifyFd_);
    }
    if (mountFd_ >= 0) {
        (void)::close(mountFd_);
    }
}

bool ChangeWatch::Start(const std::string& mountTable)
{
    // ReadEvents reads until nothing is left, so without IN_NONBLOCK its last read would hang.
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) {
        const int err = errno;
        WriteLog(kLogWarning, "inotify_init1 error:%d %s, changes wait for the next pass\n", err, std::strerror(err));
        return false;
    }
    // Without the mount table the watches still tell of everything but mounts.
    mountFd_ = ::open(mountTable.c_str(), O_RDONLY | O_CLOEXEC);
    if (mountFd_ < 0) {
        const int err = errno;
        WriteLog(kLogWarning, "open %s error:%d %s\n", mountTable.c_str(), err, std::strerror(err));
    }
    return true;
}

bool ChangeWatch::AddWatch(const std::string& dir, bool nodes, const std::string& prefix, OsdDirNameFilter names,
                           bool lvm)
{
    // A user's file system is not entered, not even to watch it: its server may
    // never answer. What lies there is refused by the inventory too.
    if (IsInUserMount(userMounts_, dir) || HoldsUserMount(userMounts_, dir)) {
        return false;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    auto known = watches_.find(dir);
    if (known != watches_.end() && known->second.device == st.st_dev && known->second.inode == st.st_ino) {
        std::vector<OsdDirNameFilter>& filters = known->second.names;
        if (names != nullptr && !filters.empty() && std::find(filters.begin(), filters.end(), names) == filters.end()) {
            filters.push_back(names);
        } else if (names == nullptr) {
            filters.clear();
        }
        return true;
    }
    const int wd = ::inotify_add_watch(inotifyFd_, dir.c_str(), nodes ? kNodeEvents : kDirEvents);
    if (wd < 0) {
        const int err = errno;
        if (err != ENOENT && !addFailureLogged_) {
            WriteLog(kLogWarning, "inotify_add_watch %s error:%d %s, changes wait for the next pass\n", dir.c_str(),
                     err, std::strerror(err));
            addFailureLogged_ = true;
        }
        return false;
    }
    // A directory mounted over gets a descriptor of its own; the old one stays on
    // the directory underneath until that goes.
    paths_[wd] = dir;
    std::vector<OsdDirNameFilter> filters;
    if (names != nullptr) {
        filters.push_back(names);
    }
    watches_[dir] = Watch{wd, prefix, nodes, lvm, filters, st.st_dev, st.st_ino};
    return true;
}

void ChangeWatch::WatchDirs(const std::vector<std::string>& dirs)
{
    if (!Active()) {
        return;
    }
    for (const std::string& dir : dirs) {
        (void)AddWatch(dir, false, "");
    }
}

void ChangeWatch::WatchRoot(const OsdRootLayout& root)
{
    if (!Active()) {
        return;
    }
    const std::string path = root.path;
    if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) {
        // The mounts as they are before the walk: one made after it is told.
        roots_.push_back(path);
        std::string table;
        if (mountFd_ >= 0 && ReadMountTable(table)) {
            mounts_ = MountsConcerning(table, roots_);
            userMounts_ = UserMountPoints(table);
        }
    }
    WatchLevel(path, root.levels, 0);
}

void ChangeWatch::WatchLevel(const std::string& dir, const std::vector<OsdDirNameFilter>& levels, size_t level)
{
    // In an OSD directory only the entries the inventory reads count.
    const bool osdDir = level >= levels.size();
    const OsdDirNameFilter names = osdDir ? IsOsdReadEntryName : levels[level];
    if (!AddWatch(dir, false, "", names) || osdDir) {
        return;
    }
    std::vector<std::string> dirs;
    {
        RawDir listing(::opendir(dir.c_str()));
        if (listing.Get() == nullptr) {
            return;
        }
        const std::string prefix = dir.back() == '/' ? dir : dir + "/";
        while (const struct dirent* entry = ::readdir(listing.Get())) {
            // As the inventory lists them: directories only, by the layout's names.
            if (entry->d_type == DT_DIR && names(entry->d_name)) {
                dirs.push_back(prefix + entry->d_name);
            }
        }
    }
    for (const std::string& sub : dirs) {
        WatchLevel(sub, levels, level + 1);
    }
}

void ChangeWatch::WatchNodes(const std::string& dir, const std::string& prefix)
{
    if (Active()) {
        (void)AddWatch(dir, true, prefix);
    }
}

void ChangeWatch::WatchLvm(const std::string& dir)
{
    // Entries made, removed or renamed only: every LVM command that asks
    // device-mapper (the daemon's own listing too) opens /dev/mapper/control for
    // writing, and its close would bring the listing again at once, for ever.
    if (Active()) {
        (void)AddWatch(dir, true, "", nullptr, true);
    }
}

bool ChangeWatch::TakeLvmChange()
{
    const bool changed = lvmChanged_;
    lvmChanged_ = false;
    return changed;
}

void ChangeWatch::AddTo(std::vector<struct pollfd>& fds) const
{
    if (inotifyFd_ >= 0) {
        fds.push_back(pollfd{inotifyFd_, POLLIN, 0});
    }
    if (mountFd_ >= 0) {
        // The mount table is always readable; a change shows as POLLPRI and POLLERR once.
        fds.push_back(pollfd{mountFd_, POLLPRI, 0});
    }
}

bool ChangeWatch::CountsAsChange(const struct inotify_event& event)
{
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        lvmChanged_ = true;
        return true;
    }
    const auto path = paths_.find(event.wd);
    if (path == paths_.end()) {
        return false;
    }
    const auto watch = watches_.find(path->second);
    if (watch != watches_.end() && watch->second.lvm) {
        lvmChanged_ = true;
    }
    if ((event.mask & IN_IGNORED) != 0) {
        // The directory went (or was unmounted): watch it again when it is back.
        if (watch != watches_.end() && watch->second.wd == event.wd) {
            watches_.erase(watch);
        }
        paths_.erase(path);
        return true;
    }
    if (watch == watches_.end()) {
        return true;
    }
    if (watch->second.nodes) {
        const std::string& prefix = watch->second.prefix;
        return event.len != 0 && std::strncmp(event.name, prefix.c_str(), prefix.size()) == 0;
    }
    // The directory itself gone or moved always counts; an entry only by its name.
    const std::vector<OsdDirNameFilter>& filters = watch->second.names;
    if (filters.empty() || event.len == 0 || (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        return true;
    }
    return std::any_of(filters.begin(), filters.end(), [&](OsdDirNameFilter keep) { return keep(event.name); });
}

bool ChangeWatch::ReadMountTable(std::string& table)
{
    char chunk[kMountTableChunk];
    table.clear();
    // The descriptor stays open between reads, so each one has to start again from the top.
    bool failed = ::lseek(mountFd_, 0, SEEK_SET) != 0;
    while (!failed) {
        const ssize_t length = ::read(mountFd_, chunk, sizeof(chunk));
        if (length == 0) {
            return true;
        }
        failed = length < 0;
        if (!failed) {
            table.append(chunk, static_cast<size_t>(length));
        }
    }
    if (!mountReadFailureLogged_) {
        const int err = errno;
        WriteLog(kLogWarning, "read %s error:%d %s, every mount counts as a change\n", kMountTablePath, err,
                 std::strerror(err));
        mountReadFailureLogged_ = true;
    }
    return false;
}

bool ChangeWatch::MountsChanged()
{
    std::string table;
    if (!ReadMountTable(table)) {
        return true;
    }
    userMounts_ = UserMountPoints(table);
    std::vector<std::string> mounts = MountsConcerning(table, roots_);
    if (mounts == mounts_) {
        return false;
    }
    mounts_ = std::move(mounts);
    return true;
}

bool ChangeWatch::ReadEvents()
{
    // Aligned because events are read in place through a cast pointer.
    alignas(struct inotify_event) char buffer[kEventBufferSize];
    bool changed = false;
    for (;;) {
        const ssize_t length = ::read(inotifyFd_, buffer, sizeof(buffer));
        // Reached when the queue is empty (EAGAIN) or on an error; what was found so far is
        // returned.
        if (length <= 0) {
            return changed;
        }
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(struct inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + pos);
            // The name follows the fixed part and len includes its padding: 16 bytes plus a len of
            // 16 puts the next event at 32.
            pos += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            // The call stands left of the || so that it runs for every event; the other way round,
            // a removed watch would stay in the maps once changed is true.
            changed = CountsAsChange(*event) || changed;
        }
    }
}

bool ChangeWatch::Consume(const std::vector<struct pollfd>& fds)
{
    bool changed = false;
    for (const struct pollfd& fd : fds) {
        if (fd.revents == 0) {
            continue;
        }
        // Descriptors are matched by number, so their order in fds is free and others may be among
        // them. The reads again stand left of the ||, so both sources are handled in one call.
        if (fd.fd == inotifyFd_ && inotifyFd_ >= 0) {
            changed = ReadEvents() || changed;
        } else if (fd.fd == mountFd_ && mountFd_ >= 0 && (fd.revents & (POLLPRI | POLLERR)) != 0) {
            changed = MountsChanged() || changed;
        }
    }
    return changed;
}

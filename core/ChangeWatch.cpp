#include "ChangeWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LogWriter.h"

namespace {

// Entries made, removed, renamed or written to the end; the directory itself gone.
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kNodeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr size_t kEventBufferSize = size_t{16} * 1024;

}  // namespace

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

bool ChangeWatch::AddWatch(const std::string& dir, bool nodes, const std::string& prefix)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    auto known = watches_.find(dir);
    if (known != watches_.end() && known->second.inode == static_cast<unsigned long>(st.st_ino)) {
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
    watches_[dir] = Watch{wd, prefix, nodes, static_cast<unsigned long>(st.st_ino)};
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

void ChangeWatch::WatchTree(const std::string& base, int depth)
{
    if (!Active()) {
        return;
    }
    WatchDirs({base});
    if (depth <= 0) {
        return;
    }
    std::vector<std::string> dirs;
    DIR* dir = ::opendir(base.c_str());
    if (dir != nullptr) {
        const std::string prefix = base.back() == '/' ? base : base + "/";
        while (const struct dirent* entry = ::readdir(dir)) {
            // As the inventory lists them: directories only, "." and ".." left out.
            if (entry->d_type == DT_DIR && entry->d_name[0] != '.') {
                dirs.push_back(prefix + entry->d_name);
            }
        }
        (void)::closedir(dir);
    }
    for (const std::string& sub : dirs) {
        WatchTree(sub, depth - 1);
    }
}

void ChangeWatch::WatchNodes(const std::string& dir, const std::string& prefix)
{
    if (Active()) {
        (void)AddWatch(dir, true, prefix);
    }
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
        return true;
    }
    const auto path = paths_.find(event.wd);
    if (path == paths_.end()) {
        return false;
    }
    const auto watch = watches_.find(path->second);
    if ((event.mask & IN_IGNORED) != 0) {
        // The directory went (or was unmounted): watch it again when it is back.
        if (watch != watches_.end() && watch->second.wd == event.wd) {
            watches_.erase(watch);
        }
        paths_.erase(path);
        return true;
    }
    if (watch == watches_.end() || !watch->second.nodes) {
        return true;
    }
    const std::string& prefix = watch->second.prefix;
    return event.len != 0 && std::strncmp(event.name, prefix.c_str(), prefix.size()) == 0;
}

bool ChangeWatch::ReadEvents()
{
    alignas(struct inotify_event) char buffer[kEventBufferSize];
    bool changed = false;
    for (;;) {
        const ssize_t length = ::read(inotifyFd_, buffer, sizeof(buffer));
        if (length <= 0) {
            return changed;
        }
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(struct inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + pos);
            pos += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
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
        if (fd.fd == inotifyFd_ && inotifyFd_ >= 0) {
            changed = ReadEvents() || changed;
        } else if (fd.fd == mountFd_ && mountFd_ >= 0 && (fd.revents & (POLLPRI | POLLERR)) != 0) {
            changed = true;
        }
    }
    return changed;
}

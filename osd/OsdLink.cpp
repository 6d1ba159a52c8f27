/*
 * Turns the link found in an OSD directory into a verdict in an OsdLinkTarget, deciding from the
 * text alone whether anything is looked up at all. The free functions use the held session's
 * resolver when its devDir matches and a temporary one otherwise. Follow reads the link and hands
 * its text to FollowText, which tries openat2 and falls back to BeneathWalk when that gives no
 * verdict. Both ways share Found, Judge, Refuse and Fail, which fill the target and return its
 * result. The session pointer and the openat2 flag are plain globals without a lock, so calls
 * belong on one thread.
 */
#include "OsdLink.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

namespace {

constexpr const char* kOutOfDev = "a link out of /dev";
constexpr const char* kRelative = "a relative link";
constexpr const char* kLoop = "a link loop";
// As the kernel's own bound on the links of one lookup.
constexpr int kMaxLinks = 40;
// openat2 gives EAGAIN when a rename elsewhere in the tree raced a ".." of the walk.
constexpr int kRaceRetries = 3;

// The resolver of the outermost DevLinkSession, while one is held.
DevLinkResolver* g_session = nullptr;

// Set once openat2 has answered ENOSYS: older kernels, and user-mode emulators,
// have none.
bool g_noOpenat2 = false;

// Only the pointer is stored, so reason must outlive the target; the callers pass string
// constants.
int Refuse(OsdLinkTarget& target, const char* reason)
{
    target.result = kOsdLinkRefused;
    target.reason = reason;
    return target.result;
}

int Fail(OsdLinkTarget& target, const char* call, int err)
{
    target.result = kOsdLinkFailed;
    target.call = call;
    target.err = err;
    return target.result;
}

// What a found node is; the descriptor is closed here.
int Found(OsdLinkTarget& target, int fd)
{
    const int ret = ::fstat(fd, &target.node);
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    (void)::close(fd);
    if (ret != 0) {
        return Fail(target, "fstat", err);
    }
    target.result = S_ISBLK(target.node.st_mode) ? kOsdLinkDevice : kOsdLinkNotDevice;
    return target.result;
}

// The meaning of a lookup's errno beneath /dev, for both ways of looking.
int Judge(OsdLinkTarget& target, const char* call, int err)
{
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            target.result = kOsdLinkAwaited;
            return target.result;
        case EXDEV:
            return Refuse(target, kOutOfDev);
        // openat2 also answers ELOOP for a magic link under RESOLVE_NO_MAGICLINKS, so that case is
        // reported as a loop too.
        case ELOOP:
            return Refuse(target, kLoop);
        default:
            return Fail(target, call, err);
    }
}

// Empty parts are dropped: "mapper//vg-lv/" gives "mapper" and "vg-lv".
std::deque<std::string> Components(const std::string& path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// The walk where there is no openat2: each directory held by an O_PATH descriptor
// taken without following, each link read where it lies, nothing looked up by name
// from the root.
class BeneathWalk {
public:
    // devFd is borrowed and stays open after the walk; devDir and target are held by reference and
    // must outlive it.
    BeneathWalk(int devFd, dev_t devFs, const std::string& devDir, OsdLinkTarget& target)
        : devFd_(devFd), devFs_(devFs), devDir_(devDir), target_(target)
    {
    }
    ~BeneathWalk()
    {
        for (const int fd : dirs_) {
            (void)::close(fd);
        }
    }
    BeneathWalk(const BeneathWalk&) = delete;
    BeneathWalk& operator=(const BeneathWalk&) = delete;

    // parts_ is the work still to do, and a link puts its own parts in front of it. For "vg/lv"
    // with lv linking to "../dm-3": vg is opened and pushed, lv is replaced by ".." and "dm-3",
    // ".." pops vg, and dm-3, now the last part, is opened beneath devFd_.
    int Run(const std::string& rest)
    {
        parts_ = Components(rest);
        while (!parts_.empty()) {
            const std::string part = parts_.front();
            parts_.pop_front();
            const int ret = Step(part);
            if (ret != kGoOn) {
                return ret;
            }
        }
        // The text named devDir itself.
        return Open(".", O_PATH | O_CLOEXEC);
    }

private:
    // Lies outside the kOsdLink results (0 to 5), so any other value from Step ends the walk.
    static constexpr int kGoOn = -1;

    int At() const { return dirs_.empty() ? devFd_ : dirs_.back(); }

    int Open(const char* name, int flags)
    {
        const int fd = ::openat(At(), name, flags);
        return fd < 0 ? Judge(target_, "openat", errno) : Found(target_, fd);
    }

    int Step(const std::string& part)
    {
        if (part == ".") {
            return kGoOn;
        }
        if (part == "..") {
            // Going up means dropping a descriptor, never asking the kernel for "..", so a
            // directory renamed meanwhile cannot lead the walk elsewhere. With none left, the step
            // would leave devDir.
            if (dirs_.empty()) {
                return Refuse(target_, kOutOfDev);
            }
            (void)::close(dirs_.back());
            dirs_.pop_back();
            return kGoOn;
        }
        struct stat st {};
        if (::fstatat(At(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
            return Judge(target_, "fstatat", errno);
        }
        // A mount point shows the device number of the file system mounted on it, so the crossing
        // is noticed before the directory is opened.
        if (st.st_dev != devFs_) {
            return Refuse(target_, kOutOfDev);
        }
        if (S_ISLNK(st.st_mode)) {
            return FollowLink(part);
        }
        // If the last part was swapped for a link since the fstatat, O_PATH with O_NOFOLLOW opens
        // the link itself, and Found then reports it as no device.
        if (parts_.empty()) {
            return Open(part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        // Parts remain below something that is no directory: the same verdict Judge gives for
        // ENOTDIR.
        if (!S_ISDIR(st.st_mode)) {
            target_.result = kOsdLinkAwaited;
            return target_.result;
        }
        const int fd = ::openat(At(), part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return Judge(target_, "openat", errno);
        }
        dirs_.push_back(fd);
        return kGoOn;
    }

    int FollowLink(const std::string& part)
    {
        // Counts over the whole walk and is not reset when an absolute link starts again from
        // devDir, so links naming each other end here: the 40th is followed, the 41st refused.
        if (++links_ > kMaxLinks) {
            return Refuse(target_, kLoop);
        }
        char text[PATH_MAX];
        const ssize_t length = ::readlinkat(At(), part.c_str(), text, sizeof(text) - 1);
        if (length < 0) {
            return Judge(target_, "readlinkat", errno);
        }
        // readlinkat writes no terminating zero, so the length sets the end of the text.
        const std::string linked(text, static_cast<size_t>(length));
        if (linked.empty()) {
            return Refuse(target_, kOutOfDev);
        }
        if (linked[0] == '/') {
            // LVM makes its /dev/<vg>/<lv> links absolute where udev does not make
            // them ("/dev/mapper/<vg>-<lv>"): such a text starts again from /dev.
            // Any other absolute text leaves the tree.
            if (!IsDevLinkText(linked, devDir_)) {
                return Refuse(target_, kOutOfDev);
            }
            for (const int fd : dirs_) {
                (void)::close(fd);
            }
            // Makes At() return devFd_ again, and keeps the destructor from closing the same
            // numbers twice.
            dirs_.clear();
            // With devDir "/dev", "/dev/mapper/vg-lv" is cut at 5 to "mapper/vg-lv"; parts still
            // waiting behind the link stay behind these.
            const std::deque<std::string> more = Components(linked.substr(devDir_.size() + 1));
            parts_.insert(parts_.begin(), more.begin(), more.end());
            return kGoOn;
        }
        // The link itself was never pushed, so At() is still the directory holding it, where a
        // relative text starts.
        std::deque<std::string> more = Components(linked);
        parts_.insert(parts_.begin(), more.begin(), more.end());
        return kGoOn;
    }

    int devFd_;
    dev_t devFs_;
    const std::string& devDir_;
    OsdLinkTarget& target_;
    std::deque<std::string> parts_;
    std::vector<int> dirs_;  // the directories below devFd_ on the way, owned
    int links_ = 0;
};

}  // namespace

// Compares text only: "/dev/" is too short and "/devx/y" has no '/' at index 4, but "/dev/../x"
// passes, and its ".." is left to the lookup to refuse.
bool IsDevLinkText(const std::string& text, const std::string& devDir)
{
    return text.size() > devDir.size() + 1 && text.compare(0, devDir.size(), devDir) == 0 && text[devDir.size()] == '/';
}

DevLinkResolver::~DevLinkResolver()
{
    if (devFd_ >= 0) {
        (void)::close(devFd_);
    }
}

int DevLinkResolver::Follow(const std::string& linkPath, OsdLinkTarget& target)
{
    target = OsdLinkTarget();
    char text[PATH_MAX];
    const ssize_t length = ::readlink(linkPath.c_str(), text, sizeof(text) - 1);
    if (length < 0) {
        // Kept because the lstat below may change errno, while Fail must report readlink's own
        // error. EINVAL is readlink's answer for an entry that is no link.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            target.result = kOsdLinkAbsent;
            return target.result;
        }
        // A device node in the link's place stands for its device, as a link would.
        if (err == EINVAL && ::lstat(linkPath.c_str(), &target.node) == 0 && S_ISBLK(target.node.st_mode)) {
            target.text = "block device " + std::to_string(major(target.node.st_rdev)) + ":" +
                          std::to_string(minor(target.node.st_rdev));
            target.result = kOsdLinkDevice;
            return target.result;
        }
        return Fail(target, "readlink", err);
    }
    return FollowText(std::string(text, static_cast<size_t>(length)), target);
}

int DevLinkResolver::FollowText(const std::string& text, OsdLinkTarget& target)
{
    // text may be the target's own.
    OsdLinkTarget fresh;
    fresh.text = text;
    target = std::move(fresh);
    // From here on only kept may be read: if text was target.text, the move has replaced it.
    const std::string& kept = target.text;
    if (kept.empty() || kept[0] != '/') {
        return Refuse(target, kRelative);
    }
    if (!IsDevLinkText(kept, devDir_)) {
        return Refuse(target, kOutOfDev);
    }
    // Opened at the first text that needs it and kept for later calls. Both members are set only
    // after fstat succeeds, so a failure leaves devFd_ at -1 and the next call tries again.
    if (devFd_ < 0) {
        const int fd = ::open(devDir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return Fail(target, "open", errno);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            (void)::close(fd);
            return Fail(target, "fstat", err);
        }
        devFd_ = fd;
        devFs_ = st.st_dev;
    }
    std::string rest = kept.substr(devDir_.size() + 1);
    // A leading '/' would make the path absolute, which RESOLVE_BENEATH refuses: "/dev//sda"
    // leaves "/sda", then "sda". "/dev//" leaves nothing and becomes ".", devDir itself.
    while (!rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
    }
    if (rest.empty()) {
        rest = ".";
    }
    if (!g_noOpenat2 && !stepwise_ && LookWithOpenat2(rest, target)) {
        return target.result;
    }
    BeneathWalk walk(devFd_, devFs_, devDir_, target);
    return walk.Run(rest);
}

bool DevLinkResolver::LookWithOpenat2(const std::string& rest, OsdLinkTarget& target) const
{
    // Zeroed because openat2 rejects a mode set without a creating flag.
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    for (int tries = 0;; ++tries) {
        const long fd = ::syscall(SYS_openat2, devFd_, rest.c_str(), &how, sizeof(how));
        if (fd >= 0) {
            (void)Found(target, static_cast<int>(fd));
            return true;
        }
        const int err = errno;
        // Makes at most four calls; an EAGAIN from the fourth goes to Judge and ends as
        // kOsdLinkFailed.
        if (err == EAGAIN && tries < kRaceRetries) {
            continue;
        }
        // RESOLVE_BENEATH refuses every absolute link on the way, also one that
        // stays inside /dev: the walk tells the two apart.
        if (err == EXDEV) {
            return false;
        }
        if (err == ENOSYS) {
            // Shared by all resolvers, so the call is not tried again in this process.
            g_noOpenat2 = true;
            return false;
        }
        (void)Judge(target, "openat2", err);
        return true;
    }
}

DevLinkSession::DevLinkSession(const std::string& devDir)
{
    // An inner session owns nothing, even for another devDir; calls for that devDir then use
    // temporary resolvers.
    if (g_session == nullptr) {
        resolver_ = std::make_unique<DevLinkResolver>(devDir);
        g_session = resolver_.get();
    }
}

DevLinkSession::~DevLinkSession()
{
    // Only the owning session clears the pointer, and does so before its member resolver_ is
    // destroyed.
    if (resolver_ != nullptr) {
        g_session = nullptr;
    }
}

int FollowOsdLink(const std::string& linkPath, OsdLinkTarget& target, const std::string& devDir)
{
    // The directories are compared as plain strings, so "/dev/" would not share a session held for
    // "/dev".
    if (g_session != nullptr && g_session->DevDir() == devDir) {
        return g_session->Follow(linkPath, target);
    }
    DevLinkResolver resolver(devDir);
    return resolver.Follow(linkPath, target);
}

int FollowOsdLinkText(const std::string& text, OsdLinkTarget& target, const std::string& devDir)
{
    if (g_session != nullptr && g_session->DevDir() == devDir) {
        return g_session->FollowText(text, target);
    }
    DevLinkResolver resolver(devDir);
    return resolver.FollowText(text, target);
}

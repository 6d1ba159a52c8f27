#include "OsdTextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ios>
#include <map>
#include <string>
#include <system_error>

namespace {

// A file's last whole read and the look of the file it was read from.
struct LastRead {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec changed {};
    struct timespec modified {};
    std::string content;
};

// By path; bounded by starting afresh, which only costs a read.
std::map<std::string, LastRead, std::less<>> g_lastReads;
constexpr size_t kLastReadsMax = 4096;

bool IsSameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool IsSameFile(const struct stat& st, const LastRead& last)
{
    return S_ISREG(st.st_mode) && st.st_dev == last.device && st.st_ino == last.inode && st.st_size == last.size &&
           IsSameTime(st.st_ctim, last.changed) && IsSameTime(st.st_mtim, last.modified);
}

bool IsBefore(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

OsdTextFileBuf::~OsdTextFileBuf()
{
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
}

bool OsdTextFileBuf::Open(const char* path, bool reuseLastRead)
{
    if (reuseLastRead) {
        const auto last = g_lastReads.find(path);
        struct stat st {};
        if (last != g_lastReads.end() && ::lstat(path, &st) == 0 && IsSameFile(st, last->second)) {
            const std::string& content = last->second.content;
            (void)std::memcpy(buffer_, content.data(), content.size());
            setg(buffer_, buffer_, buffer_ + content.size());
            return true;
        }
    }
    (void)g_lastReads.erase(path);
    // File times come from the kernel's coarse clock: one that is older than this
    // reading cannot be given again by a change still to come.
    struct timespec lookedAt {};
    (void)::clock_gettime(CLOCK_REALTIME_COARSE, &lookedAt);
    // A descriptor of the entry itself, link or not, that opens nothing.
    const int pathFd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pathFd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(pathFd, &st) != 0) {
        const int err = errno;
        (void)::close(pathFd);
        errno = err;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        (void)::close(pathFd);
        refusedType_ = st.st_mode & S_IFMT;
        return false;
    }
    // The descriptor's own link in /proc opens the file it was taken of, whatever
    // the name has come to stand for since.
    char self[64];
    (void)std::snprintf(self, sizeof(self), "/proc/self/fd/%d", pathFd);
    const int fd = ::open(self, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    (void)::close(pathFd);
    if (fd < 0) {
        // Without /proc the file cannot be opened safely, but it is there: a failure
        // to report, not an absent entry.
        if (err == ENOENT || err == ENOTDIR) {
            err = EOPNOTSUPP;
        }
        errno = err;
        return false;
    }
    fd_ = fd;
    if (static_cast<size_t>(st.st_size) <= sizeof(buffer_) && IsBefore(st.st_ctim, lookedAt)) {
        keptPath_ = path;
        opened_ = st;
    }
    return true;
}

void OsdTextFileBuf::KeepWholeRead(size_t count)
{
    if (g_lastReads.size() >= kLastReadsMax) {
        g_lastReads.clear();
    }
    LastRead& last = g_lastReads[keptPath_];
    last.device = opened_.st_dev;
    last.inode = opened_.st_ino;
    last.size = opened_.st_size;
    last.changed = opened_.st_ctim;
    last.modified = opened_.st_mtim;
    last.content.assign(buffer_, count);
}

OsdTextFileBuf::int_type OsdTextFileBuf::underflow()
{
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    if (fd_ < 0 || consumed_ >= kOsdTextFileLimit) {
        return traits_type::eof();
    }
    size_t want = sizeof(buffer_);
    if (want > kOsdTextFileLimit - consumed_) {
        want = kOsdTextFileLimit - consumed_;
    }
    ssize_t count = -1;
    do {
        count = ::read(fd_, buffer_, want);
    } while (count < 0 && errno == EINTR);
    if (!keptPath_.empty()) {
        // Kept only when the first read took the whole file the look was of.
        if (count >= 0 && consumed_ == 0 && count == opened_.st_size) {
            KeepWholeRead(static_cast<size_t>(count));
        }
        keptPath_.clear();
    }
    if (count < 0) {
        // As a file stream does: the stream that reads through this buffer turns
        // the exception into its bad state, and errno keeps the read's error.
        throw std::ios_base::failure("read", std::error_code(errno, std::generic_category()));
    }
    if (count == 0) {
        return traits_type::eof();
    }
    consumed_ += static_cast<size_t>(count);
    setg(buffer_, buffer_, buffer_ + count);
    return traits_type::to_int_type(*gptr());
}

OsdTextFile::OsdTextFile(const std::string& path, bool reuseLastRead) : std::istream(nullptr)
{
    if (buf_.Open(path.c_str(), reuseLastRead)) {
        rdbuf(&buf_);
    } else {
        setstate(std::ios::failbit);
    }
}

#include "OsdTextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ios>
#include <string>
#include <system_error>

OsdTextFileBuf::~OsdTextFileBuf()
{
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
}

bool OsdTextFileBuf::Open(const char* path)
{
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
    return true;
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

OsdTextFile::OsdTextFile(const std::string& path) : std::istream(nullptr)
{
    if (buf_.Open(path.c_str())) {
        rdbuf(&buf_);
    } else {
        setstate(std::ios::failbit);
    }
}

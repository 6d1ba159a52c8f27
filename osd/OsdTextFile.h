// A small text file of an OSD directory (type, fsid) as an input stream.
// The directories belong to the OSD's own user, not to root, so what lies there is
// not trusted to be a file at all: a FIFO would block the open or the read of the
// one-threaded daemon for good, a link to a character device or a sparse file
// would feed a line without end. Only a regular file is opened, without blocking,
// and at most kOsdTextFileLimit bytes of it are read; every entry the daemon needs
// from these files is one short first line. Anything but a regular file fails to
// open with EINVAL; a failed read puts the stream in its bad state.
#ifndef VASKOR_OSD_OSDTEXTFILE_H
#define VASKOR_OSD_OSDTEXTFILE_H

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

constexpr size_t kOsdTextFileLimit = 4096;

class OsdTextFileBuf : public std::streambuf {
public:
    OsdTextFileBuf() = default;
    ~OsdTextFileBuf() override;
    OsdTextFileBuf(const OsdTextFileBuf&) = delete;
    OsdTextFileBuf& operator=(const OsdTextFileBuf&) = delete;

    bool Open(const char* path);

protected:
    int_type underflow() override;

private:
    int fd_ = -1;
    size_t consumed_ = 0;
    char buffer_[512];
};

class OsdTextFile : public std::istream {
public:
    explicit OsdTextFile(const std::string& path);

private:
    OsdTextFileBuf buf_;
};

#endif

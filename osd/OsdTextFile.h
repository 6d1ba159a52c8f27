// A small text file of an OSD directory (type, fsid) as an input stream.
// The directories belong to the OSD's own user, not to root, so what lies there is
// not trusted to be a file at all: a FIFO would block the open or the read of the
// one-threaded daemon for good, a link to a character device or a sparse file
// would feed a line without end. Only a regular file is opened, without blocking,
// and at most kOsdTextFileLimit bytes of it are read; every entry the daemon needs
// from these files is one short first line. The entry is looked at without being
// opened (O_PATH, the final link not followed) and only a regular file is opened,
// through the same descriptor, so no link and no device node swapped in meanwhile
// is ever opened: opening some devices acts (a watchdog arms, a tape rewinds on
// close). Anything but a regular file is refused with its file type; a failed read
// puts the stream in its bad state.
// The steady listings read every OSD's fsid in every pass, and these files hardly
// ever change: what a small file held at its last whole read stands for it while a
// look at the entry (lstat: nothing opened, no link followed) shows the same regular
// file of the same size and change time. A write, a truncation, a rename over it or
// a change of mode moves the change time, which no user can set. A read in the same
// clock tick as the last change is not kept, as that change could be followed by
// another with the same time.
#ifndef VASKOR_OSD_OSDTEXTFILE_H
#define VASKOR_OSD_OSDTEXTFILE_H

#include <sys/stat.h>
#include <sys/types.h>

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

    // False with errno set when the entry cannot be looked at or opened, or with
    // RefusedType() set when it is no regular file. With reuseLastRead, the file's
    // last whole read is given again while the entry's look shows the same file.
    bool Open(const char* path, bool reuseLastRead);
    // The file type (S_IFLNK, S_IFCHR...) of an entry refused by Open; 0 otherwise.
    mode_t RefusedType() const { return refusedType_; }

protected:
    int_type underflow() override;

private:
    void KeepWholeRead(size_t count);

    int fd_ = -1;
    mode_t refusedType_ = 0;
    size_t consumed_ = 0;
    // What a first read that takes the whole file is kept under; empty when not kept.
    std::string keptPath_;
    struct stat opened_ {};
    char buffer_[512];
};

class OsdTextFile : public std::istream {
public:
    explicit OsdTextFile(const std::string& path, bool reuseLastRead = false);
    mode_t RefusedType() const { return buf_.RefusedType(); }

private:
    OsdTextFileBuf buf_;
};

#endif

// Scope guards that close what they hold with the right call, so that a resource
// is released on every path out of the scope that acquired it.
#ifndef VASKOR_SYS_GUARDS_H
#define VASKOR_SYS_GUARDS_H

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include "CommandStream.h"
#include "SystemApi.h"

// A descriptor closed through the owner's Close operation.
class FdGuard {
public:
    FdGuard(SystemApi& api, int fd) : api_(api), fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0) {
            (void)api_.Close(fd_);
        }
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Get() const { return fd_; }

private:
    SystemApi& api_;
    int fd_;
};

// A directory stream closed through the owner's CloseDir operation.
class DirGuard {
public:
    DirGuard(SystemApi& api, DIR* dir) : api_(api), dir_(dir) {}
    ~DirGuard()
    {
        if (dir_ != nullptr) {
            (void)api_.CloseDir(dir_);
        }
    }
    DirGuard(const DirGuard&) = delete;
    DirGuard& operator=(const DirGuard&) = delete;
    DIR* Get() const { return dir_; }

private:
    SystemApi& api_;
    DIR* dir_;
};

// A command stream closed through the owner's Pclose operation.
class PipeGuard {
public:
    PipeGuard(SystemApi& api, FILE* stream) : api_(api), stream_(stream) {}
    ~PipeGuard()
    {
        if (stream_ != nullptr) {
            (void)api_.Pclose(stream_);
        }
    }
    PipeGuard(const PipeGuard&) = delete;
    PipeGuard& operator=(const PipeGuard&) = delete;
    FILE* Get() const { return stream_; }
    // Closes the stream now and gives what Pclose returned: the command's wait status.
    int Close()
    {
        FILE* stream = stream_;
        stream_ = nullptr;
        return stream == nullptr ? -1 : api_.Pclose(stream);
    }

private:
    SystemApi& api_;
    FILE* stream_;
};

// Descriptors, directories and command streams opened directly with the system
// library by the free functions.
class RawFd {
public:
    explicit RawFd(int fd) : fd_(fd) {}
    ~RawFd()
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    RawFd(const RawFd&) = delete;
    RawFd& operator=(const RawFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

class RawDir {
public:
    explicit RawDir(DIR* dir) : dir_(dir) {}
    ~RawDir()
    {
        if (dir_ != nullptr) {
            (void)::closedir(dir_);
        }
    }
    RawDir(const RawDir&) = delete;
    RawDir& operator=(const RawDir&) = delete;
    DIR* Get() const { return dir_; }

private:
    DIR* dir_;
};

class RawPipe {
public:
    explicit RawPipe(FILE* stream) : stream_(stream) {}
    ~RawPipe()
    {
        if (stream_ != nullptr) {
            (void)CloseCommandStream(stream_);
        }
    }
    RawPipe(const RawPipe&) = delete;
    RawPipe& operator=(const RawPipe&) = delete;
    FILE* Get() const { return stream_; }

private:
    FILE* stream_;
};

#endif

// The system-library calls the fault table takes over in the daemon: each asks the
// table (FaultTable.cpp) whether it fails, and otherwise goes on to the stand-in or
// the C library.
#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaemonPause.h"
#include "FaultTable.h"
#include "Interpose.h"

namespace {

using interpose::Fail;
using interpose::Next;

// The host status of a command the kernel gave up at its time-out.
constexpr unsigned short kDidTimeOut = 0x03;

// A call that fails as the table decides, or else is made.
template <typename R, typename Call>
R Faulted(const char* call, const char* path, R failed, Call made)
{
    const int err = faults::Decide(call, path);
    return err > 0 ? Fail(err, failed) : made();
}

// Calls on descriptors the daemon did not open by a path (its standard streams, a
// pipe) are left alone.
int DecideOpened(const char* call, const char* path) { return path[0] == '\0' ? 0 : faults::Decide(call, path); }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    using Fn = int (*)(const char*, int, ...);
    static Fn real = Next<Fn>("open");
    va_list args;
    va_start(args, flags);
    const int mode = va_arg(args, int);
    va_end(args);
    // The stand-in's own model of the kernel rewrites sysfs files; only the daemon's opens count.
    const bool standInWrite = (flags & (O_CREAT | O_TRUNC)) != 0 && std::strncmp(path, "/sys/", 5) == 0;
    // The daemon resolves a path with an O_PATH open (and names it through /proc),
    // so such an open is where a path that cannot be resolved fails.
    const char* call = (flags & O_PATH) != 0 ? "realpath" : "open";
    // A file reopened through the descriptor of its O_PATH look is that same file.
    constexpr char kSelfFd[] = "/proc/self/fd/";
    std::string named = path;
    if (std::strncmp(path, kSelfFd, sizeof(kSelfFd) - 1) == 0) {
        const std::string looked = faults::PathOf(std::atoi(path + sizeof(kSelfFd) - 1));
        named = looked.empty() ? named : looked;
    }
    const int err = standInWrite ? 0 : faults::Decide(call, named.c_str());
    if (err > 0) {
        return Fail(err, -1);
    }
    const int fd = real(path, flags, mode);
    faults::Opened(fd, named.c_str());
    return fd;
}

int close(int fd)
{
    using Fn = int (*)(int);
    static Fn real = Next<Fn>("close");
    faults::Closed(fd);
    return real(fd);
}

ssize_t read(int fd, void* buf, size_t count)
{
    using Fn = ssize_t (*)(int, void*, size_t);
    static Fn real = Next<Fn>("read");
    const int err = faults::Decide("read", faults::PathOf(fd));
    if (err > 0) {
        return Fail(err, static_cast<ssize_t>(-1));
    }
    return real(fd, buf, err < 0 && count > 1 ? 1 : count);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    using Fn = ssize_t (*)(int, const void*, size_t);
    static Fn real = Next<Fn>("write");
    const int err = DecideOpened("write", faults::PathOf(fd));
    if (err > 0) {
        return Fail(err, static_cast<ssize_t>(-1));
    }
    return real(fd, buf, err < 0 && count > 1 ? 1 : count);
}

int ioctl(int fd, unsigned long request, ...)
{
    using Fn = int (*)(int, unsigned long, ...);
    static Fn real = Next<Fn>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const char* path = faults::PathOf(fd);
    if (request == SG_IO && path[0] != '\0' && arg != nullptr) {
        // The kernel gives a disk command up at the time-out it carries, and tells
        // so in the host status.
        auto* header = static_cast<sg_io_hdr_t*>(arg);
        bool timedOut = false;
        int err = faults::Decide("ioctl", path, static_cast<long>(header->timeout), &timedOut);
        if (!timedOut && err == 0 && header->cmdp != nullptr && header->cmd_len > 0) {
            // Rows for one command by its operation code: "sg-55" is MODE SELECT(10).
            char call[8];
            (void)std::snprintf(call, sizeof(call), "sg-%02x", static_cast<unsigned int>(header->cmdp[0]));
            err = faults::Decide(call, path, static_cast<long>(header->timeout), &timedOut);
        }
        if (timedOut) {
            header->status = 0;
            header->masked_status = 0;
            header->driver_status = 0;
            header->host_status = kDidTimeOut;
            return 0;
        }
        return err > 0 ? Fail(err, -1) : real(fd, request, arg);
    }
    const int err = DecideOpened("ioctl", path);
    return err > 0 ? Fail(err, -1) : real(fd, request, arg);
}

int fstat(int fd, struct stat* st)
{
    using Fn = int (*)(int, struct stat*);
    static Fn real = Next<Fn>("fstat");
    const int err = DecideOpened("fstat", faults::PathOf(fd));
    return err > 0 ? Fail(err, -1) : real(fd, st);
}

ssize_t readlink(const char* path, char* buf, size_t size)
{
    using Fn = ssize_t (*)(const char*, char*, size_t);
    static Fn real = Next<Fn>("readlink");
    return Faulted("readlink", path, static_cast<ssize_t>(-1), [&] { return real(path, buf, size); });
}

char* realpath(const char* path, char* resolved)
{
    using Fn = char* (*)(const char*, char*);
    static Fn real = Next<Fn>("realpath");
    return Faulted("realpath", path, static_cast<char*>(nullptr), [&] { return real(path, resolved); });
}

int access(const char* path, int mode)
{
    using Fn = int (*)(const char*, int);
    static Fn real = Next<Fn>("access");
    return Faulted("access", path, -1, [&] { return real(path, mode); });
}

// The OSD classes' existence test, which does not follow the entry's own link: an
// "access" row all the same.
int faccessat(int dirfd, const char* path, int mode, int flags)
{
    using Fn = int (*)(int, const char*, int, int);
    static Fn real = Next<Fn>("faccessat");
    if (dirfd != AT_FDCWD) {
        return real(dirfd, path, mode, flags);
    }
    return Faulted("access", path, -1, [&] { return real(dirfd, path, mode, flags); });
}

DIR* opendir(const char* path)
{
    using Fn = DIR* (*)(const char*);
    static Fn real = Next<Fn>("opendir");
    DIR* dir = Faulted("opendir", path, static_cast<DIR*>(nullptr), [&] { return real(path); });
    faults::Opened(dir, path);
    return dir;
}

struct dirent* readdir(DIR* dir)
{
    using Fn = struct dirent* (*)(DIR*);
    static Fn real = Next<Fn>("readdir");
    const int err = DecideOpened("readdir", faults::PathOf(dir));
    return err > 0 ? Fail(err, static_cast<struct dirent*>(nullptr)) : real(dir);
}

int closedir(DIR* dir)
{
    using Fn = int (*)(DIR*);
    static Fn real = Next<Fn>("closedir");
    faults::Closed(dir);
    return real(dir);
}

int flock(int fd, int operation)
{
    using Fn = int (*)(int, int);
    static Fn real = Next<Fn>("flock");
    return Faulted("flock", faults::PathOf(fd), -1, [&] { return real(fd, operation); });
}

int fchmod(int fd, mode_t mode)
{
    using Fn = int (*)(int, mode_t);
    static Fn real = Next<Fn>("fchmod");
    return Faulted("fchmod", faults::PathOf(fd), -1, [&] { return real(fd, mode); });
}

int rename(const char* from, const char* to)
{
    using Fn = int (*)(const char*, const char*);
    static Fn real = Next<Fn>("rename");
    return Faulted("rename", from, -1, [&] { return real(from, to); });
}

int mkdir(const char* path, mode_t mode)
{
    using Fn = int (*)(const char*, mode_t);
    static Fn real = Next<Fn>("mkdir");
    return Faulted("mkdir", path, -1, [&] { return real(path, mode); });
}

int setuid(uid_t uid)
{
    using Fn = int (*)(uid_t);
    static Fn real = Next<Fn>("setuid");
    return Faulted("setuid", std::to_string(uid).c_str(), -1, [&] { return real(uid); });
}

int seteuid(uid_t uid)
{
    using Fn = int (*)(uid_t);
    static Fn real = Next<Fn>("seteuid");
    return Faulted("seteuid", std::to_string(uid).c_str(), -1, [&] { return real(uid); });
}

int pipe2(int fds[2], int flags)
{
    using Fn = int (*)(int*, int);
    static Fn real = Next<Fn>("pipe2");
    return Faulted("pipe2", "pipe", -1, [&] { return real(fds, flags); });
}

int inotify_init1(int flags)
{
    using Fn = int (*)(int);
    static Fn real = Next<Fn>("inotify_init1");
    return Faulted("inotify_init1", "inotify", -1, [&] { return real(flags); });
}

int inotify_add_watch(int fd, const char* path, uint32_t mask)
{
    using Fn = int (*)(int, const char*, uint32_t);
    static Fn real = Next<Fn>("inotify_add_watch");
    return Faulted("inotify_add_watch", path, -1, [&] { return real(fd, path, mask); });
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                char* const argv[], char* const envp[])
{
    using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const*,
                       char* const*);
    static Fn real = Next<Fn>("posix_spawn");
    // The command text is the shell's third argument ("sh", "-c", command).
    const int err =
        faults::Decide("posix_spawn", argv[0] != nullptr && argv[1] != nullptr && argv[2] != nullptr ? argv[2] : path);
    if (err > 0) {
        return err;  // posix_spawn reports its error as its result
    }
    return real(pid, path, actions, attr, argv, envp);
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    static faults::PpollCall real = Next<faults::PpollCall>("ppoll");
    if (!IsDaemonPause(fds, count)) {
        return real(fds, count, timeout, mask);
    }
    return faults::Pause(fds, count, timeout, mask, real);
}

}  // extern "C"

VASKOR_INTERPOSE_OPEN_VARIANTS()

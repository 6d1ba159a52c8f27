// Preloaded into the daemon (before the platform stand-in) by the fault-injection
// system tests. It makes chosen system-library calls fail, as a sick host makes
// them fail, and reports on the daemon's descriptors at every pause.
//
// <state>/faults, read when the daemon starts, one rule a line:
//   <call> <match> <errno> <skip> <count>
//       the calls of <call> whose path matches <match> ("=exact", "%suffix",
//       "*substring", "-" any) fail with <errno> (a number, or "short": a read or
//       write of at most one byte), after <skip> matching calls, <count> times.
//       For descriptor and directory calls the path is the one it was opened with;
//       "realpath" also covers the O_PATH open through which the daemon resolves a path.
//   random <seed> <permille> <pauses>
//       from the daemon's first pause until it has paused <pauses> times, every
//       faultable call fails with the given chance and an errno that call can
//       give; each fault is appended to <state>/injected.
//   spare <call> <match>
//       calls the random faults leave alone.
//   delay <call> <match> <ms>
//       the matching calls take that many milliseconds more (a slow device, a
//       slow pass); a signal cuts the delay short.
//   pause-ms <ms>
//       the pause between passes (the daemon's ppoll, DaemonPause.h) lasts this
//       long instead of its seconds.
// Every pause appends the number of the daemon's open descriptors to <state>/fds,
// and the first line there is the number it started with.
// Only the daemon is affected; every other program of the namespace (the shell,
// pvs) runs untouched, and so do the stand-in's own files under <state>.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonPause.h"

namespace {

struct Rule {
    std::string call;
    std::string match;
    int err = 0;
    bool shortData = false;
    long skip = 0;
    long count = 0;
};

struct State {
    bool active = false;
    std::vector<std::pair<std::string, std::string>> spared;
    struct Delay {
        std::string call;
        std::string match;
        long ms = 0;
    };
    std::vector<Delay> delays;
    std::string stateDir;
    std::vector<Rule> rules;
    bool random = false;
    std::mt19937 rng;
    unsigned int permille = 0;
    long randomPauses = 0;
    long pauses = 0;
    long pauseMs = -1;
    std::map<int, std::string> fdPaths;
    std::map<DIR*, std::string> dirPaths;
};

State& S()
{
    static auto* state = new State();
    return *state;
}

// Calls made by this library itself are never faulted.
bool g_inside = false;

class Inside {
public:
    Inside() : was_(g_inside) { g_inside = true; }
    ~Inside() { g_inside = was_; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    bool was_;
};

template <typename Fn>
Fn Next(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool Matches(const std::string& match, const std::string& path)
{
    if (match == "-") {
        return true;
    }
    const std::string text = match.substr(1);
    switch (match[0]) {
    case '=':
        return path == text;
    case '%':
        return path.size() >= text.size() && path.compare(path.size() - text.size(), text.size(), text) == 0;
    case '*':
        return path.find(text) != std::string::npos;
    default:
        return false;
    }
}

void Note(const std::string& line)
{
    Inside inside;
    std::ofstream out(S().stateDir + "/injected", std::ios::app);
    out << line << "\n";
}

// Errors each kind of call can give on a sick host.
const std::vector<int>& ErrorsOf(const std::string& call)
{
    static const std::map<std::string, std::vector<int>> kErrors = {
        {"open", {EIO, ENOENT, EACCES, EMFILE, EINTR, ENFILE}},
        {"read", {EIO, EINTR, EAGAIN}},
        {"write", {EIO, ENOSPC, EINTR, EAGAIN}},
        {"ioctl", {EIO, EINTR, ENOTTY, EACCES}},
        {"readlink", {EIO, EACCES, ENOMEM}},
        {"realpath", {EIO, ENOENT, EACCES, ENOMEM}},
        {"access", {EIO, ENOENT, EACCES}},
        {"opendir", {EIO, EMFILE, EACCES, ENOMEM}},
        {"readdir", {EIO}},
        {"fstat", {EIO, EOVERFLOW}},
        {"flock", {EINTR, ENOLCK}},
        {"fchmod", {EIO, EPERM}},
        {"rename", {EIO, ENOSPC, EACCES}},
        {"mkdir", {EIO, ENOSPC, EACCES}},
        {"setuid", {EPERM, EAGAIN}},
        {"seteuid", {EPERM}},
        {"pipe2", {EMFILE, ENFILE}},
        {"posix_spawn", {EAGAIN, ENOMEM}},
    };
    static const std::vector<int> kNone;
    const auto it = kErrors.find(call);
    return it == kErrors.end() ? kNone : it->second;
}

// 0 to let the call through; an errno to fail it; -1 for short data.
int Decide(const char* call, const std::string& path)
{
    State& s = S();
    if (!s.active || g_inside) {
        return 0;
    }
    if (!s.stateDir.empty() && path.compare(0, s.stateDir.size(), s.stateDir) == 0) {
        return 0;
    }
    for (const State::Delay& delay : s.delays) {
        if (delay.call == call && Matches(delay.match, path)) {
            struct timespec wait {};
            wait.tv_sec = delay.ms / 1000;
            wait.tv_nsec = (delay.ms % 1000) * 1000000L;
            (void)::nanosleep(&wait, nullptr);
        }
    }
    for (Rule& rule : s.rules) {
        if (rule.call != call || rule.count <= 0 || !Matches(rule.match, path)) {
            continue;
        }
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        --rule.count;
        Note(std::string(call) + " " + path + " " + (rule.shortData ? "short" : std::to_string(rule.err)));
        return rule.shortData ? -1 : rule.err;
    }
    for (const auto& spare : s.spared) {
        if (spare.first == call && Matches(spare.second, path)) {
            return 0;
        }
    }
    if (s.random && s.pauses >= 1 && s.pauses < s.randomPauses) {
        const std::vector<int>& errors = ErrorsOf(call);
        if (!errors.empty() && s.rng() % 1000 < s.permille) {
            const int err = errors[s.rng() % errors.size()];
            Note(std::string(call) + " " + path + " " + std::to_string(err) + " pause " + std::to_string(s.pauses));
            return err;
        }
    }
    return 0;
}

std::string FdPath(int fd)
{
    const auto it = S().fdPaths.find(fd);
    return it == S().fdPaths.end() ? std::string() : it->second;
}

size_t OpenDescriptors()
{
    Inside inside;
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    while (::readdir(dir) != nullptr) {
        ++count;
    }
    (void)::closedir(dir);
    return count - 3;  // ".", ".." and the listing's own descriptor
}

void RecordDescriptors()
{
    const size_t count = OpenDescriptors();
    Inside inside;
    std::ofstream out(S().stateDir + "/fds", std::ios::app);
    out << count << "\n";
}

__attribute__((constructor)) void Load()
{
    const char* dir = std::getenv("VASKOR_STANDIN_STATE");
    if (dir == nullptr || std::strcmp(program_invocation_short_name, "vaskor_cache") != 0) {
        return;
    }
    Inside inside;
    State& s = S();
    s.stateDir = dir;
    std::ifstream in(s.stateDir + "/faults");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string call;
        fields >> call;
        if (call == "random") {
            unsigned long seed = 0;
            fields >> seed >> s.permille >> s.randomPauses;
            s.rng.seed(static_cast<std::mt19937::result_type>(seed));
            s.random = true;
        } else if (call == "spare") {
            std::string spareCall;
            std::string match;
            fields >> spareCall >> match;
            s.spared.emplace_back(spareCall, match);
        } else if (call == "delay") {
            State::Delay delay;
            fields >> delay.call >> delay.match >> delay.ms;
            s.delays.push_back(delay);
        } else if (call == "pause-ms") {
            fields >> s.pauseMs;
        } else if (!call.empty()) {
            Rule rule;
            std::string err;
            rule.call = call;
            fields >> rule.match >> err >> rule.skip >> rule.count;
            rule.shortData = err == "short";
            rule.err = rule.shortData ? 0 : std::atoi(err.c_str());
            s.rules.push_back(rule);
        }
    }
    in.close();
    s.active = true;
    RecordDescriptors();
}

template <typename T>
T Fail(int err, T value)
{
    errno = err;
    return value;
}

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
    const std::string key = path;
    // The stand-in's own model of the kernel rewrites sysfs files; only the daemon's opens count.
    const bool standInWrite = (flags & (O_CREAT | O_TRUNC)) != 0 && key.compare(0, 5, "/sys/") == 0;
    // The daemon resolves a path with an O_PATH open (and names it through /proc),
    // so such an open is where a path that cannot be resolved fails.
    const char* call = (flags & O_PATH) != 0 ? "realpath" : "open";
    const int err = standInWrite ? 0 : Decide(call, key);
    if (err > 0) {
        return Fail(err, -1);
    }
    const int fd = real(path, flags, mode);
    if (fd >= 0 && S().active) {
        Inside inside;
        S().fdPaths[fd] = key;
    }
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int mode = va_arg(args, int);
    va_end(args);
    return open(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    using Fn = int (*)(int, const char*, int, ...);
    static Fn real = Next<Fn>("openat");
    va_list args;
    va_start(args, flags);
    const int mode = va_arg(args, int);
    va_end(args);
    if (path[0] == '/') {
        return open(path, flags, mode);
    }
    return real(dirfd, path, flags, mode);
}

int close(int fd)
{
    using Fn = int (*)(int);
    static Fn real = Next<Fn>("close");
    if (S().active) {
        Inside inside;
        S().fdPaths.erase(fd);
    }
    return real(fd);
}

ssize_t read(int fd, void* buf, size_t count)
{
    using Fn = ssize_t (*)(int, void*, size_t);
    static Fn real = Next<Fn>("read");
    const int err = Decide("read", FdPath(fd));
    if (err > 0) {
        return Fail(err, static_cast<ssize_t>(-1));
    }
    return real(fd, buf, err < 0 && count > 1 ? 1 : count);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    using Fn = ssize_t (*)(int, const void*, size_t);
    static Fn real = Next<Fn>("write");
    const std::string path = FdPath(fd);
    const int err = path.empty() ? 0 : Decide("write", path);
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
    const std::string path = FdPath(fd);
    const int err = path.empty() ? 0 : Decide("ioctl", path);
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(fd, request, arg);
}

int fstat(int fd, struct stat* st)
{
    using Fn = int (*)(int, struct stat*);
    static Fn real = Next<Fn>("fstat");
    const std::string path = FdPath(fd);
    const int err = path.empty() ? 0 : Decide("fstat", path);
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(fd, st);
}

ssize_t readlink(const char* path, char* buf, size_t size)
{
    using Fn = ssize_t (*)(const char*, char*, size_t);
    static Fn real = Next<Fn>("readlink");
    const int err = Decide("readlink", path);
    if (err > 0) {
        return Fail(err, static_cast<ssize_t>(-1));
    }
    return real(path, buf, size);
}

char* realpath(const char* path, char* resolved)
{
    using Fn = char* (*)(const char*, char*);
    static Fn real = Next<Fn>("realpath");
    const int err = Decide("realpath", path);
    if (err > 0) {
        return Fail(err, static_cast<char*>(nullptr));
    }
    return real(path, resolved);
}

int access(const char* path, int mode)
{
    using Fn = int (*)(const char*, int);
    static Fn real = Next<Fn>("access");
    const int err = Decide("access", path);
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(path, mode);
}

DIR* opendir(const char* path)
{
    using Fn = DIR* (*)(const char*);
    static Fn real = Next<Fn>("opendir");
    const int err = Decide("opendir", path);
    if (err > 0) {
        return Fail(err, static_cast<DIR*>(nullptr));
    }
    DIR* dir = real(path);
    if (dir != nullptr && S().active && !g_inside) {
        Inside inside;
        S().dirPaths[dir] = path;
    }
    return dir;
}

struct dirent* readdir(DIR* dir)
{
    using Fn = struct dirent* (*)(DIR*);
    static Fn real = Next<Fn>("readdir");
    const auto it = S().dirPaths.find(dir);
    const int err = it == S().dirPaths.end() ? 0 : Decide("readdir", it->second);
    if (err > 0) {
        return Fail(err, static_cast<struct dirent*>(nullptr));
    }
    return real(dir);
}

int closedir(DIR* dir)
{
    using Fn = int (*)(DIR*);
    static Fn real = Next<Fn>("closedir");
    if (S().active && !g_inside) {
        Inside inside;
        S().dirPaths.erase(dir);
    }
    return real(dir);
}

int flock(int fd, int operation)
{
    using Fn = int (*)(int, int);
    static Fn real = Next<Fn>("flock");
    const int err = Decide("flock", FdPath(fd));
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(fd, operation);
}

int fchmod(int fd, mode_t mode)
{
    using Fn = int (*)(int, mode_t);
    static Fn real = Next<Fn>("fchmod");
    const int err = Decide("fchmod", FdPath(fd));
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(fd, mode);
}

int rename(const char* from, const char* to)
{
    using Fn = int (*)(const char*, const char*);
    static Fn real = Next<Fn>("rename");
    const int err = Decide("rename", from);
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(from, to);
}

int mkdir(const char* path, mode_t mode)
{
    using Fn = int (*)(const char*, mode_t);
    static Fn real = Next<Fn>("mkdir");
    const int err = Decide("mkdir", path);
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(path, mode);
}

int setuid(uid_t uid)
{
    using Fn = int (*)(uid_t);
    static Fn real = Next<Fn>("setuid");
    const int err = Decide("setuid", std::to_string(uid));
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(uid);
}

int seteuid(uid_t uid)
{
    using Fn = int (*)(uid_t);
    static Fn real = Next<Fn>("seteuid");
    const int err = Decide("seteuid", std::to_string(uid));
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(uid);
}

int pipe2(int fds[2], int flags)
{
    using Fn = int (*)(int*, int);
    static Fn real = Next<Fn>("pipe2");
    const int err = Decide("pipe2", "pipe");
    if (err > 0) {
        return Fail(err, -1);
    }
    return real(fds, flags);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[])
{
    using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                       char* const*, char* const*);
    static Fn real = Next<Fn>("posix_spawn");
    // The command text is the shell's third argument ("sh", "-c", command).
    const int err = Decide("posix_spawn", argv[0] != nullptr && argv[1] != nullptr && argv[2] != nullptr ? argv[2] : path);
    if (err > 0) {
        return err;  // posix_spawn reports its error as its result
    }
    return real(pid, path, actions, attr, argv, envp);
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    static PpollFn real = Next<PpollFn>("ppoll");
    State& s = S();
    if (!s.active || !IsDaemonPause(fds, count)) {
        return real(fds, count, timeout, mask);
    }
    RecordDescriptors();
    ++s.pauses;
    if (s.pauseMs < 0) {
        return real(fds, count, timeout, mask);
    }
    // The daemon's own mask goes with the shorter wait: a stop still ends it.
    const struct timespec pause = MillisecondsSpec(s.pauseMs);
    return real(fds, count, &pause, mask);
}

}  // extern "C"

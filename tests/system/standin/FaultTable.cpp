// Preloaded into the daemon (before the platform stand-in) by the system tests:
// every fault of a sick host is a row of this table, and so is the pace of the
// daemon's pauses. The stand-in models the platform; what goes wrong is said here.
//
// <state>/faults, one row a line. The rows there when the daemon starts are read
// before its main; rows appended while it runs are taken up at the end of its next
// pause, and hold from the pass after it.
//   <call> <match> <errno> <skip> <count>
//       the calls of <call> whose path matches <match> ("=exact", "%suffix",
//       "*substring", "-" any) fail with <errno> (a number, or "short": a read or
//       write of at most one byte), after <skip> matching calls, <count> times ("-":
//       every one from then on).
//       For descriptor and directory calls the path is the one it was opened with;
//       "realpath" also covers the O_PATH open through which the daemon resolves a
//       path, and "access" the faccessat of a path; setuid and seteuid match the
//       user id, pipe2 "pipe", posix_spawn the command the shell is given. A disk
//       command (SG_IO) is an "ioctl" and also "sg-<operation code>" in two hex
//       digits: "sg-55" for MODE SELECT(10) alone.
//   reset <node>
//       the disk of the device node is reset when the row is taken up: it comes back
//       with its cache as it was configured, not as the daemon left it.
//   random <seed> <permille> <pauses>
//       from the daemon's first pause until it has paused <pauses> times, every
//       faultable call fails with the given chance and an errno that call can give.
//   spare <call> <match>
//       calls the random faults leave alone.
//   delay <call> <match> <ms> [<count>]
//       the matching calls take that many milliseconds more (a slow device, a
//       slow pass), the first <count> of them when a count is given; a signal cuts
//       the delay short. A command to a disk (SG_IO) is given up at its own
//       time-out, as the kernel gives it up.
//   pause-ms <ms>
//       the pause between passes (the daemon's ppoll, DaemonPause.h) lasts this
//       long instead of its seconds.
//   pause-handshake
//       the pause is handed over to the test through two FIFOs in <state>: the
//       daemon writes the number of the pause as a line to pass-done, then waits for
//       one byte on pass-go.
// Every fault injected is appended to <state>/injected. Every pause appends the
// number of the daemon's open descriptors to <state>/fds, and the first line there
// is the number it started with.
#include "FaultTable.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DaemonPause.h"
#include "Interpose.h"

namespace faults {
namespace {

constexpr int kMaxFd = 4096;
constexpr size_t kMaxDirs = 64;  // directories the daemon holds open at once

struct Rule {
    std::string call;
    std::string match;
    int err = 0;
    bool shortData = false;
    long skip = 0;
    long count = 0;
};

struct State {
    std::string stateDir;
    std::vector<Rule> rules;
    std::vector<std::pair<std::string, std::string>> spared;
    bool random = false;
    std::mt19937 rng;
    unsigned int permille = 0;
    long randomPauses = 0;
    long pauses = 0;
    long pauseMs = -1;
    bool handshake = false;
    // The daemon's pause may be several waits in a row (one for a change, more
    // while a burst of changes settles): only the first is the table's to stretch,
    // shorten or hand over. Any call on a named file or directory ends the pause.
    bool inPause = false;
    struct Delay {
        std::string call;
        std::string match;
        long ms = 0;
        long count = -1;  // calls still slowed; -1: every one
    };
    std::vector<Delay> delays;
    off_t tableRead = 0;  // bytes of the table taken up so far
    // Slots keep their capacity when a descriptor or directory closes, so that the
    // next path there is copied without an allocation.
    std::vector<std::string> fdPaths = std::vector<std::string>(kMaxFd);
    std::vector<std::pair<DIR*, std::string>> dirPaths = std::vector<std::pair<DIR*, std::string>>(kMaxDirs);
};

// Only in the daemon, from before its main until its exit; freed then, so that a
// leak checker finds nothing of the table's.
State* g_state = nullptr;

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

bool Matches(const std::string& match, const char* path)
{
    if (match == "-") {
        return true;
    }
    const char* text = match.c_str() + 1;
    const size_t length = match.size() - 1;
    const size_t pathLength = std::strlen(path);
    switch (match[0]) {
        case '=':
            return std::strcmp(path, text) == 0;
        case '%':
            return pathLength >= length && std::memcmp(path + pathLength - length, text, length) == 0;
        case '*':
            return std::strstr(path, text) != nullptr;
        default:
            return false;
    }
}

void Note(const State& s, const std::string& line)
{
    Inside inside;
    interpose::AppendTo(s.stateDir + "/injected", line + "\n");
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
        {"inotify_init1", {EMFILE, ENFILE, ENOMEM}},
        {"inotify_add_watch", {ENOSPC, ENOMEM, EACCES}},
    };
    static const std::vector<int> kNone;
    const auto it = kErrors.find(call);
    return it == kErrors.end() ? kNone : it->second;
}

// A reset the stand-in's disk answers as a drive does: it comes back as configured.
void ResetDisk(const State& s, const std::string& node)
{
    Inside inside;
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int what = SG_SCSI_RESET_DEVICE;
    const bool reset = fd >= 0 && ::ioctl(fd, SG_SCSI_RESET, &what) == 0;
    if (fd >= 0) {
        (void)::close(fd);
    }
    Note(s, "reset " + node + (reset ? "" : " failed"));
}

void TakeUp(State& s, const std::string& line)
{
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
        if (!(fields >> delay.count)) {
            delay.count = -1;
        }
        s.delays.push_back(delay);
    } else if (call == "pause-ms") {
        fields >> s.pauseMs;
    } else if (call == "pause-handshake") {
        s.handshake = true;
    } else if (call == "reset") {
        std::string node;
        fields >> node;
        ResetDisk(s, node);
    } else if (!call.empty()) {
        Rule rule;
        std::string err;
        std::string count;
        rule.call = call;
        fields >> rule.match >> err >> rule.skip >> count;
        rule.shortData = err == "short";
        rule.err = rule.shortData ? 0 : std::atoi(err.c_str());
        rule.count = count == "-" ? std::numeric_limits<long>::max() : std::atol(count.c_str());
        s.rules.push_back(rule);
    }
}

std::string ReadFrom(const std::string& path, off_t offset)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows appended since the last look; a last line without its end is still being written.
void TakeUpRows(State& s)
{
    Inside inside;
    const std::string table = s.stateDir + "/faults";
    struct stat st {};
    if (::stat(table.c_str(), &st) != 0 || st.st_size <= s.tableRead) {
        return;
    }
    const std::string text = ReadFrom(table, s.tableRead);
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        TakeUp(s, text.substr(start, end - start));
        start = end + 1;
    }
    s.tableRead += static_cast<off_t>(start);
    // Spent rows are dropped, so that a long run adding rows does not slow every call.
    s.rules.erase(std::remove_if(s.rules.begin(), s.rules.end(), [](const Rule& r) { return r.count <= 0; }),
                  s.rules.end());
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

void RecordDescriptors(const State& s)
{
    const size_t count = OpenDescriptors();
    Inside inside;
    interpose::AppendTo(s.stateDir + "/fds", std::to_string(count) + "\n");
}

// The pause handed over to the test: false when the FIFOs are not there.
bool Handshake(const State& s)
{
    Inside inside;
    const int done = ::open((s.stateDir + "/pass-done").c_str(), O_WRONLY | O_CLOEXEC);
    if (done < 0) {
        return false;
    }
    const std::string line = std::to_string(s.pauses) + "\n";
    (void)::write(done, line.data(), line.size());
    (void)::close(done);
    const int go = ::open((s.stateDir + "/pass-go").c_str(), O_RDONLY | O_CLOEXEC);
    if (go < 0) {
        return false;
    }
    char byte = 0;
    (void)::read(go, &byte, 1);
    (void)::close(go);
    return true;
}

__attribute__((constructor)) void Load()
{
    const char* dir = std::getenv("VASKOR_STANDIN_STATE");
    if (dir == nullptr || std::strcmp(program_invocation_short_name, "vaskor_cache") != 0) {
        return;
    }
    Inside inside;
    auto* s = new State();
    s->stateDir = dir;
    TakeUpRows(*s);
    g_state = s;
    RecordDescriptors(*s);
}

// The daemon's read of its mount table, made in its pause when a mount changed.
bool IsPauseRead(const char* call, const char* path)
{
    return std::strcmp(call, "read") == 0 && std::strcmp(path, "/proc/self/mountinfo") == 0;
}

__attribute__((destructor)) void Unload()
{
    State* s = g_state;
    g_state = nullptr;
    delete s;
}

}  // namespace

// The calls a delay row slows; a signal cuts the delay short, as it would a slow
// device's wait. A call with a limit of its own (limitMs >= 0) waits at most that
// long: true when the limit ran out.
bool Delay(State& s, const char* call, const char* path, long limitMs)
{
    for (State::Delay& delay : s.delays) {
        if (delay.count != 0 && delay.call == call && Matches(delay.match, path)) {
            if (delay.count > 0) {
                --delay.count;
            }
            const bool limited = limitMs >= 0 && delay.ms >= limitMs;
            const struct timespec wait = MillisecondsSpec(limited ? limitMs : delay.ms);
            if (::nanosleep(&wait, nullptr) == 0 && limited) {
                return true;
            }
        }
    }
    return false;
}

int Decide(const char* call, const char* path) { return Decide(call, path, -1, nullptr); }

int Decide(const char* call, const char* path, long limitMs, bool* timedOut)
{
    State* s = g_state;
    if (s == nullptr || g_inside || std::strncmp(path, s->stateDir.c_str(), s->stateDir.size()) == 0) {
        return 0;
    }
    // The first call with a path after a pause begins the pass; the pause's own read
    // of the mount table, after a mount changed anywhere in the namespace, does not.
    if (path[0] != '\0' && !IsPauseRead(call, path)) {
        s->inPause = false;
    }
    if (Delay(*s, call, path, limitMs) && timedOut != nullptr) {
        *timedOut = true;
        return 0;
    }
    for (Rule& rule : s->rules) {
        if (rule.count <= 0 || rule.call != call || !Matches(rule.match, path)) {
            continue;
        }
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        --rule.count;
        Note(*s, std::string(call) + " " + path + " " + (rule.shortData ? "short" : std::to_string(rule.err)));
        return rule.shortData ? -1 : rule.err;
    }
    for (const auto& spare : s->spared) {
        if (spare.first == call && Matches(spare.second, path)) {
            return 0;
        }
    }
    if (s->random && s->pauses >= 1 && s->pauses < s->randomPauses) {
        const std::vector<int>& errors = ErrorsOf(call);
        if (!errors.empty() && s->rng() % 1000 < s->permille) {
            const int err = errors[s->rng() % errors.size()];
            Note(*s,
                 std::string(call) + " " + path + " " + std::to_string(err) + " pause " + std::to_string(s->pauses));
            return err;
        }
    }
    return 0;
}

void Opened(int fd, const char* path)
{
    if (g_state != nullptr && fd >= 0 && fd < kMaxFd) {
        g_state->fdPaths[static_cast<size_t>(fd)].assign(path);
    }
}

void Closed(int fd)
{
    if (g_state != nullptr && fd >= 0 && fd < kMaxFd) {
        g_state->fdPaths[static_cast<size_t>(fd)].clear();
    }
}

const char* PathOf(int fd)
{
    return g_state != nullptr && fd >= 0 && fd < kMaxFd ? g_state->fdPaths[static_cast<size_t>(fd)].c_str() : "";
}

void Opened(DIR* dir, const char* path)
{
    // The table's own listings of /proc/self/fd are no directory of the daemon's.
    if (g_state == nullptr || dir == nullptr || g_inside) {
        return;
    }
    for (auto& slot : g_state->dirPaths) {
        if (slot.first == nullptr) {
            slot.first = dir;
            slot.second.assign(path);
            return;
        }
    }
}

void Closed(DIR* dir)
{
    if (g_state == nullptr || dir == nullptr) {
        return;
    }
    for (auto& slot : g_state->dirPaths) {
        if (slot.first == dir) {
            slot.first = nullptr;
            slot.second.clear();
        }
    }
}

const char* PathOf(DIR* dir)
{
    if (g_state != nullptr && dir != nullptr) {
        for (const auto& slot : g_state->dirPaths) {
            if (slot.first == dir) {
                return slot.second.c_str();
            }
        }
    }
    return "";
}

int Pause(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask, PpollCall ppoll)
{
    State* s = g_state;
    if (s == nullptr) {
        return ppoll(fds, count, timeout, mask);
    }
    if (s->inPause) {
        return ppoll(fds, count, timeout, mask);
    }
    s->inPause = true;
    RecordDescriptors(*s);
    ++s->pauses;
    int result = 0;
    if (s->handshake && Handshake(*s)) {
        // A stop that came during the handshake is held back by the daemon's block
        // of the signal; a wait that ends at once under its mask lets it in.
        const struct timespec none {
        };
        result = ppoll(fds, count, &none, mask);
    } else if (s->pauseMs < 0) {
        result = ppoll(fds, count, timeout, mask);
    } else {
        const struct timespec pause = MillisecondsSpec(s->pauseMs);
        result = ppoll(fds, count, &pause, mask);
    }
    const int err = errno;
    TakeUpRows(*s);
    errno = err;
    return result;
}

}  // namespace faults

#include "CommandStream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "LogWriter.h"
#include "StopRequest.h"

namespace {

constexpr const char* kShellPath = "/bin/sh";
// After SIGKILL a process normally vanishes at once; one that sleeps in the kernel
// on a stuck device goes only when the device answers, so it is not waited for.
constexpr long kKillGraceMs = 1000;
constexpr long kMaxReapSleepMs = 20;

struct Child {
    pid_t pid = -1;  // also the process group
    int fd = -1;
    long deadlineMs = 0;
    int timeoutMs = 0;
    bool killed = false;
    std::string command;
};

void SleepMs(long ms)
{
    struct timespec pause {};
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    (void)::nanosleep(&pause, nullptr);
}

std::map<FILE*, std::unique_ptr<Child>>& Streams()
{
    // Released at exit like any other object, so a leak checker's report of the
    // daemon holds only what it really keeps; no stream is open by then.
    static std::map<FILE*, std::unique_ptr<Child>> streams;
    return streams;
}

// Killed commands that could not be reaped yet; looked at again at every command.
std::vector<pid_t>& Unreaped()
{
    static std::vector<pid_t> pids;
    return pids;
}

void ReapLeftovers()
{
    std::vector<pid_t>& pids = Unreaped();
    for (auto it = pids.begin(); it != pids.end();) {
        int status = 0;
        const pid_t done = ::waitpid(*it, &status, WNOHANG);
        it = done == 0 ? it + 1 : pids.erase(it);
    }
}

void KillGroup(Child& child)
{
    // A command that was never started has no group to kill.
    if (!child.killed && child.pid > 0) {
        (void)::kill(-child.pid, SIGKILL);
    }
    child.killed = true;
}

// The daemon has one thread; the count only ever grows.
unsigned long g_commandsEnded = 0;
// The program's own deadline for every command it starts; 0: none.
long g_commandsDeadlineMs = 0;

void EndOverdue(Child& child, const char* what)
{
    ++g_commandsEnded;
    WriteLog(kLogError, "command \"%s\" %s within %d s, ended\n", child.command.c_str(), what,
             (child.timeoutMs + 999) / 1000);
    KillGroup(child);
}

// The program is stopping: the command's answer would come too late to be used,
// and the stop must not wait for a command that may never answer.
void EndForStop(Child& child)
{
    ++g_commandsEnded;
    WriteLog(kLogWarning, "command \"%s\" ended: the daemon is stopping\n", child.command.c_str());
    KillGroup(child);
}

ssize_t ReadCommand(void* cookie, char* buffer, size_t size)
{
    Child& child = *static_cast<Child*>(cookie);
    // A signal that cut a wait short must not look like a read error to a caller
    // that tells the end of the output from a failure by errno.
    const int savedErrno = errno;
    if (child.killed) {
        errno = ETIMEDOUT;
        return -1;
    }
    for (;;) {
        const long left = child.deadlineMs - MonotonicMs();
        if (left <= 0) {
            EndOverdue(child, "did not end its output");
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd ready {};
        ready.fd = child.fd;
        ready.events = POLLIN;
        const int polled = PollUnlessStopped(&ready, 1, left);
        if (polled < 0 && errno == ECANCELED) {
            EndForStop(child);
            errno = ETIMEDOUT;
            return -1;
        }
        if (polled < 0 && errno != EINTR) {
            return -1;
        }
        if (polled <= 0) {
            continue;  // another signal, or the deadline: looked at above
        }
        const ssize_t count = ::read(child.fd, buffer, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count >= 0) {
            errno = savedErrno;
        }
        return count;
    }
}

int CloseCommandFd(void* cookie)
{
    Child& child = *static_cast<Child*>(cookie);
    const int result = child.fd >= 0 ? ::close(child.fd) : 0;
    child.fd = -1;
    return result;
}

// Waits for the shell until the deadline, then kills its group and waits a little
// more. -1 with ETIMEDOUT when it is still there (reaped later).
int Reap(Child& child)
{
    if (child.pid <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    bool overdueLogged = child.killed;
    long sleepMs = 1;
    long killDeadline = child.killed ? MonotonicMs() + kKillGraceMs : 0;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        const long now = MonotonicMs();
        if (!child.killed && StopRequested()) {
            EndForStop(child);
            killDeadline = now + kKillGraceMs;
        }
        if (!child.killed && now >= child.deadlineMs) {
            if (!overdueLogged) {
                EndOverdue(child, "did not finish");
                overdueLogged = true;
            }
            KillGroup(child);
            killDeadline = now + kKillGraceMs;
        }
        if (child.killed && now >= killDeadline) {
            Unreaped().push_back(child.pid);
            errno = ETIMEDOUT;
            return -1;
        }
        SleepMs(sleepMs);
        sleepMs = sleepMs * 2 > kMaxReapSleepMs ? kMaxReapSleepMs : sleepMs * 2;
    }
}

// The shell with the pipe's write end as its standard output, in a group of its own.
pid_t Spawn(const char* command, int writeFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    if (::posix_spawnattr_init(&attr) != 0) {
        (void)::posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int err = ::posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
    if (err == 0) {
        err = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    if (err == 0) {
        err = ::posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    if (err == 0) {
        char arg0[] = "sh";
        char arg1[] = "-c";
        char* const argv[] = {arg0, arg1, const_cast<char*>(command), nullptr};
        err = ::posix_spawn(&pid, kShellPath, &actions, &attr, argv, environ);
    }
    (void)::posix_spawnattr_destroy(&attr);
    (void)::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

FILE* Wrap(std::unique_ptr<Child> child)
{
    cookie_io_functions_t io{};
    io.read = ReadCommand;
    io.close = CloseCommandFd;
    FILE* stream = ::fopencookie(child.get(), "r", io);
    if (stream == nullptr) {
        const int err = errno;
        (void)CloseCommandFd(child.get());
        KillGroup(*child);
        (void)Reap(*child);
        errno = err;
        return nullptr;
    }
    Streams().emplace(stream, std::move(child));
    return stream;
}

// A command asked for while the program is stopping, or past its deadline, is not
// started: its stream reads as one that had to be ended, so the caller takes it as
// no answer.
FILE* EndedBeforeStart(const char* command, bool stopping)
{
    auto child = std::make_unique<Child>();
    child->command = command;
    if (stopping) {
        EndForStop(*child);
    } else {
        WriteLog(kLogError, "command \"%s\" not started: no time is left\n", command);
        KillGroup(*child);
    }
    return Wrap(std::move(child));
}

}  // namespace

FILE* OpenCommandStream(const char* command, const char* mode)
{
    return OpenCommandStreamWithin(command, mode, kCommandTimeoutSeconds * 1000);
}

FILE* OpenCommandStreamWithin(const char* command, const char* mode, int timeoutMs)
{
    ReapLeftovers();
    if (command == nullptr || mode == nullptr || std::strcmp(mode, "r") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (StopRequested()) {
        return EndedBeforeStart(command, true);
    }
    if (g_commandsDeadlineMs != 0) {
        const long left = g_commandsDeadlineMs - MonotonicMs();
        if (left <= 0) {
            return EndedBeforeStart(command, false);
        }
        timeoutMs = static_cast<int>(std::min<long>(timeoutMs, left));
    }
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    auto child = std::make_unique<Child>();
    child->pid = Spawn(command, fds[1]);
    const int spawnErr = errno;
    (void)::close(fds[1]);
    if (child->pid < 0) {
        (void)::close(fds[0]);
        errno = spawnErr;
        return nullptr;
    }
    child->fd = fds[0];
    child->deadlineMs = MonotonicMs() + timeoutMs;
    child->timeoutMs = timeoutMs;
    child->command = command;

    return Wrap(std::move(child));
}

int CloseCommandStream(FILE* stream)
{
    auto& streams = Streams();
    const auto it = streams.find(stream);
    if (it == streams.end()) {
        if (stream == nullptr) {
            errno = EINVAL;
            return -1;
        }
        return ::pclose(stream);
    }
    std::unique_ptr<Child> child = std::move(it->second);
    streams.erase(it);
    // Closing the read end first lets a command that is still writing end on SIGPIPE.
    (void)::fclose(stream);
    const int status = Reap(*child);
    ReapLeftovers();
    return status;
}

unsigned long CommandsEndedCount() { return g_commandsEnded; }

void BoundCommandsBy(long deadlineMs) { g_commandsDeadlineMs = deadlineMs; }

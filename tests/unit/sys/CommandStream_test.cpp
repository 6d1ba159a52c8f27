// Command streams bounded in time: output, wait status, and a command that never
// ends killed with everything it started, nothing left open.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Clock.h"
#include "CommandStream.h"
#include "StopRequest.h"
#include "fakes/Emulator.h"
#include "fakes/LogCapture.h"
#include "fakes/TempDir.h"

namespace {

// Long enough for a shell to start on a loaded machine, short enough for the test.
constexpr int kShortMs = 1000;

size_t OpenDescriptors()
{
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    while (::readdir(dir) != nullptr) {
        ++count;
    }
    (void)::closedir(dir);
    return count;
}

std::vector<std::string> ReadAll(FILE* stream, int* lastErrno)
{
    std::vector<std::string> lines;
    char line[256];
    errno = 0;
    while (::fgets(line, sizeof(line), stream) != nullptr) {
        lines.emplace_back(line);
        errno = 0;
    }
    *lastErrno = errno;
    return lines;
}

// True when no process still holds the lock the command took on the file: the
// shell and whatever it started inherit the descriptor, so all of them are gone.
bool LockIsFree(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    (void)::close(fd);
    return free;
}

// The whole group was sent SIGKILL, but only the shell is reaped by the close: the
// others hold the lock until the kernel has finished them, a moment later on a
// busy machine.
bool LockIsFreedSoon(const std::string& path)
{
    for (int i = 0; i < 500; ++i) {
        if (LockIsFree(path)) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

volatile sig_atomic_t g_alarms = 0;

// SIGALRM every few milliseconds, with a handler installed without SA_RESTART: the
// waits it cuts short fail with EINTR, as under the daemon's SIGTERM handler.
class InterruptingTimer {
public:
    InterruptingTimer()
    {
        struct sigaction action {};
        action.sa_handler = [](int) { g_alarms = g_alarms + 1; };
        (void)::sigemptyset(&action.sa_mask);
        armed_ = ::sigaction(SIGALRM, &action, &old_) == 0;
        struct itimerval every {};
        every.it_interval.tv_usec = 5000;
        every.it_value.tv_usec = 5000;
        armed_ = armed_ && ::setitimer(ITIMER_REAL, &every, nullptr) == 0;
    }
    ~InterruptingTimer()
    {
        struct itimerval off {};
        (void)::setitimer(ITIMER_REAL, &off, nullptr);
        (void)::sigaction(SIGALRM, &old_, nullptr);
    }
    InterruptingTimer(const InterruptingTimer&) = delete;
    InterruptingTimer& operator=(const InterruptingTimer&) = delete;
    bool Armed() const { return armed_; }

private:
    struct sigaction old_ {};
    bool armed_ = false;
};

// Keeps a process from being reaped after it died, as a command asleep on a stuck
// device outlives its SIGKILL: a traced process that dies is shown to its tracer
// alone, and to its parent only once the tracer, another process, lets go.
class DeathHolder {
public:
    explicit DeathHolder(pid_t pid)
    {
        int attached[2] = {-1, -1};
        int release[2] = {-1, -1};
        if (::pipe2(attached, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(release, O_CLOEXEC) != 0) {
            (void)::close(attached[0]);
            (void)::close(attached[1]);
            return;
        }
        tracer_ = ::fork();
        if (tracer_ == 0) {
            // Its own copy of the release end must go, or the release is never seen.
            (void)::close(attached[0]);
            (void)::close(release[1]);
            const char seized = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 1 : 0;
            (void)::write(attached[1], &seized, 1);
            char byte = 0;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        (void)::close(attached[1]);
        (void)::close(release[0]);
        release_ = release[1];
        char seized = 0;
        held_ = tracer_ > 0 && ::read(attached[0], &seized, 1) == 1 && seized == 1;
        (void)::close(attached[0]);
    }
    ~DeathHolder() { Release(); }
    DeathHolder(const DeathHolder&) = delete;
    DeathHolder& operator=(const DeathHolder&) = delete;

    bool Held() const { return held_; }
    // Returns once the tracer is gone and the process is its parent's to reap.
    void Release()
    {
        if (release_ >= 0) {
            (void)::close(release_);
            release_ = -1;
        }
        if (tracer_ > 0) {
            int status = 0;
            while (::waitpid(tracer_, &status, 0) < 0 && errno == EINTR) {
            }
            tracer_ = -1;
        }
    }

private:
    pid_t tracer_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST(CommandStream, GivesTheOutputAndTheWaitStatus)
{
    const size_t before = OpenDescriptors();
    FILE* stream = OpenCommandStream("printf 'one\\ntwo\\n'; exit 3", "r");
    ASSERT_NE(stream, nullptr);
    int err = 0;
    EXPECT_EQ(ReadAll(stream, &err), (std::vector<std::string>{"one\n", "two\n"}));
    EXPECT_EQ(ferror(stream), 0);
    const int status = CloseCommandStream(stream);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(CommandStream, ASignalWhileACommandIsSlowToPrintIsNoReadError)
{
    InterruptingTimer timer;
    ASSERT_TRUE(timer.Armed());
    g_alarms = 0;
    FILE* stream = OpenCommandStream("echo one; sleep 0.2; echo two; sleep 0.2", "r");
    ASSERT_NE(stream, nullptr);
    int err = 0;
    EXPECT_EQ(ReadAll(stream, &err), (std::vector<std::string>{"one\n", "two\n"}));
    // The end of the output is told from a failure by errno alone.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ferror(stream), 0);
    EXPECT_GT(g_alarms, 0);
    const int status = CloseCommandStream(stream);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CommandStream, ACommandThatOutlivesItsKillIsReapedAtALaterCommand)
{
    if (RunsUnderUserModeEmulator()) {
        GTEST_SKIP() << "qemu-user has no ptrace to hold the command's death";
    }
    FILE* stream = OpenCommandStreamWithin("echo $$; exec sleep 1000", "r", kShortMs);
    ASSERT_NE(stream, nullptr);
    char line[32] = {};
    ASSERT_NE(::fgets(line, sizeof(line), stream), nullptr);
    const pid_t shell = static_cast<pid_t>(std::atol(line));
    ASSERT_GT(shell, 0);
    DeathHolder holder(shell);
    if (!holder.Held()) {
        (void)CloseCommandStream(stream);  // ends the command at its deadline
        FAIL() << "the command could not be traced";
    }
    int err = 0;
    (void)ReadAll(stream, &err);
    EXPECT_EQ(err, ETIMEDOUT);
    errno = 0;
    EXPECT_EQ(CloseCommandStream(stream), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    holder.Release();
    FILE* later = OpenCommandStream("true", "r");
    ASSERT_NE(later, nullptr);
    (void)ReadAll(later, &err);
    const int status = CloseCommandStream(later);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // No zombie is left: the first command is no child of this process any more.
    int left = 0;
    const pid_t found = ::waitpid(shell, &left, WNOHANG);
    const int waitErr = errno;
    EXPECT_EQ(found, -1);
    EXPECT_EQ(waitErr, ECHILD);
}

TEST(CommandStream, OnlyReadingIsSupported)
{
    errno = 0;
    EXPECT_EQ(OpenCommandStream("true", "w"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(CloseCommandStream(nullptr), -1);
}

TEST(CommandStream, AMissingToolEndsWithTheShellsStatus)
{
    FILE* stream = OpenCommandStream("vaskor-no-such-tool-here 2>/dev/null", "r");
    ASSERT_NE(stream, nullptr);
    int err = 0;
    EXPECT_TRUE(ReadAll(stream, &err).empty());
    const int status = CloseCommandStream(stream);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(CommandStream, ACommandThatNeverEndsIsKilledWithWhatItStarted)
{
    struct Case {
        const char* name;
        const char* script;  // run with the lock file as $0's first argument
    };
    const Case kCases[] = {
        // Prints a line, then hangs with a child of its own holding the pipe too.
        {"hangs after a line", "echo partial; sleep 1000 & exec sleep 1000"},
        // Ends its output at once but never exits.
        {"closes its output and stays", "exec >/dev/null; sleep 1000"},
        {"prints without end", "while :; do echo more; done"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string lock = tmp.At("lock");
        tmp.WriteFile("lock", "");
        const size_t before = OpenDescriptors();
        LogCapture log;
        const std::string command = "exec 9<" + lock + "; flock 9; " + c.script;
        FILE* stream = OpenCommandStreamWithin(command.c_str(), "r", kShortMs);
        ASSERT_NE(stream, nullptr);
        int err = 0;
        (void)ReadAll(stream, &err);
        const bool failed = ferror(stream) != 0;
        const int status = CloseCommandStream(stream);
        if (std::string(c.name) == "closes its output and stays") {
            // The output ended normally; the close found the command overdue.
            EXPECT_FALSE(failed);
            EXPECT_EQ(log.Count("did not finish within 1 s, ended]"), 1U);
        } else {
            EXPECT_TRUE(failed);
            EXPECT_EQ(err, ETIMEDOUT);
            EXPECT_EQ(log.Count("did not end its output within 1 s, ended]"), 1U);
        }
        EXPECT_EQ(log.Lines().size(), 1U);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_TRUE(LockIsFreedSoon(lock));
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

}  // namespace

namespace {

void OnAlarm(int /*signum*/) { RequestStop(); }

// A stop requested by the program's signal: a command that does not answer is
// ended at once, long before its deadline, and one asked for afterwards never runs.
class CommandStreamStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction action {};
        action.sa_handler = OnAlarm;
        ASSERT_EQ(::sigaction(SIGALRM, &action, &saved_), 0);
        SetStopSignal(SIGALRM);
    }
    void TearDown() override
    {
        (void)::alarm(0);
        (void)::sigaction(SIGALRM, &saved_, nullptr);
        SetStopSignal(0);
        ClearStopRequest();
    }
    struct sigaction saved_ {};
};

// Far beyond the test's own time limit: only the stop can end the command.
constexpr int kNeverMs = 3600 * 1000;

TEST_F(CommandStreamStop, AStopEndsACommandThatDoesNotAnswer)
{
    TempDir tmp;
    const std::string lock = tmp.At("lock");
    tmp.WriteFile("lock", "");
    const size_t before = OpenDescriptors();
    LogCapture log;
    const unsigned long endedBefore = CommandsEndedCount();
    const std::string command = "exec 9<" + lock + "; flock 9; echo partial; sleep 1000 & exec sleep 1000";
    FILE* stream = OpenCommandStreamWithin(command.c_str(), "r", kNeverMs);
    ASSERT_NE(stream, nullptr);
    (void)::alarm(1);
    int err = 0;
    EXPECT_EQ(ReadAll(stream, &err), (std::vector<std::string>{"partial\n"}));
    EXPECT_NE(ferror(stream), 0);
    EXPECT_EQ(err, ETIMEDOUT);
    const int status = CloseCommandStream(stream);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(LockIsFreedSoon(lock));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(CommandsEndedCount(), endedBefore + 1);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"[WARNING][command \"" + command + "\" ended: the daemon is stopping]"}));
}

TEST_F(CommandStreamStop, NoCommandIsStartedAfterAStop)
{
    TempDir tmp;
    const std::string marker = tmp.At("ran");
    RequestStop();
    const size_t before = OpenDescriptors();
    LogCapture log;
    const std::string command = "touch " + marker;
    FILE* stream = OpenCommandStream(command.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    int err = 0;
    EXPECT_TRUE(ReadAll(stream, &err).empty());
    EXPECT_NE(ferror(stream), 0);
    EXPECT_EQ(err, ETIMEDOUT);
    errno = 0;
    EXPECT_EQ(CloseCommandStream(stream), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(log.Count("ended: the daemon is stopping]"), 1U);
}

// A program that promised an answer within a time (the wait at an OSD's start)
// gives each command only what is left of it, and starts none once it is up.
class CommandStreamDeadline : public ::testing::Test {
protected:
    void TearDown() override { BoundCommandsBy(0); }
};

TEST_F(CommandStreamDeadline, BoundsACommandBelowItsOwnTimeOut)
{
    TempDir tmp;
    const std::string lock = tmp.At("lock");
    tmp.WriteFile("lock", "");
    LogCapture log;
    BoundCommandsBy(MonotonicMs() + kShortMs);
    const long start = MonotonicMs();
    const std::string command = "exec 9<" + lock + "; flock 9; exec sleep 1000";
    FILE* stream = OpenCommandStreamWithin(command.c_str(), "r", 3600 * 1000);
    ASSERT_NE(stream, nullptr);
    int err = 0;
    EXPECT_TRUE(ReadAll(stream, &err).empty());
    EXPECT_EQ(err, ETIMEDOUT);
    const int status = CloseCommandStream(stream);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Generous on a loaded machine; the command's own bound is an hour.
    EXPECT_LT(MonotonicMs() - start, 20L * kShortMs);
    EXPECT_TRUE(LockIsFreedSoon(lock));
    EXPECT_EQ(log.Count("did not end its output within 1 s, ended]"), 1U);
}

TEST_F(CommandStreamDeadline, StartsNoCommandOnceItIsUp)
{
    TempDir tmp;
    const std::string marker = tmp.At("ran");
    const size_t before = OpenDescriptors();
    LogCapture log;
    BoundCommandsBy(MonotonicMs() - 1);
    const std::string command = "touch " + marker;
    FILE* stream = OpenCommandStream(command.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    int err = 0;
    EXPECT_TRUE(ReadAll(stream, &err).empty());
    EXPECT_EQ(err, ETIMEDOUT);
    errno = 0;
    EXPECT_EQ(CloseCommandStream(stream), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"[ERROR][command \"" + command + "\" not started: no time is left]"}));

    // Lifted, commands run again.
    BoundCommandsBy(0);
    stream = OpenCommandStream("echo ok", "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(stream, &err), (std::vector<std::string>{"ok\n"}));
    const int status = CloseCommandStream(stream);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

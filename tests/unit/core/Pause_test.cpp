// The pause between passes: it lasts its time, a watched descriptor ends it, and a
// stop ends it at once, even one whose signal came just before the wait.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Clock.h"
#include "Pause.h"
#include "StopRequest.h"

namespace {

void OnStopSignal(int /*signum*/) { RequestStop(); }

class PauseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved_), 0);
        SetStopSignal(SIGUSR1);
    }
    void TearDown() override
    {
        (void)::sigaction(SIGUSR1, &saved_, nullptr);
        SetStopSignal(0);
        ClearStopRequest();
    }
    struct sigaction saved_ {};
};

// Far beyond the test's own time limit: only the stop or a descriptor ends it.
constexpr long kHourMs = 3600L * 1000L;

TEST_F(PauseTest, LastsItsTimeWhenNothingHappens)
{
    std::vector<struct pollfd> none;
    EXPECT_EQ(PauseBetweenPasses(none, 20), PauseEnd::Elapsed);
}

TEST_F(PauseTest, AWatchedDescriptorEndsIt)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    std::vector<struct pollfd> watched(1);
    watched[0].fd = fds[0];
    watched[0].events = POLLIN;
    EXPECT_EQ(PauseBetweenPasses(watched, kHourMs), PauseEnd::Ready);
    EXPECT_NE(watched[0].revents & POLLIN, 0);
    (void)::close(fds[0]);
    (void)::close(fds[1]);
}

TEST_F(PauseTest, NoPauseStartsAfterAStop)
{
    RequestStop();
    std::vector<struct pollfd> none;
    EXPECT_EQ(PauseBetweenPasses(none, kHourMs), PauseEnd::Stopped);
}

TEST_F(PauseTest, AStopSignalJustBeforeTheWaitEndsIt)
{
    sigset_t stop;
    sigset_t before;
    (void)sigemptyset(&stop);
    (void)sigaddset(&stop, SIGUSR1);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &stop, &before), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    std::vector<struct pollfd> none;
    EXPECT_EQ(PauseBetweenPasses(none, kHourMs), PauseEnd::Stopped);
    (void)::sigprocmask(SIG_SETMASK, &before, nullptr);
}

// An alarm that repeats every 150 ms, a few times over, then stops itself.
// timer_settime may be called from a signal handler; setitimer may not.
constexpr long kAlarmEveryMs = 150;
constexpr int kAlarms = 8;
volatile sig_atomic_t g_alarms = 0;
timer_t g_alarm{};

void OnAlarm(int /*signum*/)
{
    g_alarms = g_alarms + 1;
    if (g_alarms >= kAlarms) {
        struct itimerspec off {};
        (void)::timer_settime(g_alarm, 0, &off, nullptr);
    }
}

TEST_F(PauseTest, AnotherSignalOnlyResumesTheRest)
{
    struct sigaction action {};
    action.sa_handler = OnAlarm;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &saved), 0);
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    ASSERT_EQ(::timer_create(CLOCK_MONOTONIC, &event, &g_alarm), 0);
    g_alarms = 0;
    // The alarm comes inside the wait and cuts ppoll short; the pause goes on to the
    // end it had from the start. Were the pause taken afresh after each alarm, it
    // would last as long as the alarm repeats (here 8 x 150 ms + 200 ms). The bound
    // leaves a loaded machine 800 ms to wake the test after its 200 ms.
    struct itimerspec every {};
    every.it_value.tv_nsec = kAlarmEveryMs * 1000000L;
    every.it_interval.tv_nsec = kAlarmEveryMs * 1000000L;
    ASSERT_EQ(::timer_settime(g_alarm, 0, &every, nullptr), 0);
    std::vector<struct pollfd> none;
    const long start = MonotonicMs();
    EXPECT_EQ(PauseBetweenPasses(none, 200), PauseEnd::Elapsed);
    const long elapsed = MonotonicMs() - start;
    (void)::timer_delete(g_alarm);
    const int alarms = g_alarms;
    EXPECT_GE(alarms, 1);
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 1000) << alarms << " alarms";
    EXPECT_FALSE(StopRequested());
    (void)::sigaction(SIGALRM, &saved, nullptr);
}

TEST(EarlyPassBudget, AFewAtOnceAfterAQuietSpellThenOneASpacing)
{
    EarlyPassBudget budget;
    const long start = 100000;
    // The burst of an activation.
    for (long i = 0; i < kEarlyPassBurst; ++i) {
        EXPECT_EQ(budget.WaitMs(start + i), 0) << i;
        budget.Spend(start + i);
    }
    // A storm goes on: one more a spacing.
    long now = start + kEarlyPassBurst;
    for (int i = 0; i < 5; ++i) {
        const long wait = budget.WaitMs(now);
        EXPECT_GT(wait, 0) << i;
        EXPECT_LE(wait, kEarlyPassSpacingMs) << i;
        now += wait;
        EXPECT_EQ(budget.WaitMs(now), 0) << i;
        budget.Spend(now);
    }
    EXPECT_GE(now - start, 5 * kEarlyPassSpacingMs - kEarlyPassBurst);
    // A quiet spell as long as the burst's refill gives the whole burst back.
    now += kEarlyPassBurst * kEarlyPassSpacingMs;
    for (long i = 0; i < kEarlyPassBurst; ++i) {
        EXPECT_EQ(budget.WaitMs(now), 0) << i;
        budget.Spend(now);
    }
    EXPECT_GT(budget.WaitMs(now), 0);
}

// The pace in figures an administrator can check against the manual page: an
// activation's three steps (its mount, then its files and links) come at once, and
// a storm of changes brings one early pass a second, however long it was quiet.
TEST(EarlyPassBudget, ThreeAtOnceThenOneASecond)
{
    struct Step {
        long atMs;
        long waitMs;  // 0: the early pass is made then
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case kCases[] = {
        {"an activation", {{0, 0}, {0, 0}, {0, 0}, {0, 1000}}},
        {"a storm", {{0, 0}, {0, 0}, {0, 0}, {1, 999}, {1000, 0}, {1000, 1000}, {1500, 500}, {2000, 0}, {2000, 1000}}},
        {"a storm after a quiet minute",
         {{0, 0}, {60000, 0}, {60000, 0}, {60000, 0}, {60000, 1000}, {61000, 0}, {61000, 1000}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EarlyPassBudget budget;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            EXPECT_EQ(budget.WaitMs(step.atMs), step.waitMs) << "step " << i << " at " << step.atMs << " ms";
            if (step.waitMs == 0) {
                budget.Spend(step.atMs);
            }
        }
    }
}

}  // namespace

// The pause between passes: it lasts its time, a watched descriptor ends it, and a
// stop ends it at once, even one whose signal came just before the wait.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST_F(PauseTest, AnotherSignalOnlyResumesTheRest)
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &saved), 0);
    // The alarm comes inside the wait and cuts ppoll short; the pause goes on to its end.
    struct itimerval timer {};
    timer.it_value.tv_usec = 20000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
    std::vector<struct pollfd> none;
    EXPECT_EQ(PauseBetweenPasses(none, 200), PauseEnd::Elapsed);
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

}  // namespace

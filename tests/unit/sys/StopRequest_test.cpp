// The stop request and the wait that a stop ends: a request made before the wait,
// or by a signal that comes between the test and the wait, ends it at once.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "StopRequest.h"

namespace {

void OnStopSignal(int /*signum*/) { RequestStop(); }

class StopRequestTest : public ::testing::Test {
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

// Long enough that a wait which missed the stop would end the test by its limit.
constexpr long kLongMs = 600000;

TEST_F(StopRequestTest, TheTimeRunsOutWithoutAStop)
{
    EXPECT_EQ(PollUnlessStopped(nullptr, 0, 10), 0);
    EXPECT_FALSE(StopRequested());
}

TEST_F(StopRequestTest, AReadyDescriptorEndsTheWait)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    struct pollfd watched {};
    watched.fd = fds[0];
    watched.events = POLLIN;
    EXPECT_EQ(PollUnlessStopped(&watched, 1, kLongMs), 1);
    EXPECT_NE(watched.revents & POLLIN, 0);
    (void)::close(fds[0]);
    (void)::close(fds[1]);
}

TEST_F(StopRequestTest, ARequestMadeBeforeTheWaitEndsItAtOnce)
{
    RequestStop();
    errno = 0;
    EXPECT_EQ(PollUnlessStopped(nullptr, 0, kLongMs), -1);
    EXPECT_EQ(errno, ECANCELED);
}

TEST_F(StopRequestTest, ASignalBetweenTheTestAndTheWaitIsNotLost)
{
    // The signal is sent while it is blocked, as it is between the test and the
    // wait: it must get in inside the wait and end it.
    sigset_t stop;
    sigset_t before;
    (void)sigemptyset(&stop);
    (void)sigaddset(&stop, SIGUSR1);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &stop, &before), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    EXPECT_FALSE(StopRequested());
    errno = 0;
    EXPECT_EQ(PollUnlessStopped(nullptr, 0, kLongMs), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_TRUE(StopRequested());
    // The caller's mask is as it was.
    sigset_t after;
    ASSERT_EQ(::sigprocmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
}

TEST_F(StopRequestTest, AnotherSignalIsNoStop)
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &saved), 0);
    sigset_t other;
    sigset_t before;
    (void)sigemptyset(&other);
    (void)sigaddset(&other, SIGUSR2);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &other, &before), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    // Only the stop signal is let in: the other stays pending and the time runs out.
    EXPECT_EQ(PollUnlessStopped(nullptr, 0, 10), 0);
    EXPECT_FALSE(StopRequested());
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGUSR2), 1);
    (void)::sigprocmask(SIG_SETMASK, &before, nullptr);
    (void)::sigaction(SIGUSR2, &saved, nullptr);
}

}  // namespace

/*
 * Keeps one stop flag for the process and offers a poll that such a stop ends. PollUnlessStopped
 * blocks the stop signal, tests the flag, waits in ppoll with the signal let in, and then puts the
 * caller's signal mask back.
 */
#include "StopRequest.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

namespace {

volatile sig_atomic_t g_stopRequested = 0;
int g_stopSignal = 0;

}  // namespace

void SetStopSignal(int signum) { g_stopSignal = signum; }

void RequestStop() { g_stopRequested = 1; }

bool StopRequested() { return g_stopRequested != 0; }

void ClearStopRequest() { g_stopRequested = 0; }

int PollUnlessStopped(struct pollfd* fds, nfds_t count, long timeoutMs)
{
    sigset_t stopSignal;
    sigset_t before;
    (void)sigemptyset(&stopSignal);
    if (g_stopSignal > 0) {
        (void)sigaddset(&stopSignal, g_stopSignal);
    }
    if (sigprocmask(SIG_BLOCK, &stopSignal, &before) != 0) {
        return -1;
    }
    // Built from the caller's mask, so other signals it had blocked stay blocked during the wait.
    sigset_t during = before;
    if (g_stopSignal > 0) {
        (void)sigdelset(&during, g_stopSignal);
    }
    int result = -1;
    if (g_stopRequested != 0) {
        errno = ECANCELED;
    } else {
        struct timespec limit {};
        limit.tv_sec = timeoutMs / 1000;
        // 1500 ms becomes 1 s and 500000000 ns.
        limit.tv_nsec = (timeoutMs % 1000) * 1000000L;
        result = ::ppoll(fds, count, timeoutMs < 0 ? nullptr : &limit, &during);
        if (result < 0 && errno == EINTR && g_stopRequested != 0) {
            errno = ECANCELED;
        }
    }
    // Restoring the mask could overwrite errno, by which the caller tells a stop from a failure.
    const int err = errno;
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = err;
    return result;
}

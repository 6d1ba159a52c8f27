#include "Pause.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "Clock.h"
#include "LogWriter.h"
#include "StopRequest.h"

long EarlyPassBudget::WaitMs(long nowMs) const
{
    if (!used_) {
        return 0;
    }
    const long allowedFrom = spentUntilMs_ - (kEarlyPassBurst - 1) * kEarlyPassSpacingMs;
    return allowedFrom > nowMs ? allowedFrom - nowMs : 0;
}

void EarlyPassBudget::Spend(long nowMs)
{
    spentUntilMs_ = (used_ && spentUntilMs_ > nowMs ? spentUntilMs_ : nowMs) + kEarlyPassSpacingMs;
    used_ = true;
}

PauseEnd PauseBetweenPasses(std::vector<struct pollfd>& watched, long pauseMs)
{
    const long deadline = MonotonicMs() + pauseMs;
    for (;;) {
        const long left = deadline - MonotonicMs();
        if (left <= 0) {
            return PauseEnd::Elapsed;
        }
        const int ready = PollUnlessStopped(watched.data(), watched.size(), left);
        if (ready > 0) {
            return PauseEnd::Ready;
        }
        // ppoll ends with 0 only when its time is up.
        if (ready == 0) {
            return PauseEnd::Elapsed;
        }
        if (errno == ECANCELED) {
            return PauseEnd::Stopped;
        }
        if (errno != EINTR) {
            // Without its wait the pause is still kept, as a plain sleep that a
            // signal cuts short, so a failing wait never turns into a busy loop.
            WriteLog(kLogError, "ppoll error:%d %s\n", errno, std::strerror(errno));
            struct timespec rest {};
            rest.tv_sec = left / 1000;
            rest.tv_nsec = (left % 1000) * 1000000L;
            (void)::nanosleep(&rest, nullptr);
            return StopRequested() ? PauseEnd::Stopped : PauseEnd::Elapsed;
        }
    }
}

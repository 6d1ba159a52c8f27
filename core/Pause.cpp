#include "Pause.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "LogWriter.h"
#include "StopRequest.h"

namespace {

long NowMs()
{
    struct timespec now {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000L + now.tv_nsec / 1000000L;
}

}  // namespace

PauseEnd PauseBetweenPasses(std::vector<struct pollfd>& watched, long pauseMs)
{
    const long deadline = NowMs() + pauseMs;
    for (;;) {
        const long left = deadline - NowMs();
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

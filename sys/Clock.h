// The monotonic clock in milliseconds, for deadlines and pauses: wall-clock steps
// (an administrator's or NTP's) must not stretch or cut them.
#ifndef VASKOR_SYS_CLOCK_H
#define VASKOR_SYS_CLOCK_H

#include <time.h>

inline long MonotonicMs()
{
    struct timespec now {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000L + now.tv_nsec / 1000000L;
}

#endif

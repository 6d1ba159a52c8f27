// The pause between passes. It is one wait on a set of descriptors, so that a
// watched event can end it early, and a stop requested by SIGTERM ends it at once,
// whenever the signal comes: the request is tested with the signal blocked, and
// the signal is let in only inside the wait.
#ifndef VASKOR_CORE_PAUSE_H
#define VASKOR_CORE_PAUSE_H

#include <poll.h>

#include <vector>

enum class PauseEnd {
    Elapsed,  // the whole pause has passed
    Stopped,  // a stop was requested before or during it
    Ready,    // one of the watched descriptors is ready
};

// Waits until pauseMs have passed since the call, a stop is requested, or one of
// the watched descriptors is ready (their revents then say which). Another signal
// only resumes the wait for the rest of the pause.
PauseEnd PauseBetweenPasses(std::vector<struct pollfd>& watched, long pauseMs);

#endif

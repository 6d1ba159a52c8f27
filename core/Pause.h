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

// A storm of changes makes early passes at this pace at most, beyond the regular
// ones; a few come at once after a quiet spell, as an activation needs them (its
// mount, then its files and links).
constexpr long kEarlyPassSpacingMs = 1000;
constexpr long kEarlyPassBurst = 3;

// How many early passes may be made when: up to kEarlyPassBurst at once, and one
// more for each kEarlyPassSpacingMs that passes (times in monotonic milliseconds).
class EarlyPassBudget {
public:
    // Milliseconds from nowMs until an early pass may be made (0: at once).
    long WaitMs(long nowMs) const;
    // An early pass is made at nowMs.
    void Spend(long nowMs);

private:
    // The time at which the budget would be spent down to nothing: each early pass
    // moves it on by the spacing, and it never lags behind the clock.
    long spentUntilMs_ = 0;
    bool used_ = false;
};

// Waits until pauseMs have passed since the call, a stop is requested, or one of
// the watched descriptors is ready (their revents then say which). Another signal
// only resumes the wait for the rest of the pause.
PauseEnd PauseBetweenPasses(std::vector<struct pollfd>& watched, long pauseMs);

#endif

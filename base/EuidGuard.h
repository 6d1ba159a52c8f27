// Raising the effective user to 0 around a privileged step and returning to the
// saved user after it. A process whose effective user is already 0 makes neither
// call. The restore result is given by Restore(), never swallowed, because a failed
// return must reach the main loop as kEuidRestoreFailed. How a refused call is told
// is the caller's: the log writer's own step cannot log yet, the tuning leaves a
// refused return to the main loop's line.
#ifndef VASKOR_BASE_EUIDGUARD_H
#define VASKOR_BASE_EUIDGUARD_H

#include <sys/types.h>

// Tells of a refused identity call, given the call's error number; null tells nothing.
struct EuidNotes {
    void (*raiseRefused)(int err);                     // setuid(0)
    void (*restoreRefused)(uid_t savedEuid, int err);  // seteuid(savedEuid)
};

class EuidGuard {
public:
    // Reads the effective user; when it is not 0, calls setuid(0).
    explicit EuidGuard(const EuidNotes& notes);
    // Restores the saved user if Restore() was not called (a safety net for early
    // returns; its result is told but can no longer be returned).
    ~EuidGuard();
    EuidGuard(const EuidGuard&) = delete;
    EuidGuard& operator=(const EuidGuard&) = delete;

    // True when the process now runs with effective user 0.
    bool Raised() const { return raised_; }
    uid_t SavedEuid() const { return savedEuid_; }

    // Returns to the saved effective user: kResultOk, or kEuidRestoreFailed. Does
    // nothing when no switch was made or the user was already restored.
    int Restore();

private:
    EuidNotes notes_;
    uid_t savedEuid_;
    bool raised_;
    bool switched_;
};

#endif

// Raising the effective user to 0 around a privileged step and returning to the
// saved user after it. A process whose effective user is already 0 makes neither
// call. The restore result is reported by Restore(), never swallowed, because a
// failed return must reach the main loop as kEuidRestoreFailed.
#ifndef VASKOR_SYS_PRIVILEGE_H
#define VASKOR_SYS_PRIVILEGE_H

#include <sys/types.h>

class EuidRaise {
public:
    // Reads the effective user; when it is not 0, calls setuid(0) and logs
    // "setuid(0) failed: %s \n" at ERROR when that fails.
    EuidRaise();
    // Restores the saved user if Restore() was not called (a safety net for
    // early returns; its result is logged but can no longer be returned).
    ~EuidRaise();
    EuidRaise(const EuidRaise&) = delete;
    EuidRaise& operator=(const EuidRaise&) = delete;

    // True when the process now runs with effective user 0.
    bool Raised() const { return raised_; }
    uid_t SavedEuid() const { return savedEuid_; }

    // Returns to the saved effective user: kResultOk, or kEuidRestoreFailed after
    // logging "seteuid(%d) failed: %s \n" at ERROR. Does nothing when no switch was
    // made or the user was already restored.
    int Restore();

private:
    uid_t savedEuid_;
    bool raised_;
    bool switched_;
};

#endif

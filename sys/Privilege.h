// The effective-user guard of the classes, which logs what it is refused:
// "setuid(0) failed: %s \n" and "seteuid(%d) failed: %s \n", both at ERROR.
#ifndef VASKOR_SYS_PRIVILEGE_H
#define VASKOR_SYS_PRIVILEGE_H

#include "EuidGuard.h"

class EuidRaise : public EuidGuard {
public:
    // A refused return is logged here, or left to a caller that logs its own line
    // for it (the main loop's "seteuid failed" after the tuning).
    enum class RestoreNote {
        Logged,
        LeftToCaller,
    };

    explicit EuidRaise(RestoreNote restoreNote = RestoreNote::Logged);
};

#endif

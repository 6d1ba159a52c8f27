// Counts the process's setuid/seteuid calls and can make either fail, so tests
// can see which privilege steps a function took. The calls still reach the
// system library unless a failure is injected.
#ifndef VASKOR_TESTS_FAKES_IDENTITYSPY_H
#define VASKOR_TESTS_FAKES_IDENTITYSPY_H

#include <sys/types.h>

struct IdentityCalls {
    int setuidCalls = 0;
    int seteuidCalls = 0;
    uid_t lastSeteuid = 0;
    bool failSetuid = false;   // setuid returns -1 with EPERM, without calling the system
    bool failSeteuid = false;  // seteuid likewise
};

// The spy's state; tests reset it with Identity() = IdentityCalls{}.
IdentityCalls& Identity();

// Runs a scope with the given effective user while the saved user stays 0, as a
// daemon started by root and lowered to an unprivileged user runs. Needs root.
class EffectiveUser {
public:
    explicit EffectiveUser(uid_t euid);
    ~EffectiveUser();
    EffectiveUser(const EffectiveUser&) = delete;
    EffectiveUser& operator=(const EffectiveUser&) = delete;
};

#endif

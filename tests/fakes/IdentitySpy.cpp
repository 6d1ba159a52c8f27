/*
 * Defines setuid and seteuid in front of the system library's, records each call in one shared
 * state, then either fails with EPERM or forwards to the next definition found by dlsym.
 */
#include "IdentitySpy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using IdFn = int (*)(uid_t);

IdFn Next(const char* name)
{
    void* fn = ::dlsym(RTLD_NEXT, name);
    if (fn == nullptr) {
        std::abort();
    }
    return reinterpret_cast<IdFn>(fn);
}

}  // namespace

IdentityCalls& Identity()
{
    static IdentityCalls calls;
    return calls;
}

extern "C" int setuid(uid_t uid)
{
    Identity().setuidCalls++;
    if (Identity().failSetuid) {
        errno = EPERM;
        return -1;
    }
    static IdFn real = Next("setuid");
    return real(uid);
}

extern "C" int seteuid(uid_t uid)
{
    // Recorded before the failure check, so refused attempts count too.
    Identity().seteuidCalls++;
    Identity().lastSeteuid = uid;
    if (Identity().failSeteuid) {
        errno = EPERM;
        return -1;
    }
    static IdFn real = Next("seteuid");
    return real(uid);
}

EffectiveUser::EffectiveUser(uid_t euid)
{
    // Bypasses the spy, so this scope changes no counters and ignores injected failures.
    static IdFn real = Next("seteuid");
    if (real(euid) != 0) {
        std::abort();
    }
}

EffectiveUser::~EffectiveUser()
{
    static IdFn real = Next("seteuid");
    (void)real(0);
}

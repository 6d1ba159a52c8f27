/*
 * Switches the effective user to 0 on construction and back once, through Restore() or else the
 * destructor; switched_ records whether a return is still owed.
 */
#include "EuidGuard.h"

#include <unistd.h>

#include <cerrno>

#include "Result.h"

EuidGuard::EuidGuard(const EuidNotes& notes) : notes_(notes), savedEuid_(::geteuid()), raised_(true), switched_(false)
{
    if (savedEuid_ == 0) {
        return;
    }
    if (::setuid(0) != 0) {
        const int err = errno;
        if (notes_.raiseRefused != nullptr) {
            notes_.raiseRefused(err);
        }
        raised_ = false;
        return;
    }
    switched_ = true;
}

EuidGuard::~EuidGuard() { (void)Restore(); }

int EuidGuard::Restore()
{
    if (!switched_) {
        return kResultOk;
    }
    // Cleared before the call, so the destructor neither retries nor reports a refused return
    // again.
    switched_ = false;
    if (::seteuid(savedEuid_) != 0) {
        const int err = errno;
        if (notes_.restoreRefused != nullptr) {
            notes_.restoreRefused(savedEuid_, err);
        }
        return kEuidRestoreFailed;
    }
    return kResultOk;
}

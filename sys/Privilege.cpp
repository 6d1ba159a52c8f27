#include "Privilege.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LogWriter.h"
#include "Result.h"

EuidRaise::EuidRaise() : savedEuid_(::geteuid()), raised_(true), switched_(false)
{
    if (savedEuid_ == 0) {
        return;
    }
    if (::setuid(0) != 0) {
        WriteLog(kLogError, "setuid(0) failed: %s \n", std::strerror(errno));
        raised_ = false;
        return;
    }
    switched_ = true;
}

EuidRaise::~EuidRaise() { (void)Restore(); }

int EuidRaise::Restore()
{
    if (!switched_) {
        return kResultOk;
    }
    switched_ = false;
    if (::seteuid(savedEuid_) != 0) {
        WriteLog(kLogError, "seteuid(%d) failed: %s \n", static_cast<int>(savedEuid_), std::strerror(errno));
        return kEuidRestoreFailed;
    }
    return kResultOk;
}

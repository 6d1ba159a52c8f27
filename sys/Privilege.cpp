/*
 * Supplies the log lines for EuidGuard by handing its constructor one of two constant pairs of
 * functions, picked by the RestoreNote argument.
 */
#include "Privilege.h"

#include <cstring>

#include "LogWriter.h"

namespace {

void LogRaiseRefused(int err) { WriteLog(kLogError, "setuid(0) failed: %s \n", std::strerror(err)); }

void LogRestoreRefused(uid_t savedEuid, int err)
{
    WriteLog(kLogError, "seteuid(%d) failed: %s \n", static_cast<int>(savedEuid), std::strerror(err));
}

constexpr EuidNotes kLoggedNotes{LogRaiseRefused, LogRestoreRefused};
// Only the restore note is null; the raise note stays.
constexpr EuidNotes kRestoreLeftToCaller{LogRaiseRefused, nullptr};

}  // namespace

EuidRaise::EuidRaise(RestoreNote restoreNote)
    : EuidGuard(restoreNote == RestoreNote::Logged ? kLoggedNotes : kRestoreLeftToCaller)
{
}

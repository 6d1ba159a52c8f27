// A log directory of the test process's own under /tmp, which the log writer uses
// for the rest of the process instead of the host's /var/log/vaskor_cache. Every
// test executable compiles ScratchLog.cpp in, which chooses it before main runs.
#ifndef VASKOR_TESTS_FAKES_SCRATCHLOG_H
#define VASKOR_TESTS_FAKES_SCRATCHLOG_H

#include "LogWriter.h"

// The scratch paths, made and chosen on the first call; the directory and the log
// file belong to kLogCaptureUser (LogCapture.h), as the daemon's log directory step
// gives them to the daemon's user. Removed when the process that made it exits.
const LogPaths& UseScratchLog();

#endif

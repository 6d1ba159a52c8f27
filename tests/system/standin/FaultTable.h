// The fault table's rows and what they decide, for the calls it takes over
// (FaultCalls.cpp). Only the daemon has a table; in every other program of the
// namespace (the shell, pvs) nothing is decided and every call goes through.
#ifndef VASKOR_TESTS_SYSTEM_STANDIN_FAULTTABLE_H
#define VASKOR_TESTS_SYSTEM_STANDIN_FAULTTABLE_H

#include <dirent.h>
#include <poll.h>
#include <signal.h>

namespace faults {

// 0 to let the call through; an errno to fail it; -1 for short data (a read or
// write of at most one byte). Calls the table makes itself, and those on the
// stand-in's own files, are never faulted. Nothing here allocates unless a fault is
// injected: every call of the daemon passes through, and a sanitizer's bookkeeping
// of allocation sites would grow with the daemon's paths.
int Decide(const char* call, const char* path);
// The same for a call with a time limit of its own (a disk command's time-out, in
// milliseconds): when a delay row makes it wait that long, timedOut is set and
// nothing else is decided.
int Decide(const char* call, const char* path, long limitMs, bool* timedOut);

// The paths descriptors and directories were opened with ("" when unknown).
void Opened(int fd, const char* path);
void Closed(int fd);
const char* PathOf(int fd);
void Opened(DIR* dir, const char* path);
void Closed(DIR* dir);
const char* PathOf(DIR* dir);

// The pause between passes (the daemon's ppoll, DaemonPause.h), as the table sets
// it; rows appended to the table meanwhile are taken up when it ends. The daemon's
// signal mask goes with every wait, so a stop still ends it.
using PpollCall = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
int Pause(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask, PpollCall ppoll);

}  // namespace faults

#endif

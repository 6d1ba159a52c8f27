// A stop the program asked for from its signal handler, as the waits of the system
// layer see it: a command that does not answer is ended at once rather than at its
// deadline, and no further command is started. The layer cannot reach up to the
// program, so the program's handler sets the request here.
#ifndef VASKOR_SYS_STOPREQUEST_H
#define VASKOR_SYS_STOPREQUEST_H

#include <poll.h>

// The signal whose handler calls RequestStop (0, the default: none). A wait blocks
// it around its test of the request and lets it in only inside ppoll, so that a
// request made between the test and the wait still ends the wait.
void SetStopSignal(int signum);
// Async-signal-safe: only sets a flag.
void RequestStop();
bool StopRequested();
// Forgets a request (for tests).
void ClearStopRequest();

// ppoll on the descriptors for at most timeoutMs (negative: no limit) unless a
// stop is requested: the number of ready descriptors, 0 when the time ran out, or
// -1 with errno ECANCELED when a stop was requested before or during the wait
// (EINTR for another signal, any other errno as ppoll gives it).
int PollUnlessStopped(struct pollfd* fds, nfds_t count, long timeoutMs);

#endif

// Shell commands read as a text stream, as popen/pclose do, but bounded in time.
// LVM blocks for as long as a device it scans is stuck; the daemon has one thread,
// so a command that never ends its output would stop every later pass and leave
// the other disks unprotected. A command runs in a process group of its own; when
// its output has not ended by the deadline, the whole group is killed, the read
// fails with ETIMEDOUT and the close reaps what it can without waiting for good.
// A stop requested by the program (StopRequest.h) ends a running command the same
// way at once, and a command asked for after it is not started at all.
#ifndef VASKOR_SYS_COMMANDSTREAM_H
#define VASKOR_SYS_COMMANDSTREAM_H

#include <cstdio>

// Generous: a healthy pvs answers in well under a second even on a large host.
constexpr int kCommandTimeoutSeconds = 30;

// Starts "/bin/sh -c command" with its standard output on the returned stream.
// Only mode "r" is supported (EINVAL otherwise). Null with errno on failure.
FILE* OpenCommandStream(const char* command, const char* mode);
// Closes the stream and returns the command's wait status, or -1 (errno set) when
// the stream is not a command stream or the command could not be reaped. Streams
// this module did not open are handed to pclose.
int CloseCommandStream(FILE* stream);

// The same with a deadline of timeoutMs milliseconds from the start, for tests.
FILE* OpenCommandStreamWithin(const char* command, const char* mode, int timeoutMs);

// Bounds every command started from now on by one deadline on the monotonic
// clock (MonotonicMs), below its own time-out: a program that promises an answer
// within a time gives each command only what is left of it, and one asked for
// after the deadline is not started (its stream reads as one that had to be
// ended). 0 lifts the bound.
void BoundCommandsBy(long deadlineMs);

// How many commands of this process were ended for overrunning their deadline.
unsigned long CommandsEndedCount();

#endif

// Process entry of the daemon: start-up, the passes over /dev with their device
// turns, the pause, and the orderly stop on SIGTERM.
#ifndef VASKOR_CORE_MAINLOOP_H
#define VASKOR_CORE_MAINLOOP_H

#include <csignal>
#include <string>
#include <vector>

class BcacheDev;
class DiskCheckSchedule;
class OsdInfo;

constexpr unsigned int kPassPauseSeconds = 5;

// Cleared by the SIGTERM handler only; read at each loop test and between device
// turns. A sig_atomic_t is what a handler may safely write.
extern volatile sig_atomic_t g_running;

void OnSigterm(int signum);

// The whole life of the daemon; the result is the process exit value (0, or -1
// which the system reports as 255).
int DaemonMain();

// One device turn: backing disk, OSD check with the privileged flush (or, for a
// disk kept off whose look at its own caching page is due, that look deferred to
// the schedule), switch file and tuning. The flush's commands are given up after
// kTurnCommandTimeoutMs each; a disk that lets one run out, or whose commands timed
// out before, is switched off after the turns instead. kEuidRestoreFailed when the
// process could not return to its own effective user; kResultOk otherwise.
int DeviceTurn(BcacheDev& device, const std::vector<OsdInfo>& osdList, DiskCheckSchedule& checks);

// The work the pass's device turns deferred, one disk after another, as user 0:
// looks (a disk found with its cache on is switched off again) and switch-offs
// with the commands' own time-outs. A disk that does not answer in time goes on
// its back-off. Made after the turns and after readiness is told.
// kEuidRestoreFailed as for a turn.
int RunDueDiskChecks(DiskCheckSchedule& checks);

#endif

// Process entry of the daemon: start-up, the passes over /dev with their device
// turns, the pause, and the orderly stop on SIGTERM.
#ifndef VASKOR_CORE_MAINLOOP_H
#define VASKOR_CORE_MAINLOOP_H

#include <csignal>
#include <string>
#include <vector>

class BcacheDev;
class OsdInfo;
struct dirent;

constexpr const char* kDevDir = "/dev";
constexpr const char* kBcachePrefix = "bcache";
constexpr unsigned int kPassPauseSeconds = 5;

// Cleared by the SIGTERM handler only; read at each loop test and between device
// turns. A sig_atomic_t is what a handler may safely write.
extern volatile sig_atomic_t g_running;

void OnSigterm(int signum);

// True for the /dev entries a pass gives a device turn: block devices whose name
// begins with "bcache" (partition nodes such as bcache0p1 included).
bool IsBcacheEntry(const struct dirent* entry);

// The whole life of the daemon; the result is the process exit value (0, or -1
// which the system reports as 255).
int DaemonMain();

// The first record, in list order, of a BlueStore OSD whose data lies on this bcache
// device and whose database lies elsewhere; null when there is none.
const OsdInfo* FindOsdWithSeparateDb(const std::string& deviceName, const std::vector<OsdInfo>& osdList);

// One device turn: backing disk, OSD check with the privileged flush, switch file
// and tuning. kEuidRestoreFailed when the process could not return to its own
// effective user; kResultOk otherwise.
int DeviceTurn(BcacheDev& device, const std::vector<OsdInfo>& osdList);

#endif

// The operator view for one OSD, for the start of that OSD's service: only the
// bcache devices that carry the OSD's data, decided by the kernel's word on each
// backing disk as the daemon's pass decides (the disks are sent nothing), and
// optionally a bounded wait until the daemon has dealt with them: what holds an
// OSD's start, at boot or activated later, while its disk's cache is still on.
#ifndef VASKOR_STATUS_STATUSOSD_H
#define VASKOR_STATUS_STATUSOSD_H

#include <string>
#include <vector>

#include "Status.h"
#include "StatusInventory.h"

constexpr unsigned int kMaxOsdWaitSeconds = 600;
// How often the view is taken again while waiting: the daemon's pass is five seconds apart.
constexpr long kOsdWaitStepMs = 1000;

// The devices among those of /dev whose OSD is the directory osd (e.g. "ceph-3"),
// with their facts and verdicts. False when /dev cannot be listed.
bool TakeOsdView(const std::string& devDir, StatusInventory& inventory, const std::string& osd,
                 std::vector<DeviceStatus>& devices);

// The view of one OSD printed once on standard output; with waitSeconds, taken
// again every second until no device of the OSD is left to switch off or unknown,
// or until the time is up. The result is the view's exit status.
int StatusOsdMain(StatusForm form, const std::string& version, const std::string& osd, unsigned int waitSeconds);

#endif

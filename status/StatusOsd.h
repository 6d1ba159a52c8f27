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
// The daemon's own unit, asked about before an OSD's start waits for it.
constexpr const char* kDaemonUnit = "vaskor_cache.service";
// How often the view is taken again while waiting: the daemon's pass is five seconds apart.
constexpr long kOsdWaitStepMs = 1000;
// What the look at the LVM tags of an OSD without a block link may take of the
// wait: a healthy listing answers in well under a second, and LVM that is stuck
// must not hold a first start that has nothing to wait for.
constexpr long kTagLookupMs = 2000;

// Sleeps ms milliseconds (a signal may end it early): a wait's step.
void SleepMs(long ms);

// One OSD as the view names it: its directory's name ("ceph-3" under the base
// path, "osd.3" in a cluster directory) and, for a containerised OSD, its
// cluster's fsid (empty: the name alone decides). path is its directory on the
// host, when the name tells it; osdId its id, when the name tells it.
struct OsdTarget {
    std::string directory;
    std::string cluster;
    std::string path;
    std::string osdId;
};

// True when an OSD known by its LVM tags (its id, ceph.cluster_fsid and the name
// the view gives it, "<cluster name>-<id>") is the target: a containerised OSD's
// by its id and cluster fsid, a packaged one's by its directory's name, and
// "osd.<id>" by the id alone.
bool IsTaggedTarget(const std::string& osdId, const std::string& clusterFsid, const std::string& name,
                    const OsdTarget& target);

// The OSD that a service manager unit runs, from the unit's full name: Ceph's
// packaged "ceph-osd@<id>.service" (directory "ceph-<id>") and a containerised
// "ceph-<cluster fsid>@osd.<id>.service". False for every other unit (mon, mgr,
// crash, rgw, mds, ceph-volume@..., ceph-crash.service).
bool OsdOfUnit(const std::string& unit, OsdTarget& target);

// What the service manager said of the daemon's unit ("systemctl show" lines
// ActiveState= and Job=): Running when it runs or is on its way (starting, a
// restart due, a start job queued), NotRunning when it is down with nothing
// queued, Unknown when the answer says neither.
enum class DaemonState { Running, NotRunning, Unknown };
DaemonState DaemonStateOf(const std::string& shown, std::string& activeState);
// Asks the service manager about the daemon's unit (systemctl show), within the
// bound of the commands.
DaemonState AskDaemonState(std::string& activeState);
// True when the OSD's directory (path) has a block link whose device is not there yet.
bool BlockDeviceAwaited(const OsdTarget& osd);

// The devices among those of /dev whose OSD is the target, with their facts and
// verdicts; when the inventory could not be read in full, every device it ties to
// no OSD could be this one's and is taken too (its verdict unknown). False when
// /dev cannot be listed.
bool TakeOsdView(const std::string& devDir, StatusInventory& inventory, const OsdTarget& osd,
                 std::vector<DeviceStatus>& devices);

// The view of one OSD printed once on standard output; with waitSeconds, taken
// again every second until no device of the OSD is left to switch off or unknown,
// or until the time is up. One deadline bounds the whole wait, the LVM listings
// it starts included. The result is the view's exit status.
int StatusOsdMain(StatusForm form, const std::string& version, const std::string& osd, unsigned int waitSeconds);

// The same at the start of a unit (the drop-in runs it for every unit whose name
// begins with "ceph-"): 0 at once for a unit that runs no OSD, for an OSD whose
// directory has no block entry yet (its first start writes the links; the
// daemon's early pass deals with them) and that no LVM tags tell of, and when the
// daemon is not running nor on its way; otherwise the OSD's view with the wait.
// An OSD activated inside a container shows the host an empty directory, or
// none: its tags tie it to its disk, and its start waits for that disk. osd, when not empty, names the
// OSD's directory under the base path (a packaged unit's cluster name).
int UnitStartMain(const std::string& version, const std::string& unit, const std::string& osd,
                  unsigned int waitSeconds);

#endif

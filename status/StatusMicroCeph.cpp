#include "StatusMicroCeph.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "Clock.h"
#include "OsdInfoMap.h"
#include "OsdPaths.h"
#include "Result.h"
#include "Status.h"
#include "StatusFormat.h"
#include "StatusInventory.h"
#include "StatusOsd.h"

namespace {

// MicroCeph's OSDs whose directory has a block entry (lstat follows nothing), by
// the view's names and with their directories: the others are not started with a
// block device to wait for.
bool ListStartedOsds(std::vector<OsdTarget>& osds)
{
    OsdInfoMap inventory(kOsdBasePath, "", "", kOsdMicroCephRoot);
    std::vector<std::string> names;
    if (inventory.ListOsdDirNames(names) != kResultOk) {
        return false;
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (!IsMicroCephDirName(name) || ::lstat((inventory.BaseOf(name) + name + kOsdBlockSuffix).c_str(), &st) != 0) {
            continue;
        }
        OsdView view;
        NameOsd(name, "", view);
        osds.push_back(OsdTarget{view.directory, "", inventory.BaseOf(name) + name, ""});
    }
    std::sort(osds.begin(), osds.end(),
              [](const OsdTarget& a, const OsdTarget& b) { return NaturalLess(a.directory, b.directory); });
    return true;
}

}  // namespace

bool IsMicroCephOsdUnit(const std::string& unit) { return unit == kMicroCephOsdUnit; }

int MicroCephUnitStartMain(const std::string& version, unsigned int waitSeconds)
{
    const long deadline = MonotonicMs() + static_cast<long>(std::min(waitSeconds, kMaxOsdWaitSeconds)) * 1000L;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "vaskor_cache: --status needs root: it reads the disks' caching pages\n");
        return kStatusCannotView;
    }
    std::vector<OsdTarget> osds;
    if (!ListStartedOsds(osds)) {
        std::fprintf(stderr, "vaskor_cache: %s: cannot list %s, not waiting\n", kMicroCephOsdUnit, kOsdMicroCephRoot);
        return kStatusCannotView;
    }
    if (osds.empty()) {
        std::fprintf(stderr, "vaskor_cache: %s: no OSD with a block link under %s, not waiting\n", kMicroCephOsdUnit,
                     kOsdMicroCephRoot);
        return 0;
    }
    if (waitSeconds != 0) {
        std::string state;
        const DaemonState daemon = AskDaemonState(state);
        if (daemon == DaemonState::NotRunning) {
            std::fprintf(stderr, "vaskor_cache: %s: %s is %s, not waiting\n", kMicroCephOsdUnit, kDaemonUnit,
                         PrintableName(state).c_str());
            return 0;
        }
    }
    int worst = 0;
    for (const OsdTarget& osd : osds) {
        // At boot the OSD's device may not be registered yet: one stat a second
        // until it is, as the wait of one OSD's own unit does.
        while (waitSeconds != 0 && BlockDeviceAwaited(osd) && MonotonicMs() < deadline) {
            SleepMs(std::min(kOsdWaitStepMs, deadline - MonotonicMs()));
        }
        // What is left of the one deadline, to the nearest second (the wait of one
        // OSD counts whole seconds); an OSD met once it is over is let go.
        const long left = (deadline - MonotonicMs() + 500L) / 1000L;
        if (waitSeconds != 0 && left <= 0) {
            std::fprintf(stderr, "vaskor_cache: %s: no time left, not waiting for %s\n", kMicroCephOsdUnit,
                         PrintableName(osd.directory).c_str());
            worst = std::max(worst, kStatusLeftToDo);
            continue;
        }
        const int result = StatusOsdMain(StatusForm::Table, version, osd.directory,
                                         waitSeconds == 0 ? 0U : static_cast<unsigned int>(left));
        worst = std::max(worst, result);
    }
    return worst;
}

#include "MainLoop.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "BcacheDev.h"
#include "ChangeWatch.h"
#include "Clock.h"
#include "DeviceRule.h"
#include "DiskCheck.h"
#include "Guards.h"
#include "LogWriter.h"
#include "Notify.h"
#include "OsdInfoMap.h"
#include "Pause.h"
#include "Privilege.h"
#include "Result.h"
#include "ScsiDefs.h"
#include "StopRequest.h"
#include "SwitchFile.h"

volatile sig_atomic_t g_running = 1;

namespace {

int Flush(BcacheDev& device, const std::string& deviceName)
{
    const int result = device.FlushBcache();
    // A disk that did not answer in time is reported once for its run of time-outs.
    if (result != kResultOk && (result == kEuidRestoreFailed || !device.CommandTimedOut())) {
        WriteLog(kLogError, "FlushBcache error:%s return:%d\n", deviceName.c_str(), result);
    }
    return result;
}

bool TimedOut(const BcacheDev& device, int result)
{
    return result != kResultOk && result != kEuidRestoreFailed && device.CommandTimedOut();
}

// A switch-off after the device turns, with the commands' own time-outs. A disk that
// lets one run out is tried again after its back-off; one warning for the run.
int SwitchOffOrBackOff(const DueDiskCheck& check, DiskCheckSchedule& checks)
{
    BcacheDev device(check.device);
    const int result = Flush(device, check.device);
    if (TimedOut(device, result)) {
        if (checks.TimedOut(check.disk, MonotonicSeconds())) {
            WriteLog(kLogWarning,
                     "write cache of %s not switched off: no answer within %u ms, tried again in %lld s and less "
                     "often while it does not answer\n",
                     check.disk.c_str(), kSgDefaultTimeoutMs,
                     static_cast<long long>(DiskCheckSchedule::BackoffSeconds(1)));
        }
        return kResultOk;
    }
    if (checks.Answered(check.disk)) {
        WriteLog(kLogInfo, "switch-off of %s answered again\n", check.disk.c_str());
    }
    checks.SwitchedOff(check.disk, MonotonicSeconds());
    return result;
}

// A disk the kernel reports as write-through, asked for its own caching page; one
// found with its cache on is switched off again as in any pass, with its rescan.
int CheckKeptOff(const DueDiskCheck& check, DiskCheckSchedule& checks)
{
    DiskCheckProbe probe(check.device);
    bool enabled = false;
    const int read = probe.ReadDiskWriteCache(check.disk, enabled);
    if (probe.TimedOut()) {
        if (checks.TimedOut(check.disk, MonotonicSeconds())) {
            WriteLog(kLogWarning,
                     "caching page of %s not read within %u ms, asked again in %lld s and less often while it does "
                     "not answer\n",
                     check.disk.c_str(), kDiskCheckCommandTimeoutMs,
                     static_cast<long long>(DiskCheckSchedule::BackoffSeconds(1)));
        }
        return kResultOk;
    }
    if (checks.Answered(check.disk)) {
        WriteLog(kLogInfo, "caching page of %s read again\n", check.disk.c_str());
    }
    if (read != kResultOk || !enabled) {
        return kResultOk;
    }
    WriteLog(kLogWarning, "write cache of %s found on, kernel reports write through\n", check.disk.c_str());
    return SwitchOffOrBackOff(check, checks);
}

// Runs one step of a turn with effective user 0.
template <class Step>
int AsRoot(Step step)
{
    EuidRaise root;
    if (!root.Raised()) {
        return kResultFailed;
    }
    int result = step();
    if (root.Restore() == kEuidRestoreFailed) {
        result = kEuidRestoreFailed;
    }
    return result;
}

// A burst of changes (an activation writes several entries back to back) makes one
// early pass: it comes once no change has been seen for a moment, or after the
// longest wait for the burst to end.
constexpr long kChangeQuietMs = 30;
// The pause while a new volume lacks an OSD's tags: their last step comes with no
// change the host can see when ceph-volume runs in a container.
constexpr long kVolumeTagLookMs = 1000;
constexpr long kChangeSettleMaxMs = 500;

// Waits until untilMs, reading what the watch tells meanwhile: Ready when a change
// that can concern the inventory came (at once, unless drain), else how it ended.
PauseEnd WaitForChange(ChangeWatch& watch, long untilMs, bool drain, bool& changed)
{
    for (;;) {
        std::vector<struct pollfd> fds;
        watch.AddTo(fds);
        const PauseEnd end = PauseBetweenPasses(fds, untilMs - MonotonicMs());
        if (end != PauseEnd::Ready) {
            return end;
        }
        // Events that say nothing of OSDs or bcache devices go on waiting.
        if (watch.Consume(fds)) {
            changed = true;
            if (!drain) {
                return PauseEnd::Ready;
            }
        }
    }
}

// The pause between passes; a change that can concern the inventory ends it early,
// once the burst it belongs to has settled and as the budget of early passes
// allows. True when a change came (the watches are then looked over again).
bool PauseForChanges(ChangeWatch& watch, EarlyPassBudget& budget, long pauseMs)
{
    const long deadline = MonotonicMs() + pauseMs;
    bool changed = false;
    if (WaitForChange(watch, deadline, false, changed) != PauseEnd::Ready) {
        return false;
    }
    const long settleEnd = std::min(deadline, MonotonicMs() + kChangeSettleMaxMs);
    for (bool more = true; more;) {
        more = false;
        const long quietEnd = std::min(settleEnd, MonotonicMs() + kChangeQuietMs);
        if (WaitForChange(watch, quietEnd, false, more) == PauseEnd::Stopped) {
            return true;  // the loop test sees the stop
        }
    }
    // A storm of changes waits for the budget, until the regular pass at most.
    const long waitEnd = std::min(deadline, MonotonicMs() + budget.WaitMs(MonotonicMs()));
    if (WaitForChange(watch, waitEnd, true, changed) == PauseEnd::Stopped) {
        return true;
    }
    if (MonotonicMs() < deadline) {
        budget.Spend(MonotonicMs());
    }
    return true;
}

// What is watched follows the OSD directories as they come and go. The listing
// and the watches need the directories' read access, so they run as user 0.
int RefreshWatches(ChangeWatch& watch)
{
    return AsRoot([&] {
        watch.WatchNodes(kDevDir, kBcachePrefix);
        for (const OsdRootLayout& root : OsdRootLayouts()) {
            watch.WatchRoot(root);
        }
        // Rook's and MicroCeph's roots may appear later: their parents are watched
        // for them (MicroCeph's once the snap is there).
        watch.WatchNodes(kOsdRookParent, kOsdRookRootName);
        watch.WatchNodes(kOsdMicroCephParent, kOsdMicroCephRootName);
        // An OSD known by its tags alone changes nothing else the daemon watches.
        watch.WatchLvm(kLvmBackupDir);
        watch.WatchLvm(kDevMapperDir);
        return kResultOk;
    });
}

// One scan of /dev. Returns kResultFailed when /dev cannot be opened; sets keepGoing
// to 0 when a turn reported kEuidRestoreFailed.
int ScanDevices(const OsdInfoMap& inventory, DiskCheckSchedule& checks, int& keepGoing)
{
    RawDir dev(::opendir(kDevDir));
    if (dev.Get() == nullptr) {
        WriteLog(kLogError, "opendir [/dev] error:%d %s\n", errno, std::strerror(errno));
        return kResultFailed;
    }
    while (const struct dirent* entry = ::readdir(dev.Get())) {
        if (!IsBcacheEntry(entry)) {
            continue;
        }
        if (g_running == 0) {
            break;  // a stop ends the pass between two device turns
        }
        BcacheDev device(entry->d_name);
        if (DeviceTurn(device, inventory.GetOsdList(), checks) == kEuidRestoreFailed) {
            keepGoing = 0;
            break;
        }
    }
    return kResultOk;
}

}  // namespace

int RunDueDiskChecks(DiskCheckSchedule& checks)
{
    for (const DueDiskCheck& check : checks.TakeDeferred()) {
        if (g_running == 0) {
            break;  // a stop ends the looks between two disks too
        }
        const bool look = check.work == DeferredWork::Look;
        if (AsRoot([&] { return look ? CheckKeptOff(check, checks) : SwitchOffOrBackOff(check, checks); }) ==
            kEuidRestoreFailed) {
            return kEuidRestoreFailed;
        }
    }
    return kResultOk;
}

void OnSigterm(int /*signum*/)
{
    g_running = 0;
    RequestStop();
}

int DeviceTurn(BcacheDev& device, const std::vector<OsdInfo>& osdList, DiskCheckSchedule& checks)
{
    const std::string deviceName = device.Name();
    std::string disk;
    int step = kResultOk;
    if (device.GetBackendDev(disk) != kResultOk) {
        WriteLog(kLogWarning, "GetBackendDev error:%s\n", deviceName.c_str());
        step = kResultFailed;
    } else if (!osdList.empty()) {
        const WriteCacheMode kernelView = BcacheDev::ReadQueueWriteCache(disk);
        const int64_t now = MonotonicSeconds();
        if (NeedsWriteCacheOff(deviceName, kernelView, osdList) && checks.BackingOff(disk)) {
            // Its commands timed out: tried again once its back-off is over, after
            // the turns, so that it holds back no other disk and no readiness.
            if (checks.Due(disk, now)) {
                checks.Defer(deviceName, disk, DeferredWork::SwitchOff);
            }
        } else if (NeedsWriteCacheOff(deviceName, kernelView, osdList)) {
            device.LimitCommandTimeout(kTurnCommandTimeoutMs);
            step = AsRoot([&] { return Flush(device, deviceName); });
            device.LimitCommandTimeout(0);
            if (TimedOut(device, step)) {
                WriteLog(kLogInfo, "switch-off of %s made again after the device turns: no answer within %u ms\n",
                         disk.c_str(), kTurnCommandTimeoutMs);
                checks.Defer(deviceName, disk, DeferredWork::SwitchOff);
                step = kResultOk;
            } else {
                checks.SwitchedOff(disk, now);
            }
        } else if (IsKeptOff(deviceName, kernelView, osdList) && checks.Due(disk, now)) {
            // Asked once every device has had its turn: a disk that does not answer
            // holds back no switch-off and no readiness.
            checks.Defer(deviceName, disk);
        }
    }
    if (step == kEuidRestoreFailed) {
        return kEuidRestoreFailed;
    }
    if (ReadSwitchFile() && device.TuneBcache() == kEuidRestoreFailed) {
        WriteLog(kLogError, "seteuid failed\n");
        return kEuidRestoreFailed;
    }
    return kResultOk;
}

int DaemonMain()
{
    // Taken first: a stop that comes while the log is still being opened is
    // honoured like any other, never a death by the signal.
    SetStopSignal(SIGTERM);
    (void)std::signal(SIGTERM, OnSigterm);
    // Under systemd its warnings and errors reach the journal too, at their priority.
    SetJournalCopy(StandardErrorIsJournalStream());
    int result = PrepareLogDir();
    if (result != kResultOk) {
        return kResultFailed;
    }
    WriteLog(kLogInfo, "vaskor cache start\n");

    auto inventory = std::make_unique<OsdInfoMap>(kOsdBasePath, kOsdClusterRoot, kOsdRookRoot, kOsdMicroCephRoot);
    DiskCheckSchedule checks;
    ChangeWatch watch;
    EarlyPassBudget budget;
    bool refreshWatches = watch.Start();
    int keepGoing = 1;
    while (g_running != 0 && keepGoing != 0) {
        // Watched before they are read: a change made after the read is told.
        if (refreshWatches && RefreshWatches(watch) == kEuidRestoreFailed) {
            break;
        }
        // A root absent so far is looked for after a told change, or in every pass
        // when no change can be told.
        if (refreshWatches || !watch.Active()) {
            inventory->LookAgainForRoots();
        }
        if (watch.TakeLvmChange()) {
            inventory->ListVolumesAgain();
        }
        if (inventory->RefreshOsdInfoMap() == kEuidRestoreFailed) {
            break;
        }
        checks.BeginPass();
        if (ScanDevices(*inventory, checks, keepGoing) != kResultOk) {
            return kResultFailed;
        }
        checks.EndPass();
        if (keepGoing != 0 && g_running != 0) {
            NotifyReadyOnce();
        }
        if (keepGoing != 0 && RunDueDiskChecks(checks) == kEuidRestoreFailed) {
            keepGoing = 0;
        }
        // A stop before or during the pause ends it at once: none begins after SIGTERM.
        // The watches are looked over again only after a change: a steady pass
        // costs nothing for them.
        // A volume still being tagged is listed again within a second.
        const bool tagging = inventory->AwaitsVolumeTags();
        refreshWatches = PauseForChanges(watch, budget, tagging ? kVolumeTagLookMs : kPassPauseSeconds * 1000L);
        if (tagging) {
            inventory->ListVolumesAgain();
        }
    }
    WriteLog(kLogInfo, "vaskor cache stop\n");
    return result;
}

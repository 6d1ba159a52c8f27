#include "MainLoop.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "BcacheDev.h"
#include "DeviceRule.h"
#include "DiskCheck.h"
#include "Guards.h"
#include "LogWriter.h"
#include "OsdInfoMap.h"
#include "Privilege.h"
#include "Result.h"
#include "SwitchFile.h"

volatile sig_atomic_t g_running = 1;

namespace {

int Flush(BcacheDev& device, const std::string& deviceName)
{
    const int result = device.FlushBcache();
    if (result != kResultOk) {
        WriteLog(kLogError, "FlushBcache error:%s return:%d\n", deviceName.c_str(), result);
    }
    return result;
}

// A disk the kernel reports as write-through, asked for its own caching page; one
// found with its cache on is switched off again as in any pass, with its rescan.
int CheckKeptOff(BcacheDev& device, const std::string& deviceName, const std::string& disk)
{
    bool enabled = false;
    if (device.ReadDiskWriteCache(disk, enabled) != kResultOk || !enabled) {
        return kResultOk;
    }
    WriteLog(kLogWarning, "write cache of %s found on, kernel reports write through\n", disk.c_str());
    return Flush(device, deviceName);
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
        BcacheDev device(entry->d_name);
        if (DeviceTurn(device, inventory.GetOsdList(), checks) == kEuidRestoreFailed) {
            keepGoing = 0;
            break;
        }
    }
    return kResultOk;
}

}  // namespace

void OnSigterm(int /*signum*/) { g_running = 0; }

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
        if (NeedsWriteCacheOff(deviceName, kernelView, osdList)) {
            step = AsRoot([&] { return Flush(device, deviceName); });
            checks.SwitchedOff(disk, MonotonicSeconds());
        } else if (IsKeptOff(deviceName, kernelView, osdList) && checks.Due(disk, MonotonicSeconds())) {
            step = AsRoot([&] { return CheckKeptOff(device, deviceName, disk); });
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
    int result = PrepareLogDir();
    if (result != kResultOk) {
        return kResultFailed;
    }
    WriteLog(kLogInfo, "vaskor cache start\n");
    (void)std::signal(SIGTERM, OnSigterm);

    auto inventory = std::make_unique<OsdInfoMap>(kOsdBasePath, kOsdClusterRoot);
    DiskCheckSchedule checks;
    int keepGoing = 1;
    while (g_running != 0 && keepGoing != 0) {
        if (inventory->RefreshOsdInfoMap() == kEuidRestoreFailed) {
            break;
        }
        checks.BeginPass();
        if (ScanDevices(*inventory, checks, keepGoing) != kResultOk) {
            return kResultFailed;
        }
        checks.EndPass();
        // A signal cuts the sleep short and the rest of the pause is dropped.
        (void)::sleep(kPassPauseSeconds);
    }
    WriteLog(kLogInfo, "vaskor cache stop\n");
    return result;
}

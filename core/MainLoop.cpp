#include "MainLoop.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "BcacheDev.h"
#include "Guards.h"
#include "LogWriter.h"
#include "Notify.h"
#include "OsdInfoMap.h"
#include "Pause.h"
#include "Privilege.h"
#include "Result.h"
#include "StopRequest.h"
#include "SwitchFile.h"

volatile sig_atomic_t g_running = 1;

namespace {

// True when the disk's write cache has to go off for this bcache device: the kernel
// does not report it as write-through and a BlueStore OSD keeps its data here and
// its database elsewhere.
bool NeedsWriteCacheOff(const std::string& deviceName, const std::string& disk, const std::vector<OsdInfo>& osdList)
{
    return BcacheDev::ReadQueueWriteCache(disk) != WriteThrough && FindOsdWithSeparateDb(deviceName, osdList) != nullptr;
}

int PrivilegedFlush(BcacheDev& device, const std::string& deviceName)
{
    EuidRaise root;
    if (!root.Raised()) {
        return kResultFailed;
    }
    int result = device.FlushBcache();
    if (result != kResultOk) {
        WriteLog(kLogError, "FlushBcache error:%s return:%d\n", deviceName.c_str(), result);
    }
    if (root.Restore() == kEuidRestoreFailed) {
        result = kEuidRestoreFailed;
    }
    return result;
}

// One scan of /dev. Returns kResultFailed when /dev cannot be opened; sets keepGoing
// to 0 when a turn reported kEuidRestoreFailed.
int ScanDevices(const OsdInfoMap& inventory, int& keepGoing)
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
        if (DeviceTurn(device, inventory.GetOsdList()) == kEuidRestoreFailed) {
            keepGoing = 0;
            break;
        }
    }
    return kResultOk;
}

}  // namespace

void OnSigterm(int /*signum*/)
{
    g_running = 0;
    RequestStop();
}

bool IsBcacheEntry(const struct dirent* entry)
{
    // The entry type is taken as the file system reports it; DT_UNKNOWN is not looked up.
    return entry->d_type == DT_BLK && std::strncmp(entry->d_name, kBcachePrefix, std::strlen(kBcachePrefix)) == 0;
}

const OsdInfo* FindOsdWithSeparateDb(const std::string& deviceName, const std::vector<OsdInfo>& osdList)
{
    for (const OsdInfo& osd : osdList) {
        // Different link texts are taken to mean the database has a device of its own.
        if (osd.block == deviceName && osd.engineType == kEngineBlueStore && osd.blockLink != osd.dbLink) {
            return &osd;
        }
    }
    return nullptr;
}

int DeviceTurn(BcacheDev& device, const std::vector<OsdInfo>& osdList)
{
    const std::string deviceName = device.Name();
    std::string disk;
    int step = kResultOk;
    if (device.GetBackendDev(disk) != kResultOk) {
        WriteLog(kLogWarning, "GetBackendDev error:%s\n", deviceName.c_str());
        step = kResultFailed;
    } else if (!osdList.empty() && NeedsWriteCacheOff(deviceName, disk, osdList)) {
        step = PrivilegedFlush(device, deviceName);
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
    SetStopSignal(SIGTERM);
    (void)std::signal(SIGTERM, OnSigterm);

    auto inventory = std::make_unique<OsdInfoMap>(kOsdBasePath);
    int keepGoing = 1;
    while (g_running != 0 && keepGoing != 0) {
        if (inventory->RefreshOsdInfoMap() == kEuidRestoreFailed) {
            break;
        }
        if (ScanDevices(*inventory, keepGoing) != kResultOk) {
            return kResultFailed;
        }
        if (keepGoing != 0 && g_running != 0) {
            NotifyReadyOnce();
        }
        // A stop before or during the pause ends it at once: none begins after SIGTERM.
        std::vector<struct pollfd> watched;
        (void)PauseBetweenPasses(watched, kPassPauseSeconds * 1000L);
    }
    WriteLog(kLogInfo, "vaskor cache stop\n");
    return result;
}

// Write-cache switch-off of the backing disk: switch the disk's volatile cache off,
// have the kernel take note of the new caching mode, and flush what the disk holds.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "BcacheDev.h"
#include "Guards.h"
#include "LogWriter.h"
#include "Result.h"
#include "ScsiDefs.h"
#include "securec.h"

namespace {

constexpr int kDiskOpenFlags = O_RDONLY | O_NONBLOCK;
constexpr int kDiskOpenMode = 0600;
constexpr int kWriteCacheOff = 0;

}  // namespace

int BcacheDev::FlushBcache() { return FlushBcacheAt(kSysBlockRoot); }

int BcacheDev::OpenBackingDisk(const std::string& disk)
{
    char devPath[kPathBufSize];
    char resolved[kPathBufSize];
    (void)memset_s(devPath, sizeof(devPath), 0, sizeof(devPath));
    (void)memset_s(resolved, sizeof(resolved), 0, sizeof(resolved));
    if (snprintf_s(devPath, kPathBufSize, kPathMaxChars, kDevNodePattern, disk.c_str()) < 0) {
        WriteLog(kLogError, "snprintf_s /dev/%s error\n", disk.c_str());
        return kResultFailed;
    }
    if (RealPath(devPath, resolved) == nullptr) {
        const int err = errno;
        WriteLog(kLogError, "realpath %s error:%d %s\n", devPath, err, std::strerror(err));
        return kResultFailed;
    }
    if (Access(resolved, F_OK) != 0) {
        const int err = errno;
        WriteLog(kLogError, "access %s error:%d %s\n", resolved, err, std::strerror(err));
        return kResultFailed;
    }
    const int fd = Open(resolved, kDiskOpenFlags, kDiskOpenMode);
    if (fd < 0) {
        const int err = errno;
        WriteLog(kLogError, "open %s error:%d %s\n", resolved, err, std::strerror(err));
        return kResultFailed;
    }
    return fd;
}

int BcacheDev::ReadDiskWriteCache(const std::string& disk, bool& enabled)
{
    FdGuard fd(*this, OpenBackingDisk(disk));
    int wce = 0;
    if (fd.Get() < 0 || GetWriteCache(fd.Get(), kPageControlCurrent, &wce) != kScsiOk) {
        return kResultFailed;
    }
    enabled = wce != 0;
    return kResultOk;
}

int BcacheDev::FlushBcacheAt(const char* sysBlockRoot)
{
    std::string disk;
    if (GetBackendDev(disk) != kResultOk) {
        return kResultFailed;
    }
    // No privilege change here: the main loop holds user 0 for the whole call.
    FdGuard fd(*this, OpenBackingDisk(disk));
    if (fd.Get() < 0) {
        return kResultFailed;
    }

    const int switched = SetWriteCache(fd.Get(), kWriteCacheOff);
    if (switched == kScsiAlreadySet) {
        // The disk is already off; the kernel may still carry the old mode from
        // before an earlier switch-off, and only a rescan brings it up to date.
        if (ReadQueueWriteCacheAt(sysBlockRoot, disk) == WriteBack) {
            return RescanDevAt(sysBlockRoot, disk);
        }
        return kResultOk;
    }
    if (switched == kScsiFailed) {
        // A disk that did not answer in time is the caller's to report: it keeps one
        // warning for a whole run of time-outs (CommandTimedOut tells it).
        if (!CommandTimedOut()) {
            WriteLog(kLogError, "change config of %s failed\n", disk.c_str());
        }
        return kScsiFailed;
    }
    WriteLog(kLogInfo, "change config of %s succeed\n", disk.c_str());
    // The rescan runs while the disk is still open; the flush follows it.
    const int result = RescanDevAt(sysBlockRoot, disk);
    const int synced = SyncCache(fd.Get());
    WriteLog(kLogInfo, "sync device %s return %d\n", disk.c_str(), synced);
    return result;
}

#include "BcacheDev.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "LogWriter.h"
#include "Privilege.h"
#include "Result.h"
#include "SafeFile.h"
#include "securec.h"

namespace {

// The kernel's write_cache attribute reads "write back\n" or "write through\n";
// anything up to this size is enough to tell the two apart.
constexpr int kWriteCacheDataSize = 256;
constexpr char kWriteBackText[] = "write back";
constexpr char kWriteThroughText[] = "write through";
// Writing "1" (one byte, no newline) to the rescan attribute makes the SCSI layer
// re-read the disk's caching page, so the queue's write_cache follows the disk.
constexpr char kRescanByte = '1';

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

BcacheDev::BcacheDev(const std::string& devName) : name(devName)
{
    // Fields the tuning does not set are sent to the driver as they are here.
    (void)memset_s(&stats, sizeof(stats), 0, sizeof(stats));
    (void)memset_s(&tuning, sizeof(tuning), 0, sizeof(tuning));
}

int BcacheDev::GetBackendDev(std::string& disk)
{
    char sysPath[kPathBufSize];
    char resolved[kPathBufSize];
    (void)memset_s(sysPath, sizeof(sysPath), 0, sizeof(sysPath));
    (void)memset_s(resolved, sizeof(resolved), 0, sizeof(resolved));

    if (snprintf_s(sysPath, kPathBufSize, kPathMaxChars, kBcacheLinkPattern, name.c_str()) < 0) {
        WriteLog(kLogError, "snprintf_s /sys/block/%s/bcache error\n", name.c_str());
        return kResultFailed;
    }
    if (RealPath(sysPath, resolved) == nullptr) {
        const int err = errno;
        WriteLog(kLogError, "realpath %s error:%d %s\n", sysPath, err, std::strerror(err));
        return kResultFailed;
    }
    if (Access(resolved, F_OK) != 0) {
        const int err = errno;
        WriteLog(kLogError, "access %s error:%d %s\n", resolved, err, std::strerror(err));
        return kResultFailed;
    }

    // The link leads to <disk sysfs dir>/bcache: the backing disk is the component
    // before the last one.
    const std::string_view path(resolved);
    const size_t last = path.rfind('/');
    if (last == std::string_view::npos || last == 0) {
        return kResultFailed;
    }
    const size_t before = path.rfind('/', last - 1);
    if (before == std::string_view::npos) {
        return kResultFailed;
    }
    disk.assign(path.substr(before + 1, last - before - 1));
    return kResultOk;
}

int BcacheDev::CheckRealPath(const char* path, char* resolved, unsigned int size)
{
    if (RealPath(path, resolved) == nullptr) {
        const int err = errno;
        WriteLog(kLogError, "realpath %s %d error:%d %s\n", path, static_cast<int>(size), err, std::strerror(err));
        return kResultFailed;
    }
    if (Access(resolved, F_OK) != 0) {
        const int err = errno;
        WriteLog(kLogError, "access %s error:%d %s\n", resolved, err, std::strerror(err));
        return kResultFailed;
    }
    return kResultOk;
}

WriteCacheMode BcacheDev::ReadQueueWriteCache(const std::string& disk)
{
    return ReadQueueWriteCacheAt(kSysBlockRoot, disk);
}

WriteCacheMode BcacheDev::ReadQueueWriteCacheAt(const char* sysBlockRoot, const std::string& disk)
{
    char path[kPathBufSize];
    char data[kWriteCacheDataSize];
    (void)memset_s(path, sizeof(path), 0, sizeof(path));
    (void)memset_s(data, sizeof(data), 0, sizeof(data));

    if (snprintf_s(path, kPathBufSize, kPathMaxChars, kQueueWriteCachePattern, sysBlockRoot, disk.c_str()) < 0) {
        WriteLog(kLogError, "snprintf_s /sys/block/%s/queue/write_cache error\n", disk.c_str());
        return Indeterminate;
    }
    if (SafeOperateFile(path, data, kWriteCacheDataSize, 0) != kFileOk) {
        return Indeterminate;
    }
    // A full read leaves no terminator of its own.
    data[kWriteCacheDataSize - 1] = '\0';
    if (StartsWith(data, kWriteBackText)) {
        return WriteBack;
    }
    if (StartsWith(data, kWriteThroughText)) {
        return WriteThrough;
    }
    return Indeterminate;
}

int BcacheDev::RescanDev(const std::string& disk) { return RescanDevAt(kSysBlockRoot, disk); }

int BcacheDev::RescanDevAt(const char* sysBlockRoot, const std::string& disk)
{
    char path[kPathBufSize];
    (void)memset_s(path, sizeof(path), 0, sizeof(path));
    if (snprintf_s(path, kPathBufSize, kPathMaxChars, kDeviceRescanPattern, sysBlockRoot, disk.c_str()) < 0) {
        WriteLog(kLogError, "snprintf_s /sys/block/%s/device/rescan failed\n", disk.c_str());
        return kResultFailed;
    }

    EuidRaise raise;
    if (!raise.Raised()) {
        return kResultFailed;
    }
    char text = kRescanByte;
    const int written = SafeOperateFile(path, &text, static_cast<int>(sizeof(text)), 1);
    if (raise.Restore() != kResultOk) {
        return kEuidRestoreFailed;
    }
    // A refused write is not a failure of the turn: it only shows in this line.
    WriteLog(kLogInfo, "rescan dev %s return %d\n", disk.c_str(), written);
    return kResultOk;
}

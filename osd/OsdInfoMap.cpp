#include "OsdInfoMap.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Guards.h"
#include "LogWriter.h"
#include "Privilege.h"
#include "Result.h"

namespace {

// A step failed after the effective user was raised: return to the saved user,
// and report that failure instead when it happens too.
int FailWhileRaised(EuidRaise& euid)
{
    return euid.Restore() == kResultOk ? kResultFailed : kEuidRestoreFailed;
}

// The listings follow the order in which the system returns directory entries, so
// the same names in another order count as a change.
bool IsNameListChanged(const std::vector<std::string>& remembered, const std::vector<std::string>& fresh)
{
    return remembered != fresh;
}

void StoreNameList(std::vector<std::string>& remembered, const std::vector<std::string>& fresh, const char* format)
{
    remembered = fresh;
    for (const std::string& name : remembered) {
        WriteLog(kLogDebug, format, name.c_str());
    }
}

}  // namespace

bool LinkHasPathComponent(const std::string& link, const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    for (size_t pos = link.find(text); pos != std::string::npos; pos = link.find(text, pos + 1)) {
        const size_t end = pos + text.size();
        const bool startsComponent = pos == 0 || link[pos - 1] == '/';
        const bool endsComponent = end == link.size() || link[end] == '/';
        if (startsComponent && endsComponent) {
            return true;
        }
    }
    return false;
}

OsdInfoMap::OsdInfoMap(const std::string& basePath) : osdBasePath(basePath), cacheType(kCacheTypeBcache)
{
    osdList.reserve(kOsdListReserve);
    bcacheDevList.reserve(kOsdListReserve);
    osdFsidList.reserve(kOsdListReserve);
}

int OsdInfoMap::RefreshOsdInfoMap()
{
    if (osdBasePath.empty() || osdBasePath.back() != '/') {
        return kResultFailed;
    }
    std::vector<std::string> fsids;
    fsids.reserve(kOsdListReserve);
    const int ret = GetOsdFsidList(fsids);
    if (ret != kResultOk) {
        return ret;
    }
    if (IsOsdFsidListChanged(fsids)) {
        SetOsdFsidList(fsids);
    }
    std::vector<std::string> devs;
    devs.reserve(kOsdListReserve);
    if (GetBcacheDevList(devs) != kResultOk) {
        return kResultFailed;
    }
    if (IsBcacheDevListChanged(devs)) {
        SetBcacheDevList(devs);
    }
    if (rebuildPending) {
        return UpdateOsdInfoList();
    }
    DumpOsdList();
    return kResultOk;
}

void OsdInfoMap::DumpOsdList() const
{
    for (const OsdInfo& info : osdList) {
        WriteLog(kLogDebug, "osdinfo:[block]%s  [fsid]%s  [engineType]%d\n", info.block.c_str(), info.fsid.c_str(),
                 info.engineType);
        if (info.engineType == kEngineBlueStore) {
            WriteLog(kLogDebug, "bluestore:[blockLink]%s  [dbLink]%s\n", info.blockLink.c_str(), info.dbLink.c_str());
        }
    }
}

bool OsdInfoMap::IsBasePathAccessible()
{
    if (Access(osdBasePath.c_str(), 0) != 0) {
        const int err = errno;
        WriteLog(kLogError, "access %s error:%d %s\n", osdBasePath.c_str(), err, std::strerror(err));
        return false;
    }
    return true;
}

DIR* OsdInfoMap::OpenBaseDir()
{
    DIR* dir = OpenDir(osdBasePath.c_str());
    if (dir == nullptr) {
        const int err = errno;
        WriteLog(kLogError, "opendir %s error:%d %s\n", osdBasePath.c_str(), err, std::strerror(err));
    }
    return dir;
}

int OsdInfoMap::GetOsdFsidList(std::vector<std::string>& fsids)
{
    // Tested before any privilege change.
    if (!IsBasePathAccessible()) {
        return kResultFailed;
    }
    EuidRaise euid;
    if (!euid.Raised()) {
        return kResultFailed;
    }
    {
        DirGuard dir(*this, OpenBaseDir());
        if (dir.Get() == nullptr) {
            return FailWhileRaised(euid);
        }
        for (struct dirent* entry = ReadDir(dir.Get()); entry != nullptr; entry = ReadDir(dir.Get())) {
            // Symbolic links and entries of unreported type are not looked up further.
            if (entry->d_type != DT_DIR) {
                continue;
            }
            std::string fsid;
            if (GetOsdFsid(osdBasePath, entry->d_name, fsid) == kResultOk) {
                fsids.push_back(fsid);
            }
        }
    }
    return euid.Restore();
}

int OsdInfoMap::GetBcacheDevList(std::vector<std::string>& devs)
{
    if (Access(kOsdDevDir, 0) != 0) {
        const int err = errno;
        WriteLog(kLogError, "access %s error:%d %s\n", kOsdDevDir, err, std::strerror(err));
        return kResultFailed;
    }
    DirGuard dir(*this, OpenDir(kOsdDevDir));
    if (dir.Get() == nullptr) {
        const int err = errno;
        WriteLog(kLogError, "opendir %s error:%d %s\n", kOsdDevDir, err, std::strerror(err));
        return kResultFailed;
    }
    for (struct dirent* entry = ReadDir(dir.Get()); entry != nullptr; entry = ReadDir(dir.Get())) {
        if (entry->d_type != DT_BLK) {
            continue;
        }
        if (FilterCacheDev(entry->d_name) == kResultOk) {
            devs.emplace_back(entry->d_name);
        }
    }
    return kResultOk;
}

int OsdInfoMap::FilterCacheDev(const std::string& name)
{
    if (cacheType == kCacheTypeBcache) {
        return CheckBcacheName(name);
    }
    return kResultFailed;
}

bool OsdInfoMap::IsOsdFsidListChanged(const std::vector<std::string>& fsids) const
{
    return IsNameListChanged(osdFsidList, fsids);
}

bool OsdInfoMap::IsBcacheDevListChanged(const std::vector<std::string>& devs) const
{
    return IsNameListChanged(bcacheDevList, devs);
}

void OsdInfoMap::SetOsdFsidList(const std::vector<std::string>& fsids)
{
    StoreNameList(osdFsidList, fsids, "fsid:%s\n");
    rebuildPending = true;
}

void OsdInfoMap::SetBcacheDevList(const std::vector<std::string>& devs)
{
    StoreNameList(bcacheDevList, devs, "dev:%s\n");
    rebuildPending = true;
}

int OsdInfoMap::UpdateOsdInfoList()
{
    if (!IsBasePathAccessible()) {
        return kResultFailed;
    }
    EuidRaise euid;
    if (!euid.Raised()) {
        return kResultFailed;
    }
    {
        DirGuard dir(*this, OpenBaseDir());
        if (dir.Get() == nullptr) {
            // osdList is left as it was.
            return FailWhileRaised(euid);
        }
        osdList.clear();
        for (struct dirent* entry = ReadDir(dir.Get()); entry != nullptr; entry = ReadDir(dir.Get())) {
            if (entry->d_type != DT_DIR) {
                continue;
            }
            OsdInfo info;
            if (GetOsdType(osdBasePath, entry->d_name, info) == kResultOk) {
                osdList.push_back(info);
            }
        }
    }
    // Still with effective user 0: the pvs commands need it.
    for (const std::string& dev : bcacheDevList) {
        MatchOsdBlockDev(dev);
    }
    rebuildPending = false;
    if (euid.Restore() != kResultOk) {
        return kEuidRestoreFailed;
    }
    WriteLog(kLogInfo, "UpdateOsdInfoList succeed\n");
    return kResultOk;
}

int OsdInfoMap::GetOsdType(const std::string& basePath, const std::string& name, OsdInfo& info)
{
    if (IsUnreadableEntryName(name)) {
        return kResultFailed;
    }
    const std::string path = basePath + name + kOsdTypeSuffix;
    if (Access(path.c_str(), 0) != 0) {
        return kResultFailed;
    }
    std::string typeLine;
    {
        std::ifstream in(path);
        if (!in) {
            return kResultFailed;
        }
        (void)GetLine(in, typeLine);
    }
    info.engineType = EngineTypeOf(typeLine);
    return info.GetOsdDetail(basePath, name);
}

std::string OsdInfoMap::BlockLinkSearchText(const std::string& name)
{
    std::string vgName;
    // An OSD on LVM links to /dev/<vg>/<lv>; one placed directly on the device
    // links to /dev/<name>.
    return GetVgName(name, vgName) == kResultOk ? vgName : name;
}

void OsdInfoMap::MatchOsdBlockDev(const std::string& name)
{
    const std::string searchText = BlockLinkSearchText(name);
    for (OsdInfo& info : osdList) {
        if (info.engineType == kEngineBlueStore && LinkHasPathComponent(info.blockLink, searchText)) {
            info.block = name;
            return;
        }
    }
}

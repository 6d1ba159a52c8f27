#include "OsdInfoMap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "Guards.h"
#include "LogWriter.h"
#include "OsdLink.h"
#include "OsdTags.h"
#include "Privilege.h"
#include "Result.h"

namespace {

// A step failed after the effective user was raised: return to the saved user,
// and report that failure instead when it happens too.
int FailWhileRaised(EuidRaise& euid) { return euid.Restore() == kResultOk ? kResultFailed : kEuidRestoreFailed; }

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

bool IsOlder(int64_t sec, long nsec, const struct timespec& than)
{
    return sec < static_cast<int64_t>(than.tv_sec) || (sec == static_cast<int64_t>(than.tv_sec) && nsec < than.tv_nsec);
}

bool IsRootPath(const std::string& path) { return !path.empty() && path.back() == '/'; }

bool HasRefusedEntry(const RebuildScope& rebuild, const std::string& dirPath)
{
    const std::vector<std::string>& refused = rebuild.Refused();
    return std::any_of(refused.begin(), refused.end(),
                       [&dirPath](const std::string& path) { return path.compare(0, dirPath.size(), dirPath) == 0; });
}

}  // namespace

bool IsSameOsdDirLook(const OsdDirStamp& a, const OsdDirStamp& b)
{
    return a.seen && b.seen && a.name == b.name && a.device == b.device && a.inode == b.inode &&
           a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec;
}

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

OsdInfoMap::OsdInfoMap(const std::string& basePath, const std::string& clusterRoot, const std::string& rookRoot,
                       const std::string& microCephRoot)
    : osdBasePath(basePath),
      clusterRoot(clusterRoot),
      rookRoot(rookRoot),
      microCephRoot(microCephRoot),
      cacheType(kCacheTypeBcache)
{
    // "/var/lib/rook/": its names are made from "/var/lib/" and "rook".
    if (IsRootPath(rookRoot) && rookRoot.size() > 1) {
        const size_t parentEnd = rookRoot.rfind('/', rookRoot.size() - 2);
        if (parentEnd != std::string::npos) {
            rookParent = rookRoot.substr(0, parentEnd + 1);
            rookName = rookRoot.substr(parentEnd + 1, rookRoot.size() - parentEnd - 2);
        }
    }
    // "/var/snap/microceph/common/data/osd/": its names are made from "/var/snap/"
    // and the rest.
    const std::string subpath = kOsdMicroCephSubpath;
    if (microCephRoot.size() > subpath.size() &&
        microCephRoot.compare(microCephRoot.size() - subpath.size(), subpath.size(), subpath) == 0 &&
        microCephRoot[microCephRoot.size() - subpath.size() - 1] == '/') {
        microCephParent = microCephRoot.substr(0, microCephRoot.size() - subpath.size());
    }
    osdList.reserve(kOsdListReserve);
    bcacheDevList.reserve(kOsdListReserve);
    osdFsidList.reserve(kOsdListReserve);
}

int OsdInfoMap::RefreshOsdInfoMap()
{
    if (!IsRootPath(osdBasePath) || (!clusterRoot.empty() && !IsRootPath(clusterRoot)) ||
        (!rookRoot.empty() && rookName != kOsdRookRootName) || (!microCephRoot.empty() && microCephParent.empty())) {
        return kResultFailed;
    }
    const RefusalReportRound reports;
    PlanRootLooks();
    std::vector<std::string> fsids;
    fsids.reserve(kOsdListReserve);
    std::vector<OsdDirStamp> stamps;
    stamps.reserve(kOsdListReserve);
    const int ret = GetOsdFsidList(fsids, &stamps);
    if (ret != kResultOk) {
        return ret;
    }
    if (IsOsdFsidListChanged(fsids)) {
        SetOsdFsidList(fsids);
    }
    // A directory whose fsid stayed may have gained or lost its links or type file.
    if (IsOsdDirStampListChanged(stamps)) {
        rebuildPending = true;
    }
    SetOsdDirStampList(std::move(stamps));
    if (!rebuildPending) {
        const int looked = LookAtAwaitedLinks();
        if (looked != kResultOk) {
            return looked;
        }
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

DIR* OsdInfoMap::OpenBaseDir()
{
    DIR* dir = OpenDir(osdBasePath.c_str());
    if (dir == nullptr) {
        const int err = errno;
        WriteLog(kLogError, "opendir %s error:%d %s\n", osdBasePath.c_str(), err, std::strerror(err));
    }
    return dir;
}

int OsdInfoMap::StatOsdDir(const char* path, struct stat* st) { return ::stat(path, st); }

int OsdInfoMap::StatOsdEntry(const char* path, struct stat* st) { return ::lstat(path, st); }

int OsdInfoMap::ReadOsdDir(const std::string& name, OsdInfo& info) { return GetOsdType(BaseOf(name), name, info); }

int OsdInfoMap::ResolveBlockStack(const std::string& linkPath, BlockStack& stack)
{
    stackProbe.SetOsdDevDir(OsdDevDir());
    return stackProbe.GetBlockStack(linkPath, stack);
}

int OsdInfoMap::GetOsdLinkStack(const std::string& name, const char* suffix, BlockStack& stack)
{
    const int ret = ResolveBlockStack(BaseOf(name) + name + suffix, stack);
    if (ret != kStackResolved) {
        stack = BlockStack();
    }
    return ret;
}

bool OsdInfoMap::ReadOsdStacks(const std::string& name, OsdInfo& info)
{
    // The other results (no such device, a loop, no block device...) are logged by
    // the walk where they are met and leave the stack empty: no tie by the stack.
    const int block = GetOsdLinkStack(name, kOsdBlockSuffix, info.blockStack);
    const int db = GetOsdLinkStack(name, kOsdBlockDbSuffix, info.dbStack);
    return block != kStackReadFailed && db != kStackReadFailed;
}

int OsdInfoMap::ReadListingClock(struct timespec* now) { return clock_gettime(CLOCK_REALTIME_COARSE, now); }

int OsdInfoMap::GetOsdFsidList(std::vector<std::string>& fsids, std::vector<OsdDirStamp>* stamps)
{
    bool baseThere = false;
    // Tested before any privilege change.
    if (!CheckRoots(baseThere)) {
        return kResultFailed;
    }
    EuidRaise euid;
    if (!euid.Raised()) {
        return kResultFailed;
    }
    // Read before the first stat: a time older than this cannot belong to a change
    // still to come.
    struct timespec listedAt {};
    (void)ReadListingClock(&listedAt);
    std::vector<std::string> names;
    names.reserve(kOsdListReserve);
    bool failed = false;
    if (!ListOsdDirs(baseThere, names, failed)) {
        return FailWhileRaised(euid);
    }
    for (const std::string& name : names) {
        std::string fsid;
        if (GetOsdFsid(BaseOf(name), name, fsid) != kResultOk) {
            continue;
        }
        fsids.push_back(fsid);
        if (stamps != nullptr) {
            stamps->push_back(LookAtOsdDir(name, listedAt));
            LookAtOsdEntries(stamps->back(), stamps->size() - 1, listedAt);
        }
    }
    // A listing that broke off is no listing: comparing it would drop directories.
    if (failed) {
        return FailWhileRaised(euid);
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

OsdDirStamp OsdInfoMap::LookAtOsdDir(const std::string& name, const struct timespec& listedAt)
{
    OsdDirStamp stamp;
    stamp.name = name;
    const std::string path = BaseOf(name) + name;
    struct stat st {};
    if (StatOsdDir(path.c_str(), &st) != 0) {
        // Left unseen, the directory counts as changed in every pass until it can be looked at.
        const int err = errno;
        WriteLog(kLogError, "stat %s error:%d %s\n", path.c_str(), err, std::strerror(err));
        return stamp;
    }
    stamp.seen = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    stamp.mtimeNsec = st.st_mtim.tv_nsec;
    stamp.settled = IsOlder(stamp.mtimeSec, stamp.mtimeNsec, listedAt);
    return stamp;
}

void OsdInfoMap::LookAtOsdEntries(OsdDirStamp& stamp, size_t index, const struct timespec& listedAt)
{
    if (index < osdDirStampList.size()) {
        const OsdDirStamp& old = osdDirStampList[index];
        if (old.settled && IsSameOsdDirLook(old, stamp)) {
            stamp.entries = old.entries;
            stamp.entriesSettled = old.entriesSettled;
            return;
        }
    }
    if (!stamp.seen) {
        return;
    }
    const std::string dir = BaseOf(stamp.name) + stamp.name + "/";
    stamp.entries.clear();
    stamp.entriesSettled = true;
    for (const char* entry : kOsdReadEntries) {
        OsdEntryLook look;
        struct stat st {};
        if (StatOsdEntry((dir + entry).c_str(), &st) == 0) {
            look.present = true;
            look.type = st.st_mode & S_IFMT;
            look.inode = st.st_ino;
            look.ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
            look.ctimeNsec = st.st_ctim.tv_nsec;
            stamp.entriesSettled = stamp.entriesSettled && IsOlder(look.ctimeSec, look.ctimeNsec, listedAt);
        } else if (!IsAbsentError(errno)) {
            // Not known: the entries count as changed until they can be looked at.
            stamp.entries.clear();
            stamp.entriesSettled = false;
            return;
        }
        stamp.entries.push_back(look);
    }
}

bool OsdInfoMap::IsOsdDirStampListChanged(const std::vector<OsdDirStamp>& stamps) const
{
    if (stamps.size() != osdDirStampList.size()) {
        return true;
    }
    for (size_t i = 0; i < stamps.size(); ++i) {
        const OsdDirStamp& old = osdDirStampList[i];
        if (old.settled && IsSameOsdDirLook(old, stamps[i])) {
            continue;
        }
        // The directory itself as it was, and only other entries changed in it.
        const bool sameDir = old.seen && stamps[i].seen && old.name == stamps[i].name &&
                             old.device == stamps[i].device && old.inode == stamps[i].inode;
        if (!sameDir || !old.entriesSettled || old.entries.empty() || old.entries != stamps[i].entries) {
            return true;
        }
    }
    return false;
}

void OsdInfoMap::SetOsdDirStampList(std::vector<OsdDirStamp> stamps)
{
    // A later look that finds the same time comes after the tick of the last
    // change, and the rebuild that it asks for reads what that change did.
    for (size_t i = 0; i < stamps.size() && i < osdDirStampList.size(); ++i) {
        if (IsSameOsdDirLook(osdDirStampList[i], stamps[i])) {
            stamps[i].settled = true;
        }
        if (!stamps[i].entries.empty() && stamps[i].entries == osdDirStampList[i].entries &&
            osdDirStampList[i].name == stamps[i].name) {
            stamps[i].entriesSettled = true;
        }
    }
    osdDirStampList = std::move(stamps);
}

int OsdInfoMap::LookAtAwaitedLinks()
{
    if (awaitedLinks.empty()) {
        return kResultOk;
    }
    EuidRaise euid;
    if (!euid.Raised()) {
        return kResultFailed;
    }
    DevLinkResolver resolver(OsdDevDir());
    for (const std::string& text : awaitedLinks) {
        OsdLinkTarget target;
        const int found = resolver.FollowText(text, target);
        if (found == kOsdLinkDevice || found == kOsdLinkNotDevice) {
            rebuildPending = true;
            break;
        }
    }
    return euid.Restore();
}

int OsdInfoMap::UpdateOsdInfoList()
{
    RebuildScope rebuild;
    bool listingBroken = false;
    bool stacksRead = true;
    bool baseThere = false;
    if (!CheckRoots(baseThere)) {
        return kResultFailed;
    }
    EuidRaise euid;
    if (!euid.Raised()) {
        return kResultFailed;
    }
    // Every OSD's links are followed beneath one descriptor of /dev.
    const DevLinkSession links(OsdDevDir());
    std::vector<std::string> names;
    names.reserve(kOsdListReserve);
    if (!ListOsdDirs(baseThere, names, listingBroken)) {
        // osdList is left as it was.
        return FailWhileRaised(euid);
    }
    osdList.clear();
    unreadOsdDirs = mountedOsdDirs;
    linkedFsids.clear();
    for (const std::string& name : names) {
        OsdInfo info;
        if (ReadOsdDir(name, info) != kResultOk) {
            if (HasRefusedEntry(rebuild, BaseOf(name) + name + "/")) {
                unreadOsdDirs.push_back(name);
            }
            NoteLinkedDir(name);
            continue;
        }
        info.dirName = name;
        // Rook's directory names do not hold the OSD's id (a claim's "ceph-<id>" is
        // Rook's choice, whoami the OSD's own word).
        if (IsRookDirName(name)) {
            info.osdId = ReadOsdId(name);
        }
        // Only BlueStore data is ever tied to a device.
        if (info.engineType == kEngineBlueStore && !ReadOsdStacks(name, info)) {
            stacksRead = false;
        }
        osdList.push_back(std::move(info));
    }
    // Still with effective user 0: pvs needs it. One listing answers every device;
    // the records read so far are tied and used even when the rebuild is incomplete.
    lvmListing = PvListing();
    if (!bcacheDevList.empty()) {
        if (ListPhysicalVolumes(lvmListing) == kResultOk) {
            NoteUntaggedVolumes();
        }
        // An OSD activated where the daemon cannot see its directory is known by its tags.
        if (!AddTaggedRecords()) {
            stacksRead = false;
        }
    }
    for (const std::string& dev : bcacheDevList) {
        MatchOsdBlockDev(dev);
    }
    awaitedLinks = rebuild.Awaited();
    // A passing failure left a directory unread or an OSD untied; nothing in the
    // listings would ask for the rebuild again, so it stays owed.
    const bool complete = !listingBroken && stacksRead && rebuild.Complete();
    rebuildPending = !complete;
    if (euid.Restore() != kResultOk) {
        return kEuidRestoreFailed;
    }
    if (!complete) {
        WriteLog(kLogWarning, "UpdateOsdInfoList incomplete, retry in the next pass\n");
        return kResultFailed;
    }
    WriteLog(kLogInfo, "UpdateOsdInfoList succeed\n");
    return kResultOk;
}

int OsdInfoMap::GetOsdType(const std::string& basePath, const std::string& name, OsdInfo& info)
{
    if (IsUnreadableEntryName(name)) {
        return kResultFailed;
    }
    std::string typeLine;
    if (ReadFirstLine(basePath + name + kOsdTypeSuffix, typeLine) != kResultOk) {
        return kResultFailed;
    }
    info.engineType = EngineTypeOf(typeLine);
    info.SetOsdDevDir(OsdDevDir());
    return info.GetOsdDetail(basePath, name);
}

std::string OsdInfoMap::BlockLinkSearchText(const std::string& name) const
{
    std::string vgName;
    // An OSD on LVM links to /dev/<vg>/<lv>; one placed directly on the device
    // links to /dev/<name>.
    return lvmListing.GetVgName(name, vgName) == kResultOk ? vgName : name;
}

void OsdInfoMap::MatchOsdBlockDev(const std::string& name)
{
    const std::string searchText = BlockLinkSearchText(name);
    for (OsdInfo& info : osdList) {
        // A record of the tags knows its physical volumes: its stack alone ties it.
        if (info.engineType == kEngineBlueStore && info.source == OsdSource::Directory &&
            LinkHasPathComponent(info.blockLink, searchText)) {
            info.block = name;
            break;
        }
    }
    // The kernel's records tie every record whose data lies on the device, whatever
    // its link says (a dm-crypt mapping, LVM on an encrypted volume, a partition);
    // the device the link text names stays the record's block.
    for (OsdInfo& info : osdList) {
        if (info.engineType == kEngineBlueStore && info.block.empty() && info.blockStack.Reaches(name)) {
            info.block = name;
        }
    }
}

// The roots of the OSD directories, as the inventory lists them: the base path,
// whose every directory may be an OSD's; the cluster root, whose cluster
// directories hold one directory per daemon of which only the OSDs' are read;
// Rook's, whose namespace directories hold its host disks' OSD directories and its
// volume claims' directories (each with its OSD's "ceph-<id>") beside its own; and
// MicroCeph's, one "ceph-<id>" per OSD.
#include "OsdRoots.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "Guards.h"
#include "LogWriter.h"
#include "OsdInfoMap.h"
#include "Result.h"

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsListedName(const std::string& name) { return !IsUnreadableEntryName(name); }

// "<cluster fsid>_<osd uuid>": Rook's directory of an OSD on a host disk.
bool IsRookHostDiskEntry(const std::string& entry)
{
    return entry.size() == 2 * kOsdFsidLength + 1 && entry[kOsdFsidLength] == '_' &&
           IsClusterDirName(entry.substr(0, kOsdFsidLength)) && IsClusterDirName(entry.substr(kOsdFsidLength + 1));
}

constexpr const char* kUserMountReason = "a user's mount";

// An id has at most ten digits (a 32-bit number); a longer text is no id.
constexpr size_t kOsdIdMaxDigits = 10;

}  // namespace

bool IsAnyDirName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

bool IsOsdReadEntryName(const std::string& name)
{
    return std::any_of(std::begin(kOsdReadEntries), std::end(kOsdReadEntries),
                       [&name](const char* entry) { return name == entry; });
}

const std::vector<OsdRootLayout>& OsdRootLayouts()
{
    static const std::vector<OsdRootLayout> kRoots = {
        {kOsdBasePath, {IsAnyDirName}},
        {kOsdClusterRoot, {IsClusterDirName, IsOsdDaemonDirName}},
        // Rook: /var/lib/rook/<namespace>/<cluster fsid>_<osd uuid>/ and
        // /var/lib/rook/<namespace>/<claim>/ceph-<id>/; a claim may have any name. A
        // claim's directory is watched both for its OSD's entries and for ceph-<id>.
        {kOsdRookRoot, {IsAnyDirName, IsAnyDirName}},
        {kOsdRookRoot, {IsAnyDirName, IsRookClaimDirName, IsCephOsdDirName}},
        {kOsdMicroCephRoot, {IsCephOsdDirName}},
    };
    return kRoots;
}

bool IsClusterDirName(const std::string& name)
{
    if (name.size() != kOsdFsidLength) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !IsHexDigit(name[i])) {
            return false;
        }
    }
    return true;
}

bool IsOsdDaemonDirName(const std::string& name)
{
    const std::string prefix = kOsdDaemonPrefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

bool IsCephOsdDirName(const std::string& name)
{
    const std::string prefix = kOsdCephDirPrefix;
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           IsOsdIdText(name.substr(prefix.size()));
}

bool IsRookClaimDirName(const std::string& name) { return IsAnyDirName(name) && !IsRookHostDiskEntry(name); }

bool IsRookDirName(const std::string& name)
{
    const std::string prefix = std::string(kOsdRookRootName) + "/";
    const auto slashes = std::count(name.begin(), name.end(), '/');
    return name.compare(0, prefix.size(), prefix) == 0 && (slashes == 2 || slashes == 3);
}

bool IsMicroCephDirName(const std::string& name)
{
    const std::string prefix = kOsdMicroCephSubpath;
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find('/', prefix.size()) == std::string::npos;
}

bool IsOsdIdText(const std::string& text)
{
    return !text.empty() && text.size() <= kOsdIdMaxDigits && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string OsdInfoMap::ReadOsdId(const std::string& name)
{
    std::string id;
    if (IsUnreadableEntryName(name) || ReadFirstLine(BaseOf(name) + name + kOsdWhoamiSuffix, id) != kResultOk ||
        !IsOsdIdText(id)) {
        return std::string();
    }
    return id;
}

bool OsdInfoMap::IsUserMounted(const std::string& dir)
{
    if (!IsInUserMount(userMounts.Points(), dir)) {
        return false;
    }
    RefuseOsdPath(dir, kUserMountReason);
    return true;
}

bool OsdInfoMap::CheckRoots(bool& baseThere)
{
    // Every listing begins here: the mounts as they are now.
    userMounts.Refresh();
    mountedOsdDirs.clear();
    if (IsUserMounted(osdBasePath)) {
        // Nothing there is an OSD the daemon knows; the other roots may hold some.
        baseThere = false;
        return true;
    }
    baseThere = Access(osdBasePath.c_str(), 0) == 0;
    if (baseThere) {
        return true;
    }
    const int err = errno;
    const auto there = [this](const std::string& root) {
        return !root.empty() && !IsInUserMount(userMounts.Points(), root) && Access(root.c_str(), 0) == 0;
    };
    // A containerised, Rook or MicroCeph host need not have the packages' base path.
    if (IsAbsentError(err) && (there(clusterRoot) || there(rookRoot) || there(microCephRoot))) {
        return true;
    }
    WriteLog(kLogError, "access %s error:%d %s\n", osdBasePath.c_str(), err, std::strerror(err));
    return false;
}

const std::string& OsdInfoMap::BaseOf(const std::string& name) const
{
    // Entry names hold no '/'; only the containerised, Rook's and MicroCeph's names
    // are paths.
    if (name.find('/') == std::string::npos) {
        return osdBasePath;
    }
    if (IsRookDirName(name)) {
        return rookParent;
    }
    return IsMicroCephDirName(name) ? microCephParent : clusterRoot;
}

int OsdInfoMap::ListOsdDirNames(std::vector<std::string>& names)
{
    bool baseThere = false;
    bool broken = false;
    if (!CheckRoots(baseThere) || !ListOsdDirs(baseThere, names, broken) || broken) {
        return kResultFailed;
    }
    return kResultOk;
}

std::vector<std::string> OsdInfoMap::GetListedDirs() const
{
    std::vector<std::string> dirs = {osdBasePath};
    if (!clusterRoot.empty()) {
        dirs.push_back(clusterRoot);
        for (const std::string& cluster : clusterDirList) {
            dirs.push_back(clusterRoot + cluster + "/");
        }
    }
    if (!rookRoot.empty()) {
        dirs.push_back(rookRoot);
        for (const std::string& ns : rookNamespaceList) {
            dirs.push_back(rookRoot + ns + "/");
        }
        for (const std::string& claim : rookClaimList) {
            dirs.push_back(rookRoot + claim + "/");
        }
    }
    if (!microCephRoot.empty()) {
        dirs.push_back(microCephRoot);
    }
    return dirs;
}

struct dirent* OsdInfoMap::NextEntry(DIR* dir, const std::string& path, bool& failed)
{
    // readdir tells the end of the listing from a failure only through errno.
    errno = 0;
    struct dirent* entry = ReadDir(dir);
    if (entry == nullptr && errno != 0) {
        const int err = errno;
        WriteLog(kLogError, "readdir %s error:%d %s\n", path.c_str(), err, std::strerror(err));
        failed = true;
    }
    return entry;
}

bool OsdInfoMap::ListOsdDirs(bool baseThere, std::vector<std::string>& names, bool& broken)
{
    const size_t first = names.size();
    ListRootDirs(baseThere, names, broken);
    // A directory a user mounted something on, under or over is not entered: its
    // name alone, from the listing of the directory above, is all that is read.
    size_t kept = first;
    for (size_t i = first; i < names.size(); ++i) {
        const std::string dir = BaseOf(names[i]) + names[i];
        if (userMounts.Refuses(dir)) {
            RefuseOsdPath(dir + "/", kUserMountReason);
            mountedOsdDirs.push_back(names[i]);
        } else {
            names[kept++] = names[i];
        }
    }
    names.resize(kept);
    return !baseOpenFailed;
}

void OsdInfoMap::ListRootDirs(bool baseThere, std::vector<std::string>& names, bool& broken)
{
    baseOpenFailed = false;
    if (baseThere) {
        DirGuard dir(*this, OpenBaseDir());
        if (dir.Get() == nullptr) {
            baseOpenFailed = true;
            return;
        }
        CollectDirs(dir.Get(), osdBasePath, nullptr, "", names, broken);
    }
    if (!clusterRoot.empty()) {
        clusterDirList.clear();
        // Without a cluster root the host has the packages' OSDs alone.
        ListSubdirs(clusterRoot, IsClusterDirName, "", clusterDirList, broken);
        for (const std::string& cluster : clusterDirList) {
            ListSubdirs(clusterRoot + cluster + "/", IsOsdDaemonDirName, cluster + "/", names, broken);
        }
    }
    if (!rookRoot.empty() && rookLook.now) {
        ListRookDirs(names, broken);
    }
    if (!microCephRoot.empty() && microCephLook.now) {
        ListMicroCephDirs(names, broken);
    }
}

void OsdInfoMap::PlanRootLooks()
{
    // A host without Rook or MicroCeph pays for the root once, until a change is
    // told: the root appears in a directory the change watch covers.
    for (OptionalRootLook* look : {&rookLook, &microCephLook}) {
        look->now = !look->absent || look->due || ++look->refreshesSince >= kAbsentRootLookRefreshes;
        if (look->now) {
            look->due = false;
            look->refreshesSince = 0;
        }
    }
}

DIR* OsdInfoMap::OpenOptionalRoot(const std::string& root, OptionalRootLook& look, bool& broken)
{
    DIR* dir = OpenDir(root.c_str());
    if (dir == nullptr) {
        const int err = errno;
        ReportProbeFailure("opendir", root, err);
        look.absent = IsAbsentError(err);
        broken = broken || !look.absent;
        return nullptr;
    }
    look.absent = false;
    return dir;
}

void OsdInfoMap::ListRookDirs(std::vector<std::string>& names, bool& broken)
{
    rookNamespaceList.clear();
    rookClaimList.clear();
    if (IsUserMounted(rookRoot)) {
        return;
    }
    {
        DirGuard dir(*this, OpenOptionalRoot(rookRoot, rookLook, broken));
        if (dir.Get() == nullptr) {
            return;
        }
        // Beside the namespaces lie Rook's own directories (a monitor's "mon-a"):
        // their entries are probed like any and hold no OSD metadata.
        CollectDirs(dir.Get(), rookRoot, IsListedName, "", rookNamespaceList, broken);
    }
    for (const std::string& ns : rookNamespaceList) {
        std::vector<std::string> entries;
        ListSubdirs(rookRoot + ns + "/", IsListedName, ns + "/", entries, broken);
        for (const std::string& entry : entries) {
            names.push_back(rookName + "/" + entry);
            // A claim's OSD lies one level down; looked into in every listing, as
            // the base path's OSDs are.
            if (IsRookClaimDirName(entry.substr(ns.size() + 1))) {
                rookClaimList.push_back(entry);
            }
        }
    }
    for (const std::string& claim : rookClaimList) {
        ListSubdirs(rookRoot + claim + "/", IsCephOsdDirName, rookName + "/" + claim + "/", names, broken);
    }
}

void OsdInfoMap::ListMicroCephDirs(std::vector<std::string>& names, bool& broken)
{
    if (IsUserMounted(microCephRoot)) {
        return;
    }
    DirGuard dir(*this, OpenOptionalRoot(microCephRoot, microCephLook, broken));
    if (dir.Get() == nullptr) {
        return;
    }
    CollectDirs(dir.Get(), microCephRoot, IsCephOsdDirName, kOsdMicroCephSubpath, names, broken);
}

void OsdInfoMap::CollectDirs(DIR* dir, const std::string& path, bool (*keep)(const std::string&),
                             const std::string& prefix, std::vector<std::string>& names, bool& broken)
{
    for (struct dirent* entry = NextEntry(dir, path, broken); entry != nullptr; entry = NextEntry(dir, path, broken)) {
        // Symbolic links and entries of unreported type are not looked up further.
        if (entry->d_type == DT_DIR && (keep == nullptr || keep(entry->d_name))) {
            names.push_back(prefix + entry->d_name);
        }
    }
}

void OsdInfoMap::ListSubdirs(const std::string& path, bool (*keep)(const std::string&), const std::string& prefix,
                             std::vector<std::string>& names, bool& broken)
{
    if (IsUserMounted(path)) {
        return;
    }
    DirGuard dir(*this, OpenDir(path.c_str()));
    if (dir.Get() == nullptr) {
        // One that is gone (a cluster directory removed since the root was
        // listed) holds no OSD.
        const int err = errno;
        ReportProbeFailure("opendir", path, err);
        broken = broken || !IsAbsentError(err);
        return;
    }
    CollectDirs(dir.Get(), path, keep, prefix, names, broken);
}

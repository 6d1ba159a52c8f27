// The two roots of the OSD directories, as the inventory lists them: the base
// path, whose every directory may be an OSD's, and the cluster root, whose cluster
// directories hold one directory per daemon of which only the OSDs' are read.
#include "OsdRoots.h"

#include "OsdInfoMap.h"

#include <cerrno>
#include <cstring>

#include "Guards.h"
#include "LogWriter.h"
#include "Result.h"

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool IsAnyDirName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

const std::vector<OsdRootLayout>& OsdRootLayouts()
{
    static const std::vector<OsdRootLayout> kRoots = {
        {kOsdBasePath, {IsAnyDirName}},
        {kOsdClusterRoot, {IsClusterDirName, IsOsdDaemonDirName}},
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

bool OsdInfoMap::CheckRoots(bool& baseThere)
{
    baseThere = Access(osdBasePath.c_str(), 0) == 0;
    if (baseThere) {
        return true;
    }
    const int err = errno;
    // A containerised host need not have the packages' base path at all.
    if (IsAbsentError(err) && !clusterRoot.empty() && Access(clusterRoot.c_str(), 0) == 0) {
        return true;
    }
    WriteLog(kLogError, "access %s error:%d %s\n", osdBasePath.c_str(), err, std::strerror(err));
    return false;
}

const std::string& OsdInfoMap::BaseOf(const std::string& name) const
{
    // Entry names hold no '/'; only the containerised names are paths.
    return name.find('/') == std::string::npos ? osdBasePath : clusterRoot;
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
    if (baseThere) {
        DirGuard dir(*this, OpenBaseDir());
        if (dir.Get() == nullptr) {
            return false;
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
    return true;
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

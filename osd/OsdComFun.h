// Probing operations shared by the OSD record and the OSD inventory.
#ifndef VASKOR_OSD_OSDCOMFUN_H
#define VASKOR_OSD_OSDCOMFUN_H

#include <cstddef>
#include <string>

#include "OsdPaths.h"
#include "SystemApi.h"

constexpr size_t kOsdFsidLength = 36;       // a Ceph OSD fsid is a textual UUID
constexpr size_t kBcacheNamePrefixLen = 6;  // "bcache"
constexpr int kPvsLineSize = 256;           // one fgets of the pvs listing

class OsdComFun : public SystemApi {
public:
    ~OsdComFun() override = default;

    // 0 for a name longer than "bcache" that begins with it (bcache0, bcache0p1), -1 otherwise.
    virtual int CheckBcacheName(const std::string& name);
    // Reads the first line of <basePath><name>/fsid into fsid: 0 when it has 36 characters.
    virtual int GetOsdFsid(const std::string& basePath, const std::string& name, std::string& fsid);
    // True when the default "pvs" listing shows /dev/<name> as a physical volume.
    virtual bool IsLvmPv(const std::string& name);
    // 0 and vgName set when the physical volume /dev/<name> belongs to a volume group.
    virtual int GetVgName(const std::string& name, std::string& vgName);
};

// True for the names that the probes refuse before touching the file system:
// empty ones and those that begin with '.' ("." and ".." among them).
bool IsUnreadableEntryName(const std::string& name);

#endif

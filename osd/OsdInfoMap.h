// The daemon's inventory of Ceph OSDs: the records the main loop walks for every
// bcache device, rebuilt only when the OSD fsids or the bcache devices change.
#ifndef VASKOR_OSD_OSDINFOMAP_H
#define VASKOR_OSD_OSDINFOMAP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "OsdComFun.h"
#include "OsdInfo.h"

constexpr int32_t kCacheTypeBcache = 1;  // the device listing keeps bcache devices
constexpr size_t kOsdListReserve = 36;   // room reserved up front, not a limit

// True when text is one whole '/'-separated component of link ("/dev/bcache1" holds
// "bcache1" but not "bcache10"; "/dev/ceph-1/osd" holds "ceph-1" but not "ceph-10").
bool LinkHasPathComponent(const std::string& link, const std::string& text);

class OsdInfoMap : public OsdComFun {
public:
    explicit OsdInfoMap(const std::string& basePath);
    ~OsdInfoMap() override = default;
    OsdInfoMap(const OsdInfoMap&) = delete;
    OsdInfoMap& operator=(const OsdInfoMap&) = delete;

    // 0 when nothing changed or the rebuild succeeded, -1 on a failure,
    // kEuidRestoreFailed when the process is left with effective user 0.
    int RefreshOsdInfoMap();
    // The records of the latest rebuild, in directory listing order.
    const std::vector<OsdInfo>& GetOsdList() const { return osdList; }
    // What the block link of an OSD whose data lies on this bcache device holds as a
    // path component: the name of the device's volume group when it is an LVM
    // physical volume in one, the device's own name otherwise.
    std::string BlockLinkSearchText(const std::string& name);

protected:
    int GetOsdFsidList(std::vector<std::string>& fsids);
    int GetBcacheDevList(std::vector<std::string>& devs);
    int FilterCacheDev(const std::string& name);
    bool IsOsdFsidListChanged(const std::vector<std::string>& fsids) const;
    bool IsBcacheDevListChanged(const std::vector<std::string>& devs) const;
    void SetOsdFsidList(const std::vector<std::string>& fsids);
    void SetBcacheDevList(const std::vector<std::string>& devs);
    int UpdateOsdInfoList();
    int GetOsdType(const std::string& basePath, const std::string& name, OsdInfo& info);
    void MatchOsdBlockDev(const std::string& name);

    std::vector<OsdInfo> osdList;
    std::string osdBasePath;
    int32_t cacheType;
    std::vector<std::string> bcacheDevList;
    std::vector<std::string> osdFsidList;
    // A remembered list changed and osdList has not yet been rebuilt to follow it.
    // Kept across failed refreshes, because the stored list no longer differs from
    // the next listing and so would not ask for the rebuild again.
    bool rebuildPending = false;

private:
    bool IsBasePathAccessible();
    DIR* OpenBaseDir();
    void DumpOsdList() const;
};

#endif

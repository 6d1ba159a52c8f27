// The daemon's inventory of Ceph OSDs: the records the main loop walks for every
// bcache device, rebuilt only when the OSD fsids, the entries of an OSD directory
// or the bcache devices change, or when the last rebuild could not read everything.
#ifndef VASKOR_OSD_OSDINFOMAP_H
#define VASKOR_OSD_OSDINFOMAP_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "OsdComFun.h"
#include "OsdInfo.h"

constexpr int32_t kCacheTypeBcache = 1;  // the device listing keeps bcache devices
constexpr size_t kOsdListReserve = 36;   // room reserved up front, not a limit

// True when text is one whole '/'-separated component of link ("/dev/bcache1" holds
// "bcache1" but not "bcache10"; "/dev/ceph-1/osd" holds "ceph-1" but not "ceph-10").
bool LinkHasPathComponent(const std::string& link, const std::string& text);

// One look at an OSD directory, taken with one stat per directory and pass. Making,
// removing or renaming an entry (a link created, removed or retargeted, a metadata
// file that appears or is written by rename) moves the directory's modification
// time; a directory replaced, or mounted over as OSD directories often are, has
// another device or inode. A file rewritten in place leaves the directory as it
// was; the OSD's metadata files are not rewritten once its fsid is there.
struct OsdDirStamp {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t mtimeSec = 0;
    long mtimeNsec = 0;
    bool seen = false;  // the stat succeeded
    // The modification time was older than the listing. File times come from a
    // clock that moves in ticks of a few milliseconds, so a change made in the same
    // tick as the look, after it, would leave the time as it was: a look that is not
    // settled is trusted only once a later look finds the same time.
    bool settled = false;
};

// The same directory, as far as one stat tells: same name, device, inode and time.
bool IsSameOsdDirLook(const OsdDirStamp& a, const OsdDirStamp& b);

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
    const std::string& BasePath() const { return osdBasePath; }
    // What the block link of an OSD whose data lies on this bcache device holds as a
    // path component: the name of the device's volume group when the latest
    // rebuild's LVM listing has it as a physical volume in one, the device's own
    // name otherwise.
    std::string BlockLinkSearchText(const std::string& name) const;
    // Reads one OSD directory into a fresh record: 0 or -1.
    int GetOsdType(const std::string& basePath, const std::string& name, OsdInfo& info);

protected:
    // With stamps, also looks at each directory that gave an fsid, in the same order.
    int GetOsdFsidList(std::vector<std::string>& fsids, std::vector<OsdDirStamp>* stamps = nullptr);
    int GetBcacheDevList(std::vector<std::string>& devs);
    int FilterCacheDev(const std::string& name);
    bool IsOsdFsidListChanged(const std::vector<std::string>& fsids) const;
    bool IsBcacheDevListChanged(const std::vector<std::string>& devs) const;
    void SetOsdFsidList(const std::vector<std::string>& fsids);
    void SetBcacheDevList(const std::vector<std::string>& devs);
    // True when a directory was added, removed, changed or looked at too early.
    bool IsOsdDirStampListChanged(const std::vector<OsdDirStamp>& stamps) const;
    void SetOsdDirStampList(std::vector<OsdDirStamp> stamps);
    int UpdateOsdInfoList();
    void MatchOsdBlockDev(const std::string& name);

    // Overridable by tests, like the SystemApi operations: the stat of one OSD
    // directory (forwards stat), the reading of one directory into a record, and
    // the clock read before a listing (the coarse real-time clock, whose ticks the
    // file times follow).
    virtual int StatOsdDir(const char* path, struct stat* st);
    virtual int ReadOsdDir(const std::string& name, OsdInfo& info);
    virtual int ReadListingClock(struct timespec* now);

    std::vector<OsdInfo> osdList;
    std::string osdBasePath;
    int32_t cacheType;
    std::vector<std::string> bcacheDevList;
    std::vector<std::string> osdFsidList;
    // The looks at the directories of osdFsidList, from the latest listing.
    std::vector<OsdDirStamp> osdDirStampList;
    // The physical volumes as the latest rebuild's one LVM listing gave them.
    PvListing lvmListing;
    // A remembered list changed, or the last rebuild met a passing failure, and
    // osdList has not yet been rebuilt to follow. Kept across failed refreshes,
    // because the stored lists no longer differ from the next listing and so would
    // not ask for the rebuild again.
    bool rebuildPending = false;

private:
    bool IsBasePathAccessible();
    DIR* OpenBaseDir();
    // The next entry of the base directory; failed is set (and the failure logged)
    // when the listing broke off rather than ended.
    struct dirent* NextBaseEntry(DIR* dir, bool& failed);
    OsdDirStamp LookAtOsdDir(const std::string& name, const struct timespec& listedAt);
    void DumpOsdList() const;
};

#endif

// The daemon's inventory of Ceph OSDs: the records the main loop walks for every
// bcache device, rebuilt only when the OSD fsids, the entries of an OSD directory
// or the bcache devices change, or when the last rebuild could not read everything.
// The OSD directories lie under four roots: the base path (one directory per OSD,
// as the packages make them), the cluster root of containerised deployments
// ("<cluster fsid>/osd.<id>"), Rook's ("<namespace>/<entry>" and
// "<namespace>/<claim>/ceph-<id>") and MicroCeph's ("ceph-<id>"); all make one
// inventory, with the OSDs that only the LVM tags of their volumes tell of.
#ifndef VASKOR_OSD_OSDINFOMAP_H
#define VASKOR_OSD_OSDINFOMAP_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "BlockStack.h"
#include "OsdComFun.h"
#include "OsdInfo.h"
#include "OsdRoots.h"
#include "UserMounts.h"

constexpr int32_t kCacheTypeBcache = 1;  // the device listing keeps bcache devices
constexpr size_t kOsdListReserve = 36;   // room reserved up front, not a limit

// True when text is one whole '/'-separated component of link ("/dev/bcache1" holds
// "bcache1" but not "bcache10"; "/dev/ceph-1/osd" holds "ceph-1" but not "ceph-10").
bool LinkHasPathComponent(const std::string& link, const std::string& text);

// Names under the Rook root are "rook/<namespace>/<entry>" ("rook/rook-ceph/
// <fsid>_<uuid>") and "rook/<namespace>/<claim>/ceph-<id>": the only names that
// begin with "rook/" and hold two or three '/', so that no namespace or claim name
// can be taken for a name of another root.
bool IsRookDirName(const std::string& name);
// Names under the MicroCeph root are "microceph/common/data/osd/ceph-<id>": its
// path below the snaps' directory, which no cluster fsid begins.
bool IsMicroCephDirName(const std::string& name);
// An OSD id as "whoami" holds it: decimal digits only.
bool IsOsdIdText(const std::string& text);
// ceph-volume writes an OSD's tags in steps within a second or so of making its
// volume: a volume first listed this recently without an OSD's tags is listed
// again at every look (OsdInfoMap::AwaitsVolumeTags).
constexpr long kVolumeTaggingMs = 10000;
// A root found absent is looked at again after this many refreshes at the latest,
// even when no change is told (a watch that could not be set up tells none).
constexpr unsigned int kAbsentRootLookRefreshes = 12;

// One look at an entry the inventory reads (kOsdReadEntries), taken with lstat: a
// link created, removed or retargeted, a file that appears or is written by rename,
// is another inode or has another change time.
struct OsdEntryLook {
    bool present = false;
    mode_t type = 0;
    ino_t inode = 0;
    int64_t ctimeSec = 0;
    long ctimeNsec = 0;
    bool operator==(const OsdEntryLook& other) const
    {
        return present == other.present && type == other.type && inode == other.inode && ctimeSec == other.ctimeSec &&
               ctimeNsec == other.ctimeNsec;
    }
};

// One look at an OSD directory, taken with one stat per directory and pass. Making,
// removing or renaming an entry (a link created, removed or retargeted, a metadata
// file that appears or is written by rename) moves the directory's modification
// time; a directory replaced, or mounted over as OSD directories often are, has
// another device or inode. A file rewritten in place leaves the directory as it
// was; the OSD's metadata files are not rewritten once its fsid is there. Only
// when the time moved are the entries the inventory reads looked at, one lstat
// each: the OSD's user writing its own other files there changes no record.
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
    // The entries the inventory reads, in kOsdReadEntries order, when looked at;
    // entriesSettled as settled, by their change times.
    std::vector<OsdEntryLook> entries;
    bool entriesSettled = false;
};

// The same directory, as far as one stat tells: same name, device, inode and time.
bool IsSameOsdDirLook(const OsdDirStamp& a, const OsdDirStamp& b);

class OsdInfoMap : public OsdComFun {
public:
    // An empty cluster, Rook or MicroCeph root is not read. A Rook root's last
    // component is "rook", a MicroCeph root ends in "microceph/common/data/osd/".
    explicit OsdInfoMap(const std::string& basePath, const std::string& clusterRoot = "",
                        const std::string& rookRoot = "", const std::string& microCephRoot = "");
    ~OsdInfoMap() override = default;
    OsdInfoMap(const OsdInfoMap&) = delete;
    OsdInfoMap& operator=(const OsdInfoMap&) = delete;

    // 0 when nothing changed or the rebuild succeeded, -1 on a failure,
    // kEuidRestoreFailed when the process is left with effective user 0.
    int RefreshOsdInfoMap();
    // The records of the latest rebuild, in directory listing order.
    const std::vector<OsdInfo>& GetOsdList() const { return osdList; }
    const std::string& BasePath() const { return osdBasePath; }
    const std::string& ClusterRoot() const { return clusterRoot; }
    const std::string& RookRoot() const { return rookRoot; }
    const std::string& MicroCephRoot() const { return microCephRoot; }
    // A change was told (or none can be): the next refresh looks again at a root
    // that the last one found absent. Until then, or kAbsentRootLookRefreshes
    // refreshes, an absent Rook or MicroCeph root costs the refresh nothing.
    void LookAgainForRoots()
    {
        rookLook.due = true;
        microCephLook.due = true;
    }
    // The id in the OSD directory's "whoami" ("12"), read as the other metadata
    // files are; empty when it is not there or is no id.
    std::string ReadOsdId(const std::string& name);
    // Lists the directories of both roots that may be OSD directories, in listing
    // order, each named as OsdInfo::dirName names it, with the daemon's own effective
    // user: 0, or -1 (logged) when a root could not be read in full.
    int ListOsdDirNames(std::vector<std::string>& names);
    // The root an OSD directory name lies under (IsRookDirName, IsMicroCephDirName;
    // other names with a '/' are containerised): for Rook's, the directory above
    // the root; for MicroCeph's, the snaps' directory.
    const std::string& BaseOf(const std::string& name) const;
    // The directories the listings read to find the OSD directories: the base path,
    // the cluster root and the cluster directories of the latest listing, the Rook
    // root, its namespace and claim directories, and the MicroCeph root, each
    // ending in '/'. Where a change to the
    // set of OSD directories shows first.
    std::vector<std::string> GetListedDirs() const;
    // Follows the link "block" or "block.db" (suffix) of an OSD directory down to the
    // bcache devices under it: GetBlockStack's results; stack is empty unless resolved.
    int GetOsdLinkStack(const std::string& name, const char* suffix, BlockStack& stack);
    // What the block link of an OSD whose data lies on this bcache device holds as a
    // path component: the name of the device's volume group when the latest
    // rebuild's LVM listing has it as a physical volume in one, the device's own
    // name otherwise.
    std::string BlockLinkSearchText(const std::string& name) const;
    // The OSD directories of the latest rebuild that gave no record because one of
    // their entries was refused (ProbeOsdEntry): their OSDs are not known.
    const std::vector<std::string>& GetUnreadOsdDirs() const { return unreadOsdDirs; }
    // LVM's metadata changed (a volume made, tagged or removed): the next refresh
    // rebuilds, and so lists the volumes and their tags again.
    void ListVolumesAgain() { rebuildPending = true; }
    // True while a logical volume that the listings first showed less than
    // kVolumeTaggingMs ago lacks an OSD's tags: inside a container ceph-volume tags
    // it where the host sees no change, so the volumes are listed again soon.
    // Volumes that the first listing showed are old.
    bool AwaitsVolumeTags() const;
    // True when path lies on or under a user's mount (UserMounts.h), by the mount
    // table as it is now: not to be looked up.
    bool IsInUsersMount(const std::string& path)
    {
        userMounts.Refresh();
        return IsInUserMount(userMounts.Points(), path);
    }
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
    // Follows each link of the latest rebuild that led to nothing (with effective
    // user 0, which the OSD directories ask for; FollowOsdLink, so only inside /dev):
    // when one now leads to something,
    // the rebuild is owed, for no listing shows a volume being activated. 0, -1 when
    // the user could not be raised, or kEuidRestoreFailed.
    int LookAtAwaitedLinks();
    void SetOsdDirStampList(std::vector<OsdDirStamp> stamps);
    int UpdateOsdInfoList();
    void MatchOsdBlockDev(const std::string& name);

    // Overridable by tests, like the SystemApi operations: the stat of one OSD
    // directory (forwards stat), the reading of one directory into a record, and
    // the clock read before a listing (the coarse real-time clock, whose ticks the
    // file times follow).
    virtual int StatOsdDir(const char* path, struct stat* st);
    // The lstat of one entry of an OSD directory (forwards lstat).
    virtual int StatOsdEntry(const char* path, struct stat* st);
    virtual int ReadOsdDir(const std::string& name, OsdInfo& info);
    virtual int ReadListingClock(struct timespec* now);
    // The walk of one link's block device stack (BlockStackProbe::GetBlockStack).
    virtual int ResolveBlockStack(const std::string& linkPath, BlockStack& stack);

    std::vector<OsdInfo> osdList;
    std::string osdBasePath;
    std::string clusterRoot;
    // The cluster directories (their fsids) of the latest listing.
    std::vector<std::string> clusterDirList;
    std::string rookRoot;
    // What BaseOf gives for Rook's names, and the first component of those names.
    std::string rookParent;
    std::string rookName;
    // The namespace directories of the latest listing of the Rook root, and the
    // entries in them that may be volume claims' ("<namespace>/<claim>").
    std::vector<std::string> rookNamespaceList;
    std::vector<std::string> rookClaimList;
    std::string microCephRoot;
    // What BaseOf gives for MicroCeph's names.
    std::string microCephParent;
    // A root that a host may lack: whether the latest listing found it absent and
    // whether this refresh lists it all the same.
    struct OptionalRootLook {
        bool absent = false;
        bool now = true;
        bool due = false;
        unsigned int refreshesSince = 0;
    };
    OptionalRootLook rookLook;
    OptionalRootLook microCephLook;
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
    std::vector<std::string> unreadOsdDirs;
    // The fsids of the directories NoteLinkedDir found, in the latest rebuild.
    std::vector<std::string> linkedFsids;
    // The volumes of the latest listing without an OSD's tags ("<vg>/<lv>"), with
    // the time (MonotonicMs) the listings first showed each.
    std::map<std::string, long> untaggedVolumes;
    bool volumesListed = false;
    // The texts of the links of the latest rebuild whose targets were not there
    // (NoteAwaitedLink): their directories gave no record. Each refresh looks where
    // they lead again, one lookup beneath /dev a link, so a link whose device never
    // comes costs no rebuild. The texts are not read again: a link made anew moves
    // its directory's time and changes the entry's look, which asks for the rebuild.
    std::vector<std::string> awaitedLinks;
    // The users' mounts (UserMounts.h), and the OSD directories of the latest
    // listing that lie on, under or over one: refused, never entered.
    UserMountTable userMounts;
    std::vector<std::string> mountedOsdDirs;

private:
    // Tested before any privilege change: false (logged) when the base path cannot be
    // reached, unless it is simply absent and the cluster root stands in for it.
    bool CheckRoots(bool& baseThere);
    DIR* OpenBaseDir();
    // The next entry of a listed directory; failed is set (and the failure logged)
    // when the listing broke off rather than ended.
    struct dirent* NextEntry(DIR* dir, const std::string& path, bool& failed);
    // The OSD directories of both roots, by name. False (logged) when the base path
    // cannot be opened; broken is set when a listing broke off or a cluster
    // directory could not be read.
    bool ListOsdDirs(bool baseThere, std::vector<std::string>& names, bool& broken);
    void ListRootDirs(bool baseThere, std::vector<std::string>& names, bool& broken);
    // True (refused, logged once) when dir lies on or under a user's mount.
    bool IsUserMounted(const std::string& dir);
    bool baseOpenFailed = false;
    // Appends prefix + the name of each directory entry of dir that keep (all when
    // null) takes; ListSubdirs opens path first, and an absent one lists nothing.
    void CollectDirs(DIR* dir, const std::string& path, bool (*keep)(const std::string&), const std::string& prefix,
                     std::vector<std::string>& names, bool& broken);
    void ListSubdirs(const std::string& path, bool (*keep)(const std::string&), const std::string& prefix,
                     std::vector<std::string>& names, bool& broken);
    // Decides, once per refresh, whether its listings read the Rook and MicroCeph roots.
    void PlanRootLooks();
    // Opens a root a host may lack: null when it cannot be (logged), the root then
    // remembered as absent or the listing as broken.
    DIR* OpenOptionalRoot(const std::string& root, OptionalRootLook& look, bool& broken);
    // The OSD directories under the Rook root, two levels down and, in a volume
    // claim's directory, three; an absent root lists nothing and is remembered as
    // absent.
    void ListRookDirs(std::vector<std::string>& names, bool& broken);
    // The OSD directories under the MicroCeph root, as ListRookDirs.
    void ListMicroCephDirs(std::vector<std::string>& names, bool& broken);
    // Both links' stacks of a BlueStore record: false when a read failed.
    bool ReadOsdStacks(const std::string& name, OsdInfo& info);
    // Records for the OSDs that the latest listing's tags tell of and no directory
    // tells of by its links (OsdTags.h): false when a stack read failed.
    bool AddTaggedRecords();
    // Follows the volumes of a listing that answered (AwaitsVolumeTags).
    void NoteUntaggedVolumes();
    // A directory that gave no record but has its fsid and a block entry (a database
    // on the data device has no block.db link): its links, not the tags, say where
    // the OSD's database lies.
    void NoteLinkedDir(const std::string& name);
    // The stacks under the physical volumes (or a partition) as one, each with the
    // logical volume of that device-mapper name (when not empty) on top.
    bool ReadVolumeStacks(const std::vector<std::string>& paths, const std::string& volume, BlockStack& stack);
    OsdDirStamp LookAtOsdDir(const std::string& name, const struct timespec& listedAt);
    // Takes the looks at the entries the inventory reads, unless the directory is
    // as the latest listing left it (at index in osdDirStampList): then its entries
    // are carried over.
    void LookAtOsdEntries(OsdDirStamp& stamp, size_t index, const struct timespec& listedAt);
    void DumpOsdList() const;

    BlockStackProbe stackProbe;
};

#endif

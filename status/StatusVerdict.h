// What the operator view knows about one bcache device, and the verdict the
// daemon's next pass reaches for it.
#ifndef VASKOR_STATUS_STATUSVERDICT_H
#define VASKOR_STATUS_STATUSVERDICT_H

#include <cstdint>
#include <string>
#include <vector>

#include "BcacheDev.h"

// The kernel's view of the backing disk's write cache (queue/write_cache).
enum class KernelCache {
    NoDisk,  // no backing disk was found, so nothing was read
    WriteBack,
    WriteThrough,
    Unreadable,
};

// The write-cache-enable bit as the disk itself reports it in its caching page.
enum class DiskCache {
    NoDisk,
    On,
    Off,
    NoAnswer,  // the node could not be opened or the disk did not return the page
};

// How the OSD that uses the device relates to the daemon's rule.
enum class OsdUse {
    None,          // no OSD directory's data lies on the device
    SeparateDb,    // BlueStore with its database elsewhere: the daemon switches the cache off
    SameDevice,    // BlueStore with its database on the same device
    NotBlueStore,  // another object store
};

enum class VerdictKind {
    Protected,
    WillSwitchOff,
    LeftOn,
    Unknown,
};

// One device on the way from a bcache device up to an OSD's block link, as the
// view names it: "dm-crypt", "LV ceph-a/osd-block-1", "multipath mpatha", "bcache2p1".
struct StackStep {
    std::string kind;  // "dm-crypt", "LV", "multipath", "dm"; empty for a partition or another device
    std::string name;  // empty for dm-crypt, whose mapping is named after its key
};

struct OsdView {
    OsdUse use = OsdUse::None;
    // "ceph-12" under the OSD base path, "osd.12" in a cluster directory; empty when unknown.
    std::string directory;
    std::string cluster;  // fsid of the cluster directory of a containerised OSD; empty otherwise
    std::string fsid;
    // Known from its LVM tags alone (no directory of it could be read): directory is
    // then "<cluster name>-<id>", as ceph-volume names its directory, and osdId and
    // tagCluster (ceph.cluster_fsid, may be empty) are the tags' own.
    bool fromTags = false;
    std::string osdId;
    std::string tagCluster;
    int32_t engineType = 0;
    // How the OSD's data reaches the device, upwards from it: known where the kernel's
    // records lead from the block link down to the device.
    bool stackKnown = false;
    std::vector<StackStep> stack;
    // No readable OSD directory accounts for the device, and an OSD directory whose
    // entries were refused might: which OSD, if any, uses the device is not known.
    bool unreadDirs = false;
};

struct DeviceFacts {
    std::string device;  // bcache device name as listed in /dev
    std::string disk;    // backing disk name; empty when none was found
    KernelCache kernel = KernelCache::NoDisk;
    DiskCache wce = DiskCache::NoDisk;
    OsdView osd;
    bool inventoryFailed = false;  // the OSD directories could not be read in full
};

struct Verdict {
    VerdictKind kind = VerdictKind::Unknown;
    std::string reason;  // for LeftOn and Unknown
};

struct DeviceStatus {
    DeviceFacts facts;
    Verdict verdict;
};

// The kernel's view as the daemon reads it, in the view's terms.
KernelCache KernelCacheOf(WriteCacheMode mode);

Verdict DecideVerdict(const DeviceFacts& facts);

// "protected", "will switch off", "left on: <reason>", "unknown: <reason>".
std::string VerdictText(const Verdict& verdict);

// 0 when no device is left in "will switch off" or "unknown", 1 otherwise.
int StatusExitCode(const std::vector<DeviceStatus>& devices);

#endif

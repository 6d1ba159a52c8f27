// The OSDs that ceph-volume's LVM tags tell of. ceph-volume tags every logical
// volume it makes for an OSD (ceph.type block, db or wal; ceph.osd_id; ceph.osd_fsid;
// the cluster's fsid and name; ceph.db_device...) before the OSD's directory holds
// anything, in the host's LVM whatever namespace the OSD is activated in: an OSD
// activated inside a container shows the host an empty directory, but its tags.
// The tags are what LVM prints, and the ceph user can make LVM print much: each is
// taken only when it is exactly what ceph-volume writes, and no tag value is ever a
// path that is opened or followed.
#ifndef VASKOR_OSD_OSDTAGS_H
#define VASKOR_OSD_OSDTAGS_H

#include <string>
#include <vector>

#include "PvListing.h"

// The ceph-volume tags of one logical volume that the OSD records use.
struct CephVolumeTags {
    bool any = false;  // some tag begins with "ceph."
    std::string type;  // ceph.type: "block", "db", "wal" (or another, which makes no OSD)
    std::string osdId;
    std::string osdFsid;
    std::string clusterFsid;
    std::string clusterName;
    std::string dbDevice;   // ceph.db_device, as written
    std::string walDevice;  // ceph.wal_device, as written
};

// Reads a volume's tags ("ceph.type=block,ceph.osd_id=3,..."). A tag given twice
// with two values, an id that is no id, an fsid that is no textual UUID or a
// cluster name outside [A-Za-z0-9_-] leaves that tag out (the first two: the OSD's).
CephVolumeTags ReadCephTags(const std::string& text);

// One OSD as its tags tell of it: the physical volumes under its block volume and,
// when its database lies on another volume or partition, where.
struct TaggedOsd {
    std::string osdFsid;
    std::string osdId;
    std::string clusterFsid;
    std::string clusterName;   // "ceph" when the tags name none
    std::string blockVolume;   // "/dev/<vg>/<lv>", from LVM's own names
    std::string blockMapping;  // its device-mapper name, "<vg>-<lv>" with each '-' doubled
    std::vector<std::string> blockPvs;
    // The database: "/dev/<vg>/<lv>" of the volume tagged as its db, or the
    // partition ceph.db_device names as "/dev/<name>"; empty when it lies on the
    // block volume (no database volume, or a write-ahead log alone elsewhere).
    std::string dbPlace;
    std::vector<std::string> dbPvs;  // under a database volume
    bool dbPartition = false;        // dbPlace is a device name under /dev, not a volume
    bool dbUnplaced = false;         // ceph.db_device names a place that is neither
};

// The OSDs of a listing: one per osd fsid with a block volume whose tags hold both
// the osd fsid and the osd id (a volume still being tagged is no OSD yet).
std::vector<TaggedOsd> TaggedOsdsOf(const PvListing& listing);

// True for a kernel device name that can stand after "/dev/" as one component:
// [A-Za-z0-9_.+:-], not "." or "..".
bool IsDevNameText(const std::string& name);

#endif

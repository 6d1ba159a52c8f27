// Fixed locations the OSD discovery reads.
#ifndef VASKOR_OSD_OSDPATHS_H
#define VASKOR_OSD_OSDPATHS_H

// Ceph keeps one directory per OSD here; the inventory requires the trailing '/'
// because its probe paths are made by plain concatenation.
constexpr const char* kOsdBasePath = "/var/lib/ceph/osd/";
// Containerised deployments keep each daemon's directory on the host under
// "<cluster root><cluster fsid>/<daemon name>"; an OSD's is named "osd.<id>".
constexpr const char* kOsdClusterRoot = "/var/lib/ceph/";
constexpr const char* kOsdDaemonPrefix = "osd.";
// Rook keeps each OSD's directory under its data directory on the host, as
// "<rook root><namespace>/<cluster fsid>_<osd uuid>" for an OSD on a host disk and
// "<rook root><namespace>/<claim name>/ceph-<id>" for one on a volume claim (the
// claim's directory is mounted into the OSD's pod with the sub-path "ceph-<id>").
constexpr const char* kOsdRookRoot = "/var/lib/rook/";
// Where the Rook root appears, and its name there.
constexpr const char* kOsdRookParent = "/var/lib";
constexpr const char* kOsdRookRootName = "rook";
// MicroCeph keeps each OSD's directory in its snap's data as "<root>ceph-<id>"
// (bind-mounted to the base path only inside the snap's own mount namespace). Its
// names are the path below the snaps' directory ("microceph/common/data/osd/ceph-1").
constexpr const char* kOsdMicroCephRoot = "/var/snap/microceph/common/data/osd/";
constexpr const char* kOsdMicroCephSubpath = "microceph/common/data/osd/";
// Where the MicroCeph root appears, and its name there.
constexpr const char* kOsdMicroCephParent = "/var/snap/microceph/common/data";
constexpr const char* kOsdMicroCephRootName = "osd";
// The directory of one OSD as ceph-osd names it for the cluster "ceph": a volume
// claim's under Rook, each under MicroCeph.
constexpr const char* kOsdCephDirPrefix = "ceph-";
// Where the bcache block device nodes are listed.
constexpr const char* kOsdDevDir = "/dev";

// Entries of one OSD directory, appended to "<base path><entry name>".
constexpr const char* kOsdTypeSuffix = "/type";
constexpr const char* kOsdFsidSuffix = "/fsid";
constexpr const char* kOsdBlockSuffix = "/block";
constexpr const char* kOsdBlockDbSuffix = "/block.db";
constexpr const char* kOsdWhoamiSuffix = "/whoami";
// The entries of an OSD directory the inventory reads (or may read: block.wal). A
// change to any other entry, which the OSD's user makes as it pleases, changes no
// record.
constexpr const char* kOsdReadEntries[] = {"type", "fsid", "whoami", "block", "block.db", "block.wal"};

// LVM: one line per segment of each physical volume, its path, its group (empty for
// none), the logical volume on the segment (empty for free space) and that volume's
// tags, between '|'. The command is fixed: no device name ever reaches the shell.
constexpr const char* kPvsListCommand =
    "pvs --segments --noheadings --separator '|' -o pv_name,vg_name,lv_name,lv_tags";
constexpr const char* kOsdDevPrefix = "/dev/";

// The kernel's records of stacked block devices. /sys/dev/block names a device by
// its number, which a node in /dev carries whatever the node is called; under
// /sys/class/block every device, partitions too, has an entry (not so /sys/block).
constexpr const char* kSysDevBlockPattern = "/sys/dev/block/%u:%u";
constexpr const char* kSysClassBlockPattern = "/sys/class/block/%s";
constexpr const char* kSysPartitionPattern = "/sys/class/block/%s/partition";
constexpr const char* kSysSlavesPattern = "/sys/class/block/%s/slaves";
constexpr const char* kSysDmUuidPattern = "/sys/class/block/%s/dm/uuid";
constexpr const char* kSysDmNamePattern = "/sys/class/block/%s/dm/name";

#endif

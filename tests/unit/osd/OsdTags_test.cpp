// The OSDs that ceph-volume's LVM tags tell of: which tag sets make an OSD, where
// its data and its database lie, and what in a tag is never taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OsdTags.h"
#include "PvListing.h"

namespace {

// The first is the OSD's own fsid, the second its cluster's. They differ so that a mix-up of the
// two tags shows.
constexpr const char* kFsid = "3f6c2a1e-7b9d-4e05-a8c4-12d9e0b7f561";
constexpr const char* kCluster = "8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49";

// The extra text has to bring its own leading comma. As the id is fixed at 5, an extra
// ",ceph.osd_id=6" makes a set that contradicts itself.
std::string Full(const std::string& type, const std::string& extra = "")
{
    return std::string("ceph.cluster_fsid=") + kCluster + ",ceph.osd_fsid=" + kFsid +
           ",ceph.osd_id=5,ceph.type=" + type + extra;
}

// Each line holds physical volume, group, logical volume and tags, split by "|". The newline is
// added because lines read from pvs end with one.
PvListing ListingOf(const std::vector<std::string>& lines)
{
    PvListing listing;
    for (const std::string& line : lines) {
        listing.AddLine(line + "\n");
    }
    return listing;
}

TEST(ReadCephTags, TakesOnlyWhatCephVolumeWrites)
{
    struct Case {
        const char* label;
        std::string tags;
        const char* osdId;
        const char* osdFsid;
        const char* clusterName;
    };
    // A bad value empties its own field and leaves the others: "5x" loses the id but keeps the
    // fsid. Two different ids give none, instead of the first or the last, while the same id twice
    // still counts. "ceph_osd_id" lacks the dot and is no tag of this kind.
    const Case kCases[] = {
        {"a full set", Full("block", ",ceph.cluster_name=backup"), "5", kFsid, "backup"},
        {"the same tag twice alike", Full("block", ",ceph.osd_id=5"), "5", kFsid, ""},
        {"two ids", Full("block", ",ceph.osd_id=6"), "", kFsid, ""},
        {"an id that is no id", "ceph.osd_id=5x,ceph.osd_fsid=" + std::string(kFsid), "", kFsid, ""},
        {"an fsid that is no uuid", "ceph.osd_id=5,ceph.osd_fsid=../../etc", "5", "", ""},
        {"a cluster name with a path in it", Full("block", ",ceph.cluster_name=a/b"), "5", kFsid, ""},
        {"other tags only", "owner=me,ceph_osd_id=5", "", "", ""},
        {"nothing", "", "", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const CephVolumeTags tags = ReadCephTags(c.tags);
        EXPECT_EQ(tags.osdId, c.osdId);
        EXPECT_EQ(tags.osdFsid, c.osdFsid);
        EXPECT_EQ(tags.clusterName, c.clusterName);
    }
}

TEST(TaggedOsdsOf, AnOsdIsABlockVolumeWithItsIdAndFsid)
{
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        size_t osds;
        const char* dbPlace;  // of the first OSD
        bool dbPartition;
    };
    // The database is found in two ways: by a db volume tagged with the same OSD fsid, or by the
    // path in ceph.db_device, even when that volume has no tags. A path such as /dev/sdi1, which
    // matches no listed volume, is taken for a partition. A wal never fills dbPlace. Two different
    // block volumes with one fsid give no OSD at all, since nothing tells which one is right.
    const Case kCases[] = {
        {"a db volume",
         {"  /dev/bcache0|ceph-a|osd-block-5|" + Full("block"), "  /dev/nvme0n1p1|ceph-d|db|" + Full("db")},
         1,
         "/dev/ceph-d/db",
         false},
        {"a db volume by ceph.db_device",
         {"  /dev/bcache0|ceph-a|osd-block-5|" + Full("block", ",ceph.db_device=/dev/ceph-d/db"),
          "  /dev/nvme0n1p1|ceph-d|db|"},
         1,
         "/dev/ceph-d/db",
         false},
        {"a partition",
         {"  /dev/bcache0|ceph-a|osd-block-5|" + Full("block", ",ceph.db_device=/dev/sdi1")},
         1,
         "/dev/sdi1",
         true},
        // Looked up as a device name under /dev, never followed as a path.
        {"a path out of /dev",
         {"  /dev/bcache0|ceph-a|osd-block-5|" + Full("block", ",ceph.db_device=/dev/../var/lib/x")},
         1,
         "/dev/../var/lib/x",
         false},
        {"no database", {"  /dev/bcache0|ceph-a|osd-block-5|" + Full("block")}, 1, "", false},
        {"a wal alone",
         {"  /dev/bcache0|ceph-a|osd-block-5|" + Full("block", ",ceph.wal_device=/dev/ceph-w/wal"),
          "  /dev/nvme0n1p1|ceph-w|wal|" + Full("wal")},
         1,
         "",
         false},
        {"still being tagged",
         {"  /dev/bcache0|ceph-a|osd-block-5|ceph.block_device=/dev/ceph-a/osd-block-5,ceph.type=block"},
         0,
         "",
         false},
        {"no id",
         {"  /dev/bcache0|ceph-a|osd-block-5|ceph.osd_fsid=" + std::string(kFsid) + ",ceph.type=block"},
         0,
         "",
         false},
        {"a db volume alone", {"  /dev/nvme0n1p1|ceph-d|db|" + Full("db")}, 0, "", false},
        {"two block volumes of one fsid",
         {"  /dev/bcache0|ceph-a|osd-block-5|" + Full("block"), "  /dev/bcache1|ceph-b|osd-block-5|" + Full("block")},
         0,
         "",
         false},
        {"filestore's data volume", {"  /dev/bcache0|ceph-a|osd-data-5|" + Full("data")}, 0, "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::vector<TaggedOsd> osds = TaggedOsdsOf(ListingOf(c.lines));
        // The assertion leaves the test on a wrong count, so osds[0] is never read from an empty
        // list.
        ASSERT_EQ(osds.size(), c.osds);
        if (osds.empty()) {
            continue;
        }
        EXPECT_EQ(osds[0].osdId, "5");
        EXPECT_EQ(osds[0].clusterFsid, kCluster);
        // None of these sets carries ceph.cluster_name. ReadCephTags leaves such a name empty, and
        // "ceph" is filled in here as the default.
        EXPECT_EQ(osds[0].clusterName, "ceph");
        EXPECT_EQ(osds[0].blockVolume, "/dev/ceph-a/osd-block-5");
        // Device mapper joins group and volume with one hyphen and doubles those inside the names,
        // so ceph-a and osd-block-5 give ceph--a-osd--block--5.
        EXPECT_EQ(osds[0].blockMapping, "ceph--a-osd--block--5");
        // The database's physical volume, /dev/nvme0n1p1 in some cases, must not appear among
        // those of the block volume.
        EXPECT_EQ(osds[0].blockPvs, std::vector<std::string>{"/dev/bcache0"});
        EXPECT_EQ(osds[0].dbPlace, c.dbPlace);
        EXPECT_EQ(osds[0].dbPartition, c.dbPartition);
    }
}

TEST(TaggedOsdsOf, AVolumeOverTwoPhysicalVolumesLiesOnBoth)
{
    // pvs prints one line per segment, so a volume can recur. These lines share group and name and
    // thus make one volume, not the conflict of two block volumes. The third is a free segment
    // without a volume, and the fourth repeats bcache0, which must be listed once.
    const std::vector<TaggedOsd> osds = TaggedOsdsOf(ListingOf(
        {"  /dev/bcache0|ceph-a|osd-block-5|" + Full("block"), "  /dev/bcache1|ceph-a|osd-block-5|" + Full("block"),
         "  /dev/bcache1|ceph-a||", "  /dev/bcache0|ceph-a|osd-block-5|" + Full("block")}));
    ASSERT_EQ(osds.size(), 1U);
    EXPECT_EQ(osds[0].blockPvs, (std::vector<std::string>{"/dev/bcache0", "/dev/bcache1"}));
}

TEST(IsDevNameText, OneComponentUnderDev)
{
    for (const char* name : {"sdi1", "nvme0n1p1", "bcache0p2", "dm-3"}) {
        EXPECT_TRUE(IsDevNameText(name)) << name;
    }
    // The slash rules out "mapper/x" although such paths exist under /dev, and "." and ".." are
    // refused because they name directories. A space or a trailing newline is enough to refuse a
    // name.
    for (const char* name : {"", ".", "..", "mapper/x", "disk/by-id/x", "a b", "x\n"}) {
        EXPECT_FALSE(IsDevNameText(name)) << name;
    }
}

}  // namespace

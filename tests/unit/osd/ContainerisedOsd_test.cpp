// The inventory's second root: containerised deployments keep each OSD's directory
// as <cluster root><cluster fsid>/osd.<id>, beside other daemons' directories. Both
// roots make one inventory, read with the same probes, the same change detection and
// the same privilege window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "IdentitySpy.h"
#include "LogCapture.h"
#include "OsdInfoMap.h"
#include "OsdPaths.h"
#include "OsdTestSupport.h"

using osdtest::Fsid;
using osdtest::OsdTree;
using osdtest::TestInventory;

namespace {

// Checks the directory-name tests by table, then runs refreshes over a temporary tree that holds
// both roots. A test lays out OSD directories, calls RefreshOsdInfoMap, and compares the records,
// the directories listed and the log with what the tree should give. The fixture scripts the
// device directory and pvs. The identity counters are shared by the whole process, so the fixture
// resets them around each test.
constexpr const char* kCluster = "8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49";
constexpr const char* kOtherCluster = "0b7c5d3e-1a2f-4e6d-8c9b-3f4a5e6d7c8b";

TEST(ClusterDirNames, OnlyAnFsidNamesAClusterAndOnlyOsdDotIdAnOsd)
{
    struct Case {
        const char* name;
        bool cluster;
        bool osd;
    };
    // The cluster rows vary one valid fsid: upper-case hex passes, while 35 or 37 characters, a
    // '+' in place of the last hyphen, or a 'g' among the digits fails. An OSD name needs at least
    // one digit after "osd." and nothing but digits, so "osd.", "osd.-1" and "osd.3.old" are
    // refused.
    const Case kCases[] = {
        {"8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49", true, false},
        {"8E4F0B2C-61D7-4A3E-9C58-D2B7A1F06E49", true, false},
        {"8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e4", false, false},
        {"8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e490", false, false},
        {"8e4f0b2c-61d7-4a3e-9c58+d2b7a1f06e49", false, false},
        {"8e4f0b2g-61d7-4a3e-9c58-d2b7a1f06e49", false, false},
        {"osd", false, false},
        {"crash", false, false},
        {"osd.0", false, true},
        {"osd.12", false, true},
        {"osd.", false, false},
        {"osd.1a", false, false},
        {"osd.-1", false, false},
        {"mon.a", false, false},
        {"mgr.host.abcdef", false, false},
        {"osd.3.old", false, false},
        {"", false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsClusterDirName(c.name), c.cluster);
        EXPECT_EQ(IsOsdDaemonDirName(c.name), c.osd);
    }
}

// An inventory over a temporary tree with both roots: <tmp>/osd/ and <tmp>/ceph/.
class Containerised : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counts left by an earlier test would add to those the privilege test compares exactly.
        Identity() = IdentityCalls{};
        inventory.scriptPvs = true;
        inventory.scriptedDirs[kOsdDevDir] = {{"bcache0", DT_BLK}, {"bcache1", DT_BLK}, {"bcache2", DT_BLK}};
        // Both roots exist by default; a test about an absent root removes it before its refresh.
        tree.Dir().MakeDir("ceph");
    }
    void TearDown() override
    {
        EXPECT_EQ(inventory.openDirStreams, 0) << "a directory stream was left open";
        Identity() = IdentityCalls{};
    }
    // "dirName=block" of each record, sorted: the file system gives the order.
    std::vector<std::string> Records() const
    {
        std::vector<std::string> records;
        for (const OsdInfo& info : inventory.GetOsdList()) {
            records.push_back(info.dirName + "=" + info.block);
        }
        std::sort(records.begin(), records.end());
        return records;
    }
    // A containerised OSD's dirName is its path below the cluster root, such as "<fsid>/osd.1",
    // whereas an OSD of the base path is recorded by its bare directory name.
    std::string InCluster(const std::string& name, const char* cluster = kCluster) const
    {
        return std::string(cluster) + "/" + name;
    }

    LogCapture log;
    OsdTree tree;
    // Built from the tree's paths, so it must stay declared after tree: members are initialised in
    // declaration order.
    TestInventory inventory{tree.OsdBase(), tree.ClusterRoot()};
};

TEST_F(Containerised, OsdDirectoriesOfEveryClusterJoinThoseOfTheBasePath)
{
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    tree.AddClusterOsd(kCluster, {"osd.1", "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"});
    tree.AddClusterOsd(kOtherCluster, {"osd.2", "bluestore\n", Fsid(2) + "\n", "bcache2", "nvme0n1p2"});
    // Other daemons' directories, made like OSD directories, and look-alikes.
    tree.AddClusterOsd(kCluster, {"mon.a", "bluestore\n", Fsid(3) + "\n", "bcache0", "nvme0n1p3"});
    // Each decoy has an fsid of its own, so one accepted by mistake would show up in both the
    // records and osdFsidList.
    tree.AddClusterOsd(kCluster, {"crash", "bluestore\n", Fsid(4) + "\n", "bcache0", "nvme0n1p4"});
    tree.AddClusterOsd(kCluster, {"osd.x", "bluestore\n", Fsid(5) + "\n", "bcache0", "nvme0n1p5"});
    tree.AddClusterOsd("not-a-cluster", {"osd.6", "bluestore\n", Fsid(6) + "\n", "bcache0", "nvme0n1p6"});
    // The link's name is a well-formed fsid, differing from kOtherCluster only in its last digit,
    // so the name test alone would let it through. If it were followed, osd.2 would be found a
    // second time and a fifth directory would be listed.
    tree.Dir().Symlink(std::string("ceph/") + "0b7c5d3e-1a2f-4e6d-8c9b-3f4a5e6d7c8c",
                       tree.ClusterRoot() + kOtherCluster);
    // The same trap one level down: a valid OSD name that links to the directory of ceph-0, which
    // must not be recorded twice.
    tree.Dir().Symlink("ceph/" + InCluster("osd.7"), tree.OsdDir("ceph-0"));

    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{InCluster("osd.2", kOtherCluster) + "=bcache2",
                                                   InCluster("osd.1") + "=bcache1", "ceph-0=bcache0"}));
    std::vector<std::string> fsids = inventory.osdFsidList;
    std::sort(fsids.begin(), fsids.end());
    EXPECT_EQ(fsids, (std::vector<std::string>{Fsid(0), Fsid(1), Fsid(2)}));
    // The base path first, then the clusters.
    EXPECT_EQ(inventory.osdFsidList.front(), Fsid(0));

    std::vector<std::string> listed = inventory.GetListedDirs();
    // Two roots and two real clusters; neither "not-a-cluster" nor the linked cluster may be
    // listed.
    ASSERT_EQ(listed.size(), 4U);
    EXPECT_EQ(listed[0], tree.OsdBase());
    EXPECT_EQ(listed[1], tree.ClusterRoot());
    // Only the roots have a fixed order. The clusters come in file system order, so sorting starts
    // at the third element.
    std::sort(listed.begin() + 2, listed.end());
    EXPECT_EQ(listed[2], tree.ClusterRoot() + kOtherCluster + "/");
    EXPECT_EQ(listed[3], tree.ClusterRoot() + kCluster + "/");
    EXPECT_EQ(log.Count(tree.Path()), 0U);
}

TEST_F(Containerised, AHostWithoutTheBasePathReadsItsClustersWithoutAMessage)
{
    tree.Dir().Remove("osd");
    tree.AddClusterOsd(kCluster, {"osd.1", "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{InCluster("osd.1") + "=bcache1"});
    // The absent base path is not even opened, so no opendir error can arise from it.
    EXPECT_EQ(inventory.openDirCalls[tree.OsdBase()], 0);
    EXPECT_EQ(log.Count(tree.Path()), 0U);

    // With neither root there is nothing to read, as before the second root.
    tree.Dir().Remove("ceph");
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    // The log covers both refreshes, so a count of one means the missing base path is reported
    // only once the cluster root is gone too.
    EXPECT_EQ(log.Count("[ERROR][access " + tree.OsdBase() + " error:2 No such file or directory]"), 1U);
}

TEST_F(Containerised, AMissingClusterRootIsAHostOfThePackagesAlone)
{
    tree.Dir().Remove("ceph");
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{"ceph-0=bcache0"});
    // The cluster root stays among the listed directories even though it does not exist.
    EXPECT_EQ(inventory.GetListedDirs(), (std::vector<std::string>{tree.OsdBase(), tree.ClusterRoot()}));
    EXPECT_EQ(log.Count(tree.Path()), 0U);
}

TEST_F(Containerised, ALinkMadeInAContainerisedDirectoryIsReadInTheNextPass)
{
    // Activation has written the metadata files but not yet the links.
    tree.AddClusterOsd(kCluster, {"osd.1", "bluestore\n", Fsid(1) + "\n", "", ""});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // A directory with an fsid but no links gives no record and is no failure, yet its stamp is
    // kept below so that a later change can be noticed.
    EXPECT_TRUE(inventory.GetOsdList().empty());
    ASSERT_EQ(inventory.osdDirStampList.size(), 1U);
    EXPECT_EQ(inventory.osdDirStampList[0].name, InCluster("osd.1"));
    EXPECT_TRUE(inventory.osdDirStampList[0].seen);
    // Left as it is, the directory is not read again.
    const size_t reads = inventory.recordsRead.size();
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // An equal count shows that the second refresh read no OSD directory, so it did not rebuild.
    EXPECT_EQ(inventory.recordsRead.size(), reads);

    tree.Dir().WriteFile("dev/bcache1", "");
    tree.Dir().WriteFile("dev/nvme0n1p1", "");
    // The fsid is already known and does not change, so the only sign of news is the directory
    // itself, whose modification time moves when an entry is created in it.
    tree.Dir().Symlink("ceph/" + InCluster("osd.1") + "/block", tree.DevPath("bcache1"));
    tree.Dir().Symlink("ceph/" + InCluster("osd.1") + "/block.db", tree.DevPath("nvme0n1p1"));
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{InCluster("osd.1") + "=bcache1"});
}

TEST_F(Containerised, ClusterDirectoriesAreListedInsideThePrivilegeWindow)
{
    tree.AddClusterOsd(kCluster, {"osd.1", "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"});
    {
        // Lowers the effective user for this block only, so the checks after it run under the
        // original identity.
        EffectiveUser user(kLogCaptureUser);
        ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    }
    EXPECT_EQ(Identity().setuidCalls, 2);  // listing and rebuild, as with the base path alone
    // One entry per open, the first from the listing and the second from the rebuild. An open made
    // outside the window would show the caller's user id instead of 0.
    EXPECT_EQ(inventory.openDirEuid[tree.ClusterRoot()], (std::vector<uid_t>{0, 0}));
    EXPECT_EQ(inventory.openDirEuid[tree.ClusterRoot() + kCluster + "/"], (std::vector<uid_t>{0, 0}));
    EXPECT_EQ(inventory.stackEuid, (std::vector<uid_t>{0, 0}));  // block and block.db
    EXPECT_EQ(Records(), std::vector<std::string>{InCluster("osd.1") + "=bcache1"});
}

TEST_F(Containerised, AClusterDirectoryThatCannotBeReadLeavesTheListingFailed)
{
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    tree.AddClusterOsd(kCluster, {"osd.1", "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"});
    struct Case {
        const char* what;
        std::string path;
        int err;
        int result;  // of the refresh
    };
    const Case kCases[] = {
        {"the cluster root is unreadable", tree.ClusterRoot(), EACCES, -1},
        {"a cluster directory is unreadable", tree.ClusterRoot() + kCluster + "/", EIO, -1},
        {"the cluster directory went away after the root was listed", tree.ClusterRoot() + kCluster + "/", ENOENT, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new inventory for each case keeps stamps and records of one fault from affecting the
        // next. TearDown looks only at the fixture's own inventory, so the open streams of this
        // one are checked here.
        TestInventory fresh(tree.OsdBase(), tree.ClusterRoot());
        fresh.scriptPvs = true;
        fresh.scriptedDirs[kOsdDevDir] = {{"bcache0", DT_BLK}};
        fresh.openDirFault = [&c](const std::string& path, int) { return path == c.path ? c.err : 0; };
        EXPECT_EQ(fresh.RefreshOsdInfoMap(), c.result);
        EXPECT_EQ(fresh.openDirStreams, 0);
        if (c.result != 0) {
            // The log is shared by all cases, but path and errno together tell them apart: EACCES
            // on the root, EIO on the cluster directory.
            EXPECT_GE(log.Count("[ERROR][opendir " + c.path + " error:" + std::to_string(c.err)), 1U);
            // ceph-0 in the base path is readable, yet it is not recorded either: a failed listing
            // yields no partial inventory.
            EXPECT_TRUE(fresh.GetOsdList().empty());
        }
    }
}

}  // namespace

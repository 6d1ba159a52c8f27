// The inventory's MicroCeph root: one "ceph-<id>" directory per OSD, its block a
// link to the disk or to the opened dm-crypt device; no LVM. Read like the other
// roots; an absent root (no snap on the host) costs the steady refresh nothing until
// a change is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "OsdInfoMap.h"
#include "OsdPaths.h"
#include "OsdTestSupport.h"

using osdtest::Fsid;
using osdtest::OsdTree;
using osdtest::TestInventory;

namespace {

// Runs refreshes over a temporary host tree and compares the resulting records, opened directories
// and log with what the tree holds. SetUp scripts three bcache devices and makes an empty
// MicroCeph root, each test then adds or removes directories, and Records reduces the outcome to
// sorted text. The tests share one inventory per fixture, so its refresh history decides when a
// missing root is opened again.
class MicroCeph : public ::testing::Test {
protected:
    void SetUp() override
    {
        inventory.scriptPvs = true;
        inventory.scriptedDirs[kOsdDevDir] = {{"bcache0", DT_BLK}, {"bcache1", DT_BLK}, {"bcache2", DT_BLK}};
        tree.Dir().MakeDir(OsdTree::kMicroCephRel);
    }
    void TearDown() override { EXPECT_EQ(inventory.openDirStreams, 0) << "a directory stream was left open"; }
    static std::string InMicroCeph(const std::string& entry) { return kOsdMicroCephSubpath + entry; }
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

    LogCapture log;
    OsdTree tree;
    // Declared after tree, because its initializer takes both root paths from it.
    TestInventory inventory{tree.OsdBase(), "", "", tree.MicroCephRoot()};
};

TEST_F(MicroCeph, ItsOsdsJoinThoseOfTheBasePath)
{
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    tree.AddMicroCephOsd({"ceph-1", "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"});
    // An encrypted OSD's block names the opened device, whose stack leads down.
    tree.AddMicroCephOsd({"ceph-2", "bluestore\n", Fsid(2) + "\n", "mapper/luksosd-2", "nvme0n1p2"});
    // The text mapper/luksosd-2 names no bcache device, so the bcache2 expected below can come
    // only from this scripted stack.
    TestInventory::ScriptedStack crypt{kStackResolved, BlockStack{"dm-0", {BcacheReach{"bcache2", {}}}}};
    // The key is the path of the link itself, not the device it points to.
    inventory.stackOf[tree.MicroCephRoot() + "ceph-2/block"] = crypt;
    // What is no "ceph-<id>" is no OSD's.
    tree.AddMicroCephOsd({"osd-2", "bluestore\n", Fsid(3) + "\n", "bcache0", "nvme0n1p3"});

    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"ceph-0=bcache0", InMicroCeph("ceph-1") + "=bcache1",
                                                   InMicroCeph("ceph-2") + "=bcache2"}));
    // The record's name already carries the MicroCeph subpath, so its base is the directory above
    // that subpath, not the MicroCeph root.
    EXPECT_EQ(inventory.BaseOf(InMicroCeph("ceph-1")), tree.Dir().At("snap/"));
    std::vector<std::string> listed = inventory.GetListedDirs();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{tree.OsdBase(), tree.MicroCephRoot()}));
    EXPECT_EQ(log.Count(tree.Path()), 0U);
}

TEST_F(MicroCeph, AHostWithMicroCephAloneNeedsNoOtherRoot)
{
    tree.Dir().Remove("osd");
    tree.AddMicroCephOsd({"ceph-1", "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{InMicroCeph("ceph-1") + "=bcache1"});
    EXPECT_EQ(log.Count(tree.Path()), 0U);
}

TEST_F(MicroCeph, AnAbsentRootIsLookedForAgainOnlyWhenToldOrAtLongIntervals)
{
    tree.Dir().Remove("snap");
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // Taken as a baseline, since one refresh may open the root more than once.
    const int first = inventory.openDirCalls[tree.MicroCephRoot()];
    EXPECT_GE(first, 1);
    EXPECT_EQ(log.Count(tree.MicroCephRoot()), 0U);

    tree.AddMicroCephOsd({"ceph-1", "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"});
    // Starts at 1 so that one refresh of the interval is left over. Were the constant 4, three
    // refreshes would leave the open count at first, and the fourth, after the loop, would find
    // ceph-1.
    for (unsigned int i = 1; i < kAbsentRootLookRefreshes; ++i) {
        ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    }
    EXPECT_EQ(inventory.openDirCalls[tree.MicroCephRoot()], first);
    EXPECT_EQ(Records(), std::vector<std::string>{"ceph-0=bcache0"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"ceph-0=bcache0", InMicroCeph("ceph-1") + "=bcache1"}));

    tree.Dir().Remove("snap");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // Read after the refresh that meets the loss, so that the next one can be shown to add no
    // open.
    const int gone = inventory.openDirCalls[tree.MicroCephRoot()];
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(inventory.openDirCalls[tree.MicroCephRoot()], gone);
    tree.AddMicroCephOsd({"ceph-1", "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"});
    // Without this call the restored root would wait out the interval again, as in the loop above.
    inventory.LookAgainForRoots();
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"ceph-0=bcache0", InMicroCeph("ceph-1") + "=bcache1"}));
}

TEST_F(MicroCeph, ARootThatIsNoMicroCephRootIsRefused)
{
    // Nothing exists at this path, yet absence alone lets a refresh succeed, as the test above
    // shows; the -1 therefore comes from the form of the path.
    TestInventory other(tree.OsdBase(), "", "", tree.Dir().At("snap/osd/"));
    EXPECT_EQ(other.RefreshOsdInfoMap(), -1);
}

}  // namespace

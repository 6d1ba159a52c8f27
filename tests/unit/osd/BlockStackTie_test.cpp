// The rebuild follows each BlueStore record's links down the kernel's records of
// stacked devices and ties the record to every bcache device its data reaches,
// beside the link-text rule; the walks are scripted here through the inventory's
// hook, the walk itself has its own tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "OsdInfoMap.h"
#include "OsdPaths.h"
#include "OsdTestSupport.h"

using osdtest::Fsid;
using osdtest::OsdLayout;
using osdtest::OsdTree;
using osdtest::TestInventory;

namespace {

BlockStack Reaching(const std::vector<std::string>& bcaches)
{
    BlockStack stack;
    stack.device = "dm-9";
    for (const std::string& bcache : bcaches) {
        stack.reached.push_back(BcacheReach{bcache, {BlockLayer{"dm-9", false, "", ""}}});
    }
    return stack;
}

const std::string kUpdated = "[INFO][UpdateOsdInfoList succeed]";
const std::string kIncomplete = "[WARNING][UpdateOsdInfoList incomplete, retry in the next pass]";

class StackTie : public ::testing::Test {
protected:
    void SetUp() override
    {
        inventory.scriptPvs = true;
        inventory.scriptedDirs[kOsdDevDir] = {{"bcache0", DT_BLK}, {"bcache1", DT_BLK}};
    }
    void Script(const std::string& dir, const char* link, int result, const BlockStack& stack = BlockStack())
    {
        inventory.stackOf[tree.OsdDir(dir) + link] = TestInventory::ScriptedStack{result, stack};
    }
    const OsdInfo& Record(const std::string& fsid) const
    {
        for (const OsdInfo& info : inventory.GetOsdList()) {
            if (info.fsid == fsid) {
                return info;
            }
        }
        throw std::runtime_error("no record " + fsid);
    }

    LogCapture log;
    OsdTree tree;
    TestInventory inventory{tree.OsdBase()};
};

TEST_F(StackTie, TheLinksPathsAreFollowedInTheRebuildOnlyAndForBlueStoreOnly)
{
    tree.AddBlueStore("ceph-0", 0, "mapper/crypt0", "mapper/crypt0db");
    tree.AddOsd({"ceph-1", "filestore\n", Fsid(1) + "\n", "bcache0", ""});
    Script("ceph-0", kOsdBlockSuffix, kStackResolved, Reaching({"bcache1"}));
    Script("ceph-0", kOsdBlockDbSuffix, kStackResolved);  // a plain disk
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // The links' paths in the directory, never their texts.
    EXPECT_EQ(inventory.stacksResolved,
              (std::vector<std::string>{tree.OsdDir("ceph-0") + "/block", tree.OsdDir("ceph-0") + "/block.db"}));
    const OsdInfo& osd = Record(Fsid(0));
    EXPECT_EQ(osd.block, "bcache1");
    EXPECT_EQ(osd.dirName, "ceph-0");
    EXPECT_TRUE(osd.blockStack.Reaches("bcache1"));
    EXPECT_TRUE(osd.dbStack.reached.empty());
    EXPECT_TRUE(Record(Fsid(1)).block.empty());

    // A steady pass follows nothing.
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(inventory.stacksResolved.size(), 2U);
}

TEST_F(StackTie, TheLinkTextKeepsTheDeviceItNamesAndTheStackTiesEveryRecordOfADevice)
{
    // ceph-0's link names bcache0 while its stack leads to bcache1 too; ceph-1 and
    // ceph-2 both lie on bcache1 (two LVs of one volume group), and ceph-3 on an LV
    // over both devices.
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    tree.AddBlueStore("ceph-1", 1, "mapper/one");
    tree.AddBlueStore("ceph-2", 2, "mapper/two");
    tree.AddBlueStore("ceph-3", 3, "mapper/three");
    Script("ceph-0", kOsdBlockSuffix, kStackResolved, Reaching({"bcache0", "bcache1"}));
    Script("ceph-1", kOsdBlockSuffix, kStackResolved, Reaching({"bcache1"}));
    Script("ceph-2", kOsdBlockSuffix, kStackResolved, Reaching({"bcache1"}));
    Script("ceph-3", kOsdBlockSuffix, kStackResolved, Reaching({"bcache1", "bcache0"}));
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Record(Fsid(0)).block, "bcache0");
    EXPECT_EQ(Record(Fsid(1)).block, "bcache1");
    EXPECT_EQ(Record(Fsid(2)).block, "bcache1");
    // The first device of the listing that it reaches; the stack keeps the other.
    EXPECT_EQ(Record(Fsid(3)).block, "bcache0");
    EXPECT_TRUE(Record(Fsid(3)).blockStack.Reaches("bcache1"));
}

TEST_F(StackTie, OnlyAFailedReadLeavesTheRebuildOwed)
{
    struct Case {
        const char* what;
        const char* link;
        int result;
        bool complete;
    };
    const Case kCases[] = {
        {"a read of the data's stack failed", kOsdBlockSuffix, kStackReadFailed, false},
        {"a read of the database's stack failed", kOsdBlockDbSuffix, kStackReadFailed, false},
        {"the data's stack loops", kOsdBlockSuffix, kStackLoop, true},
        {"the data's stack is too deep", kOsdBlockSuffix, kStackTooDeep, true},
        {"the data's stack needs too many reads", kOsdBlockSuffix, kStackTooLarge, true},
        {"the data link leads to no block device", kOsdBlockSuffix, kStackNotBlockDevice, true},
        {"the kernel has no record of the device", kOsdBlockSuffix, kStackAbsent, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        OsdTree host;
        host.AddBlueStore("ceph-0", 0, "mapper/crypt0");
        host.AddBlueStore("ceph-1", 1, "bcache1");
        TestInventory fresh(host.OsdBase());
        fresh.scriptPvs = true;
        fresh.scriptedDirs[kOsdDevDir] = {{"bcache0", DT_BLK}, {"bcache1", DT_BLK}};
        // What a walk that ended early leaves: nothing.
        fresh.stackOf[host.OsdDir("ceph-0") + c.link] = TestInventory::ScriptedStack{c.result, Reaching({"bcache0"})};
        log.Reset();
        EXPECT_EQ(fresh.RefreshOsdInfoMap(), c.complete ? 0 : -1);
        EXPECT_EQ(log.Count(c.complete ? kUpdated : kIncomplete), 1U);
        EXPECT_EQ(fresh.rebuildPending, !c.complete);
        ASSERT_EQ(fresh.GetOsdList().size(), 2U);
        // The OSD is not tied by the stack; the rest of the rebuild is whole.
        for (const OsdInfo& info : fresh.GetOsdList()) {
            EXPECT_EQ(info.block, info.fsid == Fsid(1) ? "bcache1" : "");
            EXPECT_TRUE(info.blockStack.reached.empty());
            EXPECT_TRUE(info.dbStack.reached.empty());
        }
        // The next pass reads everything again only when the rebuild is owed.
        const size_t walks = fresh.stacksResolved.size();
        fresh.stackOf.clear();
        EXPECT_EQ(fresh.RefreshOsdInfoMap(), 0);
        EXPECT_EQ(fresh.stacksResolved.size(), c.complete ? walks : 2 * walks);
    }
}

TEST_F(StackTie, TheRealWalkOfALinkToAFileTiesNothingAndSaysWhy)
{
    // The temporary tree's links lead to plain files.
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    inventory.realStacks = true;
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(log.Count("[WARNING][" + tree.OsdDir("ceph-0") + "/block is not a block device]"), 1U);
    EXPECT_EQ(log.Count("[WARNING][" + tree.OsdDir("ceph-0") + "/block.db is not a block device]"), 1U);
    EXPECT_EQ(log.Count(kUpdated), 1U);
    EXPECT_EQ(Record(Fsid(0)).block, "bcache0");  // by its link text
    EXPECT_TRUE(Record(Fsid(0)).blockStack.reached.empty());
}

}  // namespace

// The inventory's third and fourth roots: Rook keeps each OSD's directory under its
// data directory as <rook root><namespace>/<cluster fsid>_<osd uuid> (its block
// entry a link) or, for an OSD on a volume claim, <rook root><namespace>/<claim>/
// ceph-<id> (copied device nodes); MicroCeph as <root>ceph-<id>. Read with the same
// probes, change detection and privilege window as the other roots; an absent root
// costs the steady refresh nothing until a change is told.
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

constexpr const char* kNs = "rook-ceph";
const std::string kHostEntry = Fsid(90) + "_" + Fsid(1);  // <cluster fsid>_<osd uuid>
constexpr const char* kClaim = "set1-data-0-x7k2p";

TEST(RookDirNames, OnlyRooksNamesWithTwoOrThreeSlashesAreRooks)
{
    struct Case {
        const char* name;
        bool rook;
        bool microCeph;
    };
    const Case kCases[] = {
        {"ceph-0", false, false},
        {"8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49/osd.3", false, false},
        {"rook/rook-ceph/set1-data-0-x7k2p", true, false},
        {"rook/rook-ceph/set1-data-0-x7k2p/ceph-3", true, false},
        // A namespace named like a cluster and a claim named like a daemon stay Rook's.
        {"rook/8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49/osd.3", true, false},
        {"rook/a/b/c/d", false, false},
        {"microceph/common/data/osd/ceph-3", false, true},
        {"microceph/common/data/osd/", false, false},
        {"microceph/common/data/osd/ceph-3/x", false, false},
        {"", false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsRookDirName(c.name), c.rook);
        EXPECT_EQ(IsMicroCephDirName(c.name), c.microCeph);
    }
    const char* const kCephDirs[] = {"ceph-0", "ceph-12"};
    for (const char* name : kCephDirs) {
        EXPECT_TRUE(IsCephOsdDirName(name)) << name;
    }
    const char* const kNotCephDirs[] = {"ceph-", "ceph-1a", "ceph-01x", "osd.1", "tmp", "ceph-12345678901"};
    for (const char* name : kNotCephDirs) {
        EXPECT_FALSE(IsCephOsdDirName(name)) << name;
    }
    const char* const kIds[] = {"0", "12", "4294967295"};
    for (const char* id : kIds) {
        EXPECT_TRUE(IsOsdIdText(id)) << id;
    }
    const char* const kNotIds[] = {"", "-1", "1a", "12345678901", "3 "};
    for (const char* id : kNotIds) {
        EXPECT_FALSE(IsOsdIdText(id)) << id;
    }
}

// An inventory over a temporary tree with the base path and the Rook root.
class Rook : public ::testing::Test {
protected:
    void SetUp() override
    {
        Identity() = IdentityCalls{};
        inventory.scriptPvs = true;
        inventory.scriptedDirs[kOsdDevDir] = {{"bcache0", DT_BLK}, {"bcache1", DT_BLK}, {"bcache2", DT_BLK}};
        tree.Dir().MakeDir("rook/" + std::string(kNs));
    }
    void TearDown() override
    {
        EXPECT_EQ(inventory.openDirStreams, 0) << "a directory stream was left open";
        Identity() = IdentityCalls{};
    }
    std::string InRook(const std::string& entry) const { return "rook/" + std::string(kNs) + "/" + entry; }
    std::string RookPath(const std::string& entry) const { return tree.RookRoot() + kNs + "/" + entry; }
    // A block device node in an OSD directory, as cp -a copies a claim's node.
    bool MakeNode(const std::string& path, unsigned int major, unsigned int minor) const
    {
        return ::mknod(path.c_str(), S_IFBLK | 0600, makedev(major, minor)) == 0;
    }
    // A claim's OSD directory, <claim>/ceph-<fsidNo>, whose block and block.db are
    // nodes, the block's stack reaching reached; false when this process may not
    // make nodes. The OSD's entry under the namespace: "<claim>/ceph-<fsidNo>".
    bool AddClaimOsd(const std::string& claim, unsigned fsidNo, const std::vector<std::string>& reached)
    {
        const std::string entry = ClaimEntry(claim, fsidNo);
        tree.AddRookOsd(kNs, {entry, "bluestore\n", Fsid(fsidNo) + "\n", "", ""}, std::to_string(fsidNo) + "\n");
        if (!MakeNode(RookPath(entry) + "/block", 8, 16 + fsidNo) ||
            !MakeNode(RookPath(entry) + "/block.db", 259, 1 + fsidNo)) {
            return false;
        }
        ScriptStack(entry + "/block", reached);
        inventory.stackOf[RookPath(entry) + "/block.db"] = {kStackResolved, BlockStack{"nvme0n1p1", {}}};
        return true;
    }
    static std::string ClaimEntry(const std::string& claim, unsigned id)
    {
        return claim + "/ceph-" + std::to_string(id);
    }
    void ScriptStack(const std::string& rel, const std::vector<std::string>& reached)
    {
        TestInventory::ScriptedStack block{kStackResolved, BlockStack{}};
        block.stack.device = reached.empty() ? "sdb" : reached.front();
        for (const std::string& bcache : reached) {
            block.stack.reached.push_back(BcacheReach{bcache, {}});
        }
        inventory.stackOf[RookPath(rel)] = block;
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
    const OsdInfo* RecordOf(const std::string& dirName) const
    {
        for (const OsdInfo& info : inventory.GetOsdList()) {
            if (info.dirName == dirName) {
                return &info;
            }
        }
        return nullptr;
    }

    LogCapture log;
    OsdTree tree;
    TestInventory inventory{tree.OsdBase(), "", tree.RookRoot()};
};

TEST_F(Rook, HostDiskOsdsJoinThoseOfTheBasePathWithTheirIds)
{
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    tree.AddRookOsd(kNs, {kHostEntry, "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"}, "7\n");
    // Rook's own directories beside the OSDs': a monitor's, the namespace's log.
    tree.Dir().MakeDir("rook/mon-a/data");
    tree.Dir().MakeDir("rook/" + std::string(kNs) + "/log");
    // An OSD whose whoami is no id is protected all the same.
    tree.AddRookOsd("other-ns", {"ceph-2", "bluestore\n", Fsid(2) + "\n", "bcache2", "nvme0n1p2"}, "two\n");

    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"ceph-0=bcache0", "rook/other-ns/ceph-2=bcache2",
                                                   InRook(kHostEntry) + "=bcache1"}));
    ASSERT_NE(RecordOf(InRook(kHostEntry)), nullptr);
    EXPECT_EQ(RecordOf(InRook(kHostEntry))->osdId, "7");
    EXPECT_EQ(RecordOf("rook/other-ns/ceph-2")->osdId, "");
    EXPECT_EQ(RecordOf("ceph-0")->osdId, "");
    EXPECT_EQ(inventory.BaseOf(InRook(kHostEntry)), tree.Base());

    std::vector<std::string> listed = inventory.GetListedDirs();
    std::sort(listed.begin(), listed.end());
    // Every entry of a namespace not named as a host disk's OSD may be a claim's.
    EXPECT_EQ(listed, (std::vector<std::string>{tree.OsdBase(), tree.RookRoot(), tree.RookRoot() + "mon-a/",
                                                tree.RookRoot() + "mon-a/data/", tree.RookRoot() + "other-ns/",
                                                tree.RookRoot() + "other-ns/ceph-2/", tree.RookRoot() + kNs + "/",
                                                tree.RookRoot() + kNs + "/log/"}));
    EXPECT_EQ(log.Count(tree.Path()), 0U);
}

TEST_F(Rook, AClaimsDeviceNodesStandForTheirDevices)
{
    if (!AddClaimOsd(kClaim, 3, {"bcache1"})) {
        GTEST_SKIP() << "no block nodes can be made here";
    }
    // A claim named like a bcache device: its name is a component of the node's
    // path, which ties nothing; nor does a node of a disk that is no bcache device.
    ASSERT_TRUE(AddClaimOsd("bcache0", 4, {}));
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{InRook(ClaimEntry("bcache0", 4)) + "=",
                                                   InRook(ClaimEntry(kClaim, 3)) + "=bcache1"}));
    const OsdInfo* claim = RecordOf(InRook(ClaimEntry(kClaim, 3)));
    ASSERT_NE(claim, nullptr);
    EXPECT_EQ(claim->blockLink, "block device 8:19");
    EXPECT_EQ(claim->dbLink, "block device 259:4");
    EXPECT_EQ(claim->osdId, "3");
    EXPECT_EQ(inventory.BaseOf(InRook(ClaimEntry(kClaim, 3))), tree.Base());
    // The stacks are walked from the nodes themselves.
    EXPECT_NE(std::find(inventory.stacksResolved.begin(), inventory.stacksResolved.end(),
                        RookPath(ClaimEntry(kClaim, 3)) + "/block"),
              inventory.stacksResolved.end());
    EXPECT_EQ(log.Count("readlink"), 0U);
}

TEST_F(Rook, AClaimsOsdIsItsCephDirectoryAndAnEncryptedOnesBlockItsOpenedDevice)
{
    if (!AddClaimOsd(kClaim, 3, {"bcache1"})) {
        GTEST_SKIP() << "no block nodes can be made here";
    }
    // An encrypted claim: block-tmp is the raw claim, block the opened dm-crypt
    // device over it (another number), block.wal a node too.
    const std::string crypt = ClaimEntry("set1-data-1-m3v8d", 5);
    tree.AddRookOsd(kNs, {crypt, "bluestore\n", Fsid(5) + "\n", "", ""}, "5\n");
    ASSERT_TRUE(MakeNode(RookPath(crypt) + "/block-tmp", 8, 32));
    ASSERT_TRUE(MakeNode(RookPath(crypt) + "/block", 253, 4));
    ASSERT_TRUE(MakeNode(RookPath(crypt) + "/block.db", 259, 9));
    ASSERT_TRUE(MakeNode(RookPath(crypt) + "/block.wal", 259, 10));
    ScriptStack(crypt + "/block", {"bcache2"});
    ScriptStack(crypt + "/block-tmp", {"bcache0"});
    inventory.stackOf[RookPath(crypt) + "/block.db"] = {kStackResolved, BlockStack{"nvme0n1p2", {}}};
    // Beside the OSD, in a claim's directory: what is no "ceph-<id>" is no OSD's.
    tree.AddRookOsd(kNs, {kClaim + std::string("/lost+found"), "bluestore\n", Fsid(6) + "\n", "bcache0", "x"});
    tree.AddRookOsd(kNs, {kClaim + std::string("/ceph-x"), "bluestore\n", Fsid(7) + "\n", "bcache0", "x"});
    // A host disk's OSD directory is not looked into for a claim's.
    tree.AddRookOsd(kNs, {kHostEntry, "bluestore\n", Fsid(1) + "\n", "bcache0", "nvme0n1p1"}, "7\n");

    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(),
              (std::vector<std::string>{InRook(kHostEntry) + "=bcache0", InRook(ClaimEntry(kClaim, 3)) + "=bcache1",
                                        InRook(crypt) + "=bcache2"}));
    const OsdInfo* encrypted = RecordOf(InRook(crypt));
    ASSERT_NE(encrypted, nullptr);
    EXPECT_EQ(encrypted->blockLink, "block device 253:4");
    EXPECT_EQ(encrypted->osdId, "5");
    EXPECT_EQ(
        std::find(inventory.stacksResolved.begin(), inventory.stacksResolved.end(), RookPath(crypt) + "/block-tmp"),
        inventory.stacksResolved.end());
    EXPECT_EQ(inventory.openDirCalls[RookPath(kHostEntry) + "/"], 0);

    std::vector<std::string> listed = inventory.GetListedDirs();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{tree.OsdBase(), tree.RookRoot(), tree.RookRoot() + kNs + "/",
                                                RookPath(kClaim) + "/", RookPath("set1-data-1-m3v8d") + "/"}));
    EXPECT_EQ(log.Count(tree.Path()), 0U);
}

TEST_F(Rook, AnAbsentRootIsLookedForAgainOnlyWhenToldOrAtLongIntervals)
{
    tree.Dir().Remove("rook");
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    const int first = inventory.openDirCalls[tree.RookRoot()];
    EXPECT_GE(first, 1);
    EXPECT_EQ(log.Count(tree.RookRoot()), 0U);

    // The root appears just after a look: steady refreshes do not see it...
    tree.AddRookOsd(kNs, {kHostEntry, "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"}, "7\n");
    for (unsigned int i = 1; i < kAbsentRootLookRefreshes; ++i) {
        ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    }
    EXPECT_EQ(inventory.openDirCalls[tree.RookRoot()], first);
    EXPECT_EQ(Records(), std::vector<std::string>{"ceph-0=bcache0"});
    // ...until the longest interval is over.
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"ceph-0=bcache0", InRook(kHostEntry) + "=bcache1"}));

    // A root that is there is listed in every refresh; once gone, it is looked for
    // again at the next refresh after a told change.
    tree.Dir().Remove("rook");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{"ceph-0=bcache0"});
    const int gone = inventory.openDirCalls[tree.RookRoot()];
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(inventory.openDirCalls[tree.RookRoot()], gone);
    tree.AddRookOsd(kNs, {kHostEntry, "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"}, "7\n");
    inventory.LookAgainForRoots();
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"ceph-0=bcache0", InRook(kHostEntry) + "=bcache1"}));
}

TEST_F(Rook, AHostWithRookAloneNeedsNoOtherRoot)
{
    tree.Dir().Remove("osd");
    tree.AddRookOsd(kNs, {kHostEntry, "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"}, "7\n");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{InRook(kHostEntry) + "=bcache1"});
    EXPECT_EQ(log.Count(tree.Path()), 0U);
}

TEST_F(Rook, RookDirectoriesAreListedAndReadInsideThePrivilegeWindow)
{
    tree.AddRookOsd(kNs, {kHostEntry, "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"}, "7\n");
    {
        EffectiveUser user(kLogCaptureUser);
        ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    }
    EXPECT_EQ(Identity().setuidCalls, 2);  // listing and rebuild, as with the base path alone
    EXPECT_EQ(inventory.openDirEuid[tree.RookRoot()], (std::vector<uid_t>{0, 0}));
    EXPECT_EQ(inventory.openDirEuid[tree.RookRoot() + kNs + "/"], (std::vector<uid_t>{0, 0}));
    EXPECT_EQ(inventory.stackEuid, (std::vector<uid_t>{0, 0}));
    EXPECT_EQ(Records(), std::vector<std::string>{InRook(kHostEntry) + "=bcache1"});
}

TEST_F(Rook, ARookDirectoryThatCannotBeReadLeavesTheListingFailed)
{
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    tree.AddRookOsd(kNs, {kHostEntry, "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"}, "7\n");
    struct Case {
        const char* what;
        std::string path;
        int err;
        int result;  // of the refresh
    };
    const Case kCases[] = {
        {"the Rook root is unreadable", tree.RookRoot(), EACCES, -1},
        {"a namespace directory is unreadable", tree.RookRoot() + kNs + "/", EIO, -1},
        {"the namespace went away after the root was listed", tree.RookRoot() + kNs + "/", ENOENT, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TestInventory fresh(tree.OsdBase(), "", tree.RookRoot());
        fresh.scriptPvs = true;
        fresh.scriptedDirs[kOsdDevDir] = {{"bcache0", DT_BLK}};
        fresh.openDirFault = [&c](const std::string& path, int) { return path == c.path ? c.err : 0; };
        EXPECT_EQ(fresh.RefreshOsdInfoMap(), c.result);
        EXPECT_EQ(fresh.openDirStreams, 0);
        if (c.result != 0) {
            EXPECT_GE(log.Count("[ERROR][opendir " + c.path + " error:" + std::to_string(c.err)), 1U);
            EXPECT_TRUE(fresh.GetOsdList().empty());
        }
    }
}

}  // namespace

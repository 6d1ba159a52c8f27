// The OSD inventory: its listings, change detection, rebuild, privilege window and
// the tie between a bcache device and the BlueStore record whose data it carries.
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

using osdtest::DirEntryLayout;
using osdtest::Fsid;
using osdtest::OsdTree;
using osdtest::PvsStub;
using osdtest::Record;
using osdtest::TestInventory;

namespace {

// Non-root effective user for the privilege tests. Since it differs from 0, a recorded effective
// user shows directly whether a call ran inside or outside the raised window.
constexpr uid_t kDaemonUser = kLogCaptureUser;

// Wraps the names as DT_BLK entries, the type the device listing accepts, and keeps their order
// because the listing must return them in that order.
std::vector<DirEntryLayout> BlockDevices(const std::vector<std::string>& names)
{
    std::vector<DirEntryLayout> entries;
    for (const std::string& name : names) {
        entries.push_back({name, DT_BLK});
    }
    return entries;
}

// Only scripts the entries of a listing. The directories themselves must still exist in the tree,
// since the inventory reads each fsid from the real files behind the name.
std::vector<DirEntryLayout> Dirs(const std::vector<std::string>& names)
{
    std::vector<DirEntryLayout> entries;
    for (const std::string& name : names) {
        entries.push_back({name, DT_DIR});
    }
    return entries;
}

// An inventory over a temporary OSD tree with a fabricated /dev and a pvs that
// knows no physical volume.
class Inventory : public ::testing::Test {
protected:
    // Identity() is shared by all tests in the process, so counters and failure switches are
    // cleared here as well as in TearDown.
    void SetUp() override
    {
        Identity() = IdentityCalls{};
        inventory.scriptPvs = true;
        // An empty listing, not a missing one: /dev opens normally and holds nothing, so block
        // devices on the host running the tests cannot influence a result.
        inventory.scriptedDirs[kOsdDevDir] = {};
    }
    // Runs after every test of this fixture, so the refreshes that fail half way are also checked
    // for streams they opened and did not close. The identity reset keeps a failSetuid or
    // failSeteuid switch from reaching the next test.
    void TearDown() override
    {
        EXPECT_EQ(inventory.openDirStreams, 0) << "a directory stream was left open";
        EXPECT_EQ(inventory.openPipes, 0) << "a command stream was left open";
        Identity() = IdentityCalls{};
    }

    void SetDevices(const std::vector<std::string>& names) { inventory.scriptedDirs[kOsdDevDir] = BlockDevices(names); }
    // Number of times the base path was opened, which is how these tests detect a rebuild: a
    // refresh opens it once to list the fsids, and a rebuild opens it once more. A growth of 1
    // means nothing changed, a growth of 2 means the list was rebuilt.
    int BaseOpens() { return inventory.openDirCalls[tree.OsdBase()]; }
    // One entry per record, in list order. A record that no device was tied to contributes an
    // empty string, so the result also shows what stayed unmatched.
    std::vector<std::string> Blocks() const
    {
        std::vector<std::string> blocks;
        for (const OsdInfo& info : inventory.GetOsdList()) {
            blocks.push_back(info.block);
        }
        return blocks;
    }
    std::vector<std::string> Fsids() const
    {
        std::vector<std::string> fsids;
        for (const OsdInfo& info : inventory.GetOsdList()) {
            fsids.push_back(info.fsid);
        }
        return fsids;
    }

    // Lines mentioning this test's own tree, whatever other tests log meanwhile.
    size_t TreeLines() const { return log.Count(tree.Path()); }

    LogCapture log;
    OsdTree tree;
    // Must stay below tree: members are initialised in declaration order, and this initialiser
    // already asks the tree for its base path.
    TestInventory inventory{tree.OsdBase()};
};

}  // namespace

TEST(OsdInfoMapConstruction, StartsEmptyWithRoomFor36)
{
    // Built on the production path, but nothing is refreshed, so the test does not depend on that
    // directory existing.
    TestInventory inventory(kOsdBasePath);
    EXPECT_EQ(inventory.osdBasePath, "/var/lib/ceph/osd/");
    EXPECT_EQ(inventory.cacheType, 1);
    EXPECT_TRUE(inventory.GetOsdList().empty());
    EXPECT_TRUE(inventory.bcacheDevList.empty());
    EXPECT_TRUE(inventory.osdFsidList.empty());
    // At least 36 rather than exactly 36, because a vector may reserve more than it is asked for.
    EXPECT_GE(inventory.osdList.capacity(), 36u);
    EXPECT_GE(inventory.bcacheDevList.capacity(), 36u);
    EXPECT_GE(inventory.osdFsidList.capacity(), 36u);
    // No rebuild may be owed at the start. Otherwise a host without OSDs and bcache devices would
    // rebuild on its first refresh although both lists are still empty.
    EXPECT_FALSE(inventory.rebuildPending);
}

TEST(LinkHasPathComponent, MatchesWholeComponentsOnly)
{
    struct Case {
        const char* link;
        const char* text;
        bool expected;
    };
    // A hit counts only when a slash or an end of the string stands on both sides. In
    // /dev/bcache10 the text bcache1 is followed by 0 and is rejected, yet
    // /dev/bcache10/../bcache1 matches, so the search has to go on after a rejected hit. The text
    // may span several components, as dev/vg does, and an empty text matches nothing.
    const Case kCases[] = {
        {"/dev/bcache0", "bcache0", true},
        {"/dev/bcache1", "bcache1", true},
        {"/dev/bcache10", "bcache1", false},
        {"/dev/bcache1", "bcache10", false},
        {"/dev/bcache0p1", "bcache0", false},
        {"/dev/xbcache0", "bcache0", false},
        {"bcache0", "bcache0", true},
        {"/dev/bcache1/", "bcache1", true},
        {"/dev/bcache10/../bcache1", "bcache1", true},
        {"/dev/ceph-1/osd-block-9", "ceph-1", true},
        {"/dev/ceph-10/osd-block-9", "ceph-1", false},
        {"/dev/ceph-1/osd-block-9", "ceph-10", false},
        {"/dev/mapper/ceph--1-osd--block", "ceph-1", false},
        {"/dev/vg/lv", "dev/vg", true},
        {"", "bcache0", false},
        {"/dev/bcache0", "", false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(LinkHasPathComponent(c.link, c.text), c.expected) << c.link << " / " << c.text;
    }
}

TEST(OsdInfoMapChange, ComparesListsInOrder)
{
    using List = std::vector<std::string>;
    struct Case {
        List remembered;
        List fresh;
        bool changed;
    };
    const Case kCases[] = {
        {{}, {}, false},
        {{}, {"a"}, true},
        {{"a"}, {}, true},
        {{"a", "b"}, {"a", "b"}, false},
        {{"a", "b"}, {"b", "a"}, true},
        {{"a"}, {"ab"}, true},
        {{"abc"}, {"abd"}, true},
        {{"a", "b"}, {"a", "b", "c"}, true},
    };
    // Both change checks run through the same table because they share one rule: the lists are
    // equal only with the same names in the same order. A mere swap of a and b therefore counts as
    // a change.
    for (const Case& c : kCases) {
        TestInventory inventory("/x/");
        inventory.osdFsidList = c.remembered;
        inventory.bcacheDevList = c.remembered;
        EXPECT_EQ(inventory.IsOsdFsidListChanged(c.fresh), c.changed);
        EXPECT_EQ(inventory.IsBcacheDevListChanged(c.fresh), c.changed);
    }
}

TEST(OsdInfoMapChange, SetReplacesTheRememberedList)
{
    TestInventory inventory("/x/");
    inventory.SetOsdFsidList({"f1", "f2"});
    inventory.SetBcacheDevList({"bcache0"});
    // The second call must drop f1 and f2 rather than append to them, and must leave the device
    // list alone.
    inventory.SetOsdFsidList({"f3"});
    EXPECT_EQ(inventory.osdFsidList, std::vector<std::string>{"f3"});
    EXPECT_EQ(inventory.bcacheDevList, std::vector<std::string>{"bcache0"});
}

TEST(FilterCacheDev, KeepsBcacheNamesOnlyForCacheType1)
{
    TestInventory inventory("/x/");
    EXPECT_EQ(inventory.FilterCacheDev("bcache0"), 0);
    // The bare prefix is not a device name; something has to follow it. The result 0 means keep
    // and -1 means skip.
    EXPECT_EQ(inventory.FilterCacheDev("bcache"), -1);
    EXPECT_EQ(inventory.FilterCacheDev("sdb"), -1);
    // With another cache type even a proper bcache name is turned away, so the device listing
    // would come back empty.
    for (int other : {0, 2, -1}) {
        inventory.cacheType = other;
        EXPECT_EQ(inventory.FilterCacheDev("bcache0"), -1) << other;
    }
}

TEST_F(Inventory, DeviceListingKeepsBcacheBlockDevicesInListingOrder)
{
    // Name and entry type must both fit. bcache1, bcache2 and bcache3 have good names but are a
    // link, a directory and a character device, while sda and bcache are block devices with the
    // wrong name. bcache0p1 stays, as the filter looks at the start of the name and does not
    // demand a plain number after it.
    inventory.scriptedDirs[kOsdDevDir] = {
        {"bcache10", DT_BLK}, {"sda", DT_BLK},     {"bcache", DT_BLK},  {"bcache0p1", DT_BLK},
        {"bcache1", DT_LNK},  {"bcache2", DT_DIR}, {"bcache3", DT_CHR}, {"bcache0", DT_BLK},
    };
    std::vector<std::string> devs;
    ASSERT_EQ(inventory.GetBcacheDevList(devs), 0);
    EXPECT_EQ(devs, (std::vector<std::string>{"bcache10", "bcache0p1", "bcache0"}));
}

TEST_F(Inventory, DeviceListingFailsWhenDevIsMissingOrUnopenable)
{
    std::vector<std::string> devs;
    // The hook returns the errno to inject for a path, and 0 for no fault.
    inventory.accessFault = [](const std::string& path, int) { return path == "/dev" ? ENOENT : 0; };
    EXPECT_EQ(inventory.GetBcacheDevList(devs), -1);
    // The access check comes first, so a missing /dev is reported without an attempt to open it.
    EXPECT_EQ(inventory.openDirCalls["/dev"], 0);
    // At least one line, not exactly one: the message does not name this test's own tree, so the
    // same text logged by another test could be counted too.
    EXPECT_GE(log.Count("[ERROR][access /dev error:2 No such file or directory]"), 1u);

    inventory.accessFault = nullptr;
    inventory.openDirFault = [](const std::string& path, int) { return path == "/dev" ? EACCES : 0; };
    EXPECT_EQ(inventory.GetBcacheDevList(devs), -1);
    EXPECT_TRUE(devs.empty());
    EXPECT_GE(log.Count("[ERROR][opendir /dev error:13 Permission denied]"), 1u);
}

TEST_F(Inventory, FsidListingTakesValidDirectoriesInListingOrder)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    tree.AddBlueStore("osd1", 1, "bcache1");
    // One character is cut from the fsid, which makes this otherwise well-formed OSD invalid.
    tree.AddOsd({"short", "bluestore\n", Fsid(2).substr(1), "", ""});
    tree.AddBlueStore(".hidden", 3, "bcache3");
    tree.AddBlueStore("unknown-type", 4, "bcache4");
    tree.Dir().Symlink("osd/link", tree.OsdDir("osd0"));
    tree.Dir().WriteFile("osd/file", "");
    // Of the eight entries only osd1 and osd0 qualify. The link would yield the fsid of osd0 a
    // second time if it were followed, and .hidden and unknown-type hold valid records but are
    // skipped for their name and their entry type. Nothing exists behind absent, which costs that
    // entry alone and does not fail the listing.
    inventory.scriptedDirs[tree.OsdBase()] = {
        {"osd1", DT_DIR},    {"link", DT_LNK},   {"short", DT_DIR},
        {".hidden", DT_DIR}, {"file", DT_REG},   {"unknown-type", DT_UNKNOWN},
        {"osd0", DT_DIR},    {"absent", DT_DIR},
    };
    std::vector<std::string> fsids;
    ASSERT_EQ(inventory.GetOsdFsidList(fsids), 0);
    EXPECT_EQ(fsids, (std::vector<std::string>{Fsid(1), Fsid(0)}));
}

TEST_F(Inventory, FsidListingOfARealDirectory)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    tree.AddOsd({"osd1", "filestore\n", Fsid(1), "", ""});
    // One character too many is refused just like one too few. The filestore OSD above is
    // accepted, so the engine type plays no part in this listing.
    tree.AddOsd({"bad", "bluestore\n", Fsid(2) + "x", "", ""});
    tree.Dir().Symlink("osd/link", tree.OsdDir("osd0"));
    std::vector<std::string> fsids;
    ASSERT_EQ(inventory.GetOsdFsidList(fsids), 0);
    // The order in which a real directory returns its entries is unspecified, so the result is
    // sorted before it is compared.
    std::sort(fsids.begin(), fsids.end());
    EXPECT_EQ(fsids, (std::vector<std::string>{Fsid(0), Fsid(1)}));
}

TEST_F(Inventory, BasePathWithoutTrailingSlashRefusesEveryRefresh)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    inventory.osdBasePath = tree.Path() + "/osd";
    SetDevices({"bcache0"});
    // The path is checked before any access or opendir call, and the second refresh shows that the
    // refusal holds for each call and not just for the first.
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    EXPECT_TRUE(inventory.openDirCalls.empty());
    EXPECT_TRUE(inventory.accessCalls.empty());
    EXPECT_TRUE(inventory.GetOsdList().empty());
    EXPECT_EQ(TreeLines(), 0u);  // refused without a message

    TestInventory empty("");
    EXPECT_EQ(empty.RefreshOsdInfoMap(), -1);
    EXPECT_TRUE(empty.openDirCalls.empty());
}

TEST_F(Inventory, NothingToFindNeverRebuilds)
{
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
    }
    EXPECT_EQ(BaseOpens(), 3);  // the listing only, never a rebuild
    EXPECT_TRUE(inventory.GetOsdList().empty());
}

TEST_F(Inventory, FirstRefreshRebuildsAndUnchangedRefreshesDoNot)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    tree.AddOsd({"osd1", "filestore\n", Fsid(1), "", ""});
    tree.AddOsd({"osd2", "seastore\n", Fsid(2), "", ""});
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // One open for the fsid listing and one for the rebuild that the new fsids trigger.
    EXPECT_EQ(BaseOpens(), 2);
    EXPECT_GE(log.Count("[INFO][UpdateOsdInfoList succeed]"), 1u);
    ASSERT_EQ(inventory.GetOsdList().size(), 3u);
    // Records are told apart by fsid because the real directory gives no fixed order. All three
    // engines enter the list, but links are filled in for BlueStore alone.
    for (const OsdInfo& info : inventory.GetOsdList()) {
        if (info.fsid == Fsid(0)) {
            EXPECT_EQ(info.engineType, kEngineBlueStore);
            EXPECT_EQ(info.blockLink, tree.DevPath("bcache0"));
            EXPECT_EQ(info.dbLink, tree.DevPath("nvme0n1"));
        } else {
            EXPECT_NE(info.engineType, kEngineBlueStore);
            EXPECT_TRUE(info.blockLink.empty());
            EXPECT_TRUE(info.dbLink.empty());
        }
        EXPECT_TRUE(info.block.empty());  // no bcache device in /dev yet
    }
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // Two more refreshes add one open each, 2 + 2 = 4, so neither of them rebuilt.
    EXPECT_EQ(BaseOpens(), 4);
    EXPECT_EQ(inventory.GetOsdList().size(), 3u);
}

TEST_F(Inventory, ANewBcacheDeviceAloneRebuildsAndMatches)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Blocks(), std::vector<std::string>{""});
    const int opens = BaseOpens();
    SetDevices({"bcache0"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // The fsids are the same as before, so the second extra open can only come from the changed
    // device list.
    EXPECT_EQ(BaseOpens(), opens + 2);
    EXPECT_EQ(Blocks(), std::vector<std::string>{"bcache0"});
    EXPECT_EQ(inventory.bcacheDevList, std::vector<std::string>{"bcache0"});
}

TEST_F(Inventory, ARemovedOsdDirectoryLeavesTheList)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    tree.AddBlueStore("osd1", 1, "bcache1");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    ASSERT_EQ(inventory.GetOsdList().size(), 2u);
    tree.RemoveOsd("osd0");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // A rebuild replaces the records instead of merging into them; otherwise the record of the
    // removed OSD would stay.
    EXPECT_EQ(Fsids(), std::vector<std::string>{Fsid(1)});
    EXPECT_EQ(inventory.osdFsidList, std::vector<std::string>{Fsid(1)});
}

TEST_F(Inventory, TheSameDirectoriesInAnotherOrderRebuild)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    tree.AddBlueStore("osd1", 1, "bcache1");
    inventory.scriptedDirs[tree.OsdBase()] = Dirs({"osd0", "osd1"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Fsids(), (std::vector<std::string>{Fsid(0), Fsid(1)}));
    // Nothing was added or removed, but the comparison goes by position. The price is one rebuild,
    // and the records then follow the new order.
    inventory.scriptedDirs[tree.OsdBase()] = Dirs({"osd1", "osd0"});
    const int opens = BaseOpens();
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(BaseOpens(), opens + 2);
    EXPECT_EQ(Fsids(), (std::vector<std::string>{Fsid(1), Fsid(0)}));
}

TEST_F(Inventory, AShortFsidNeitherEntersNorTriggers)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    const int opens = BaseOpens();
    // Dropping one character and adding a newline gives a file as long as a bare valid fsid. The
    // entry must still be refused, so the line ending may not count towards the length.
    tree.AddOsd({"osd1", "bluestore\n", Fsid(1).substr(1) + "\n", "bcache1", "nvme0n1"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // Only the listing opened the base path: the bad fsid was dropped before the comparison and
    // could not look like a change.
    EXPECT_EQ(BaseOpens(), opens + 1);
    EXPECT_EQ(Fsids(), std::vector<std::string>{Fsid(0)});
    EXPECT_EQ(inventory.osdFsidList, std::vector<std::string>{Fsid(0)});
}

TEST_F(Inventory, FailedListingsReturnMinusOne)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    // Missing base path: refused before any privilege change.
    {
        TestInventory missing(tree.Path() + "/absent/");
        // Run as the daemon's user so that a raise would show up in the identity counters, which
        // are expected to stay at zero below.
        EffectiveUser user(kDaemonUser);
        EXPECT_EQ(missing.RefreshOsdInfoMap(), -1);
        EXPECT_TRUE(missing.openDirCalls.empty());
    }
    EXPECT_EQ(log.Count("[ERROR][access " + tree.Path() + "/absent/ error:2 No such file or directory]"), 1u);
    EXPECT_EQ(Identity().setuidCalls, 0);
    EXPECT_EQ(Identity().seteuidCalls, 0);

    inventory.openDirFault = [this](const std::string& path, int) { return path == tree.OsdBase() ? EACCES : 0; };
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    EXPECT_TRUE(inventory.osdFsidList.empty());
    // The fsids are listed before the devices, and a failure there ends the refresh, so /dev is
    // not reached.
    EXPECT_EQ(inventory.openDirCalls["/dev"], 0);
    EXPECT_EQ(log.Count("[ERROR][opendir " + tree.OsdBase() + " error:13 Permission denied]"), 1u);
}

TEST_F(Inventory, PrivilegeWindowCoversTheOsdScansAndPvsButNotDev)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    SetDevices({"bcache0", "bcache1"});
    {
        EffectiveUser user(kDaemonUser);
        ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
        EXPECT_EQ(::geteuid(), kDaemonUser);
    }
    // The refresh opens two windows, each a setuid(0) followed by a seteuid back to the daemon's
    // user. The first covers the fsid listing, then /dev is read as the daemon's user, and the
    // second covers the rebuild with its scan and the pvs call.
    EXPECT_EQ(Identity().setuidCalls, 2);  // listing and rebuild
    EXPECT_EQ(Identity().seteuidCalls, 2);
    EXPECT_EQ(Identity().lastSeteuid, kDaemonUser);
    EXPECT_EQ(inventory.openDirEuid[tree.OsdBase()], (std::vector<uid_t>{0, 0}));
    EXPECT_EQ(inventory.openDirEuid["/dev"], std::vector<uid_t>{kDaemonUser});
    EXPECT_EQ(inventory.popenEuid, std::vector<uid_t>{0});  // one listing for both devices
    // bcache1 has no OSD behind it and adds no record; devices are only tied to records that the
    // scan found.
    EXPECT_EQ(Blocks(), std::vector<std::string>{"bcache0"});

    Identity() = IdentityCalls{};
    {
        EffectiveUser user(kDaemonUser);
        ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    }
    EXPECT_EQ(Identity().setuidCalls, 1);  // nothing changed: the listing only
    EXPECT_EQ(Identity().seteuidCalls, 1);
    // The recorded users accumulate over both refreshes, hence two entries. /dev is read again
    // even when nothing has changed, because that reading is what detects a change.
    EXPECT_EQ(inventory.openDirEuid["/dev"], (std::vector<uid_t>{kDaemonUser, kDaemonUser}));
}

TEST_F(Inventory, TheLvmListingRunsInsideTheWindow)
{
    PvsStub pvs;
    pvs.SetListing(PvsStub::Listing({{"bcache0", "ceph-1"}}));
    inventory.scriptPvs = false;
    // The link names the volume group and not the device, so bcache0 can be found only through the
    // group that the pvs listing reports for it.
    tree.AddBlueStore("osd0", 0, "ceph-1/osd-block-0");
    SetDevices({"bcache0"});
    {
        EffectiveUser user(kDaemonUser);
        ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    }
    EXPECT_EQ(pvs.Calls(), std::vector<std::string>{PvsStub::kListingCall});
    EXPECT_EQ(inventory.popenEuid, std::vector<uid_t>{0});
    EXPECT_EQ(Blocks(), std::vector<std::string>{"bcache0"});
}

TEST_F(Inventory, RunningAsRootMakesNoIdentityCalls)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    SetDevices({"bcache0"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // The effective user is already 0, so there is nothing to raise and nothing to return to.
    EXPECT_EQ(Identity().setuidCalls, 0);
    EXPECT_EQ(Identity().seteuidCalls, 0);
}

TEST_F(Inventory, FailedRaiseSkipsTheScan)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    Identity().failSetuid = true;
    {
        EffectiveUser user(kDaemonUser);
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    }
    EXPECT_EQ(BaseOpens(), 0);
    // The raise did not happen, so there is nothing to undo and no return may be attempted.
    EXPECT_EQ(Identity().seteuidCalls, 0);
    EXPECT_GE(log.Count("[ERROR][setuid(0) failed: Operation not permitted ]"), 1u);
}

TEST_F(Inventory, FailedReturnAfterTheFsidListingGives0x7fff)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    Identity().failSeteuid = true;
    {
        EffectiveUser user(kDaemonUser);
        // A failed return has its own code, distinct from the -1 of a failed listing. The refresh
        // stops there: neither is /dev listed nor are the fsids just read remembered.
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0x7fff);
        EXPECT_EQ(::geteuid(), 0u);  // left with user 0
    }
    EXPECT_EQ(inventory.openDirCalls["/dev"], 0);
    EXPECT_TRUE(inventory.osdFsidList.empty());
    EXPECT_GE(log.Count("[ERROR][seteuid(" + std::to_string(kDaemonUser) + ") failed: Operation not permitted ]"), 1u);
}

TEST_F(Inventory, UnopenableBasePathAfterTheRaise)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    inventory.openDirFault = [this](const std::string& path, int) { return path == tree.OsdBase() ? EACCES : 0; };
    {
        EffectiveUser user(kDaemonUser);
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    }
    // The open fails inside the window, and the daemon's user must still be restored before -1 is
    // returned.
    EXPECT_EQ(Identity().setuidCalls, 1);
    EXPECT_EQ(Identity().seteuidCalls, 1);

    Identity() = IdentityCalls{};
    Identity().failSeteuid = true;
    {
        EffectiveUser user(kDaemonUser);
        // Both the open and the return fail here, and the failed return decides the result: 0x7fff
        // replaces -1.
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0x7fff);
    }
}

TEST_F(Inventory, FailedReturnAtTheEndOfARebuildKeepsTheRebuiltList)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    SetDevices({"bcache0"});
    // The listing returns to the daemon's user; the rebuild's return fails.
    inventory.accessFault = [](const std::string& path, int) {
        if (path == "/dev") {
            Identity().failSeteuid = true;
        }
        return 0;
    };
    {
        EffectiveUser user(kDaemonUser);
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0x7fff);
        EXPECT_EQ(::geteuid(), 0u);
    }
    EXPECT_EQ(Identity().seteuidCalls, 2);
    // The new records are in place before the window closes, so they remain although the refresh
    // reports 0x7fff.
    EXPECT_EQ(Blocks(), std::vector<std::string>{"bcache0"});
}

TEST_F(Inventory, AFailedRebuildLeavesTheListAsItWas)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    SetDevices({"bcache0"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    ASSERT_EQ(Blocks(), std::vector<std::string>{"bcache0"});
    inventory.openDirFault = [this](const std::string& path, int) { return path == tree.OsdBase() ? EIO : 0; };
    // Called directly, since a refresh would fail in its own fsid listing before it got as far as
    // the rebuild.
    EXPECT_EQ(inventory.UpdateOsdInfoList(), -1);
    inventory.openDirFault = nullptr;
    // The same expectation for the earlier step, the access check. In both cases the old records
    // must survive, so they may not be cleared before the base path has been opened.
    inventory.accessFault = [this](const std::string& path, int) { return path == tree.OsdBase() ? ENOENT : 0; };
    EXPECT_EQ(inventory.UpdateOsdInfoList(), -1);
    EXPECT_EQ(Blocks(), std::vector<std::string>{"bcache0"});
    EXPECT_EQ(Fsids(), std::vector<std::string>{Fsid(0)});
}

// The mended fault: a change stored before a failing step used to be lost.
TEST_F(Inventory, AChangeSeenBeforeAFailedDevListingIsRebuiltNextTime)
{
    SetDevices({"bcache0"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);  // /dev is remembered, no OSD yet
    tree.AddBlueStore("osd0", 0, "bcache0");
    // The call number counts per path: the first refresh made open 1 of /dev, so the fault hits
    // the second refresh only and needs no removal afterwards.
    inventory.openDirFault = [](const std::string& path, int call) { return path == "/dev" && call == 2 ? EMFILE : 0; };
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    EXPECT_EQ(inventory.osdFsidList, std::vector<std::string>{Fsid(0)});  // stored at once
    EXPECT_TRUE(inventory.GetOsdList().empty());

    // Both remembered lists now equal the fresh ones, so comparing them shows no change. The
    // rebuild happens only because the owed one is remembered separately from the lists.
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Blocks(), std::vector<std::string>{"bcache0"});
    const int opens = BaseOpens();
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(BaseOpens(), opens + 1);  // and then nothing more
}

TEST_F(Inventory, AChangeWhoseRebuildCouldNotOpenTheBasePathIsRebuiltNextTime)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    SetDevices({"bcache0"});
    // The listing opens the base path, the rebuild's open fails.
    const int failAt = BaseOpens() + 2;
    // The first refresh made 2 opens, so failAt is 4: open 3 is the listing of the next refresh
    // and open 4 its rebuild. Later opens have higher numbers and pass.
    inventory.openDirFault = [this, failAt](const std::string& path, int call) {
        return path == tree.OsdBase() && call == failAt ? EIO : 0;
    };
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    EXPECT_EQ(inventory.bcacheDevList, std::vector<std::string>{"bcache0"});
    // The record from the first rebuild is still there, untied, because the failed rebuild did not
    // touch it.
    EXPECT_EQ(Blocks(), std::vector<std::string>{""});

    EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Blocks(), std::vector<std::string>{"bcache0"});
}

TEST_F(Inventory, AChangeWhoseRebuildCouldNotRaiseIsRebuiltNextTime)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    SetDevices({"bcache0"});
    inventory.accessFault = [](const std::string& path, int) {
        if (path == "/dev") {
            Identity().failSetuid = true;  // from now on, i.e. for the rebuild
        }
        return 0;
    };
    {
        EffectiveUser user(kDaemonUser);
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    }
    EXPECT_TRUE(inventory.GetOsdList().empty());

    // The hook has to go as well as the switch, since the next access check on /dev would set
    // failSetuid again.
    inventory.accessFault = nullptr;
    Identity().failSetuid = false;
    {
        EffectiveUser user(kDaemonUser);
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
    }
    EXPECT_EQ(Blocks(), std::vector<std::string>{"bcache0"});
}

TEST_F(Inventory, AChangeWhoseRebuildFoundNoBasePathIsRebuiltNextTime)
{
    tree.AddBlueStore("osd0", 0, "bcache0");
    SetDevices({"bcache0"});
    inventory.accessFault = [this](const std::string& path, int call) {
        // The listing makes the first access check on the base path and the rebuild the second.
        // The retry makes checks 3 and 4, so the fault can stay installed.
        return path == tree.OsdBase() && call == 2 ? ENOENT : 0;
    };
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), -1);
    EXPECT_TRUE(inventory.GetOsdList().empty());
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
    EXPECT_EQ(Blocks(), std::vector<std::string>{"bcache0"});
}

// Matching a device to a record. The volume groups come from a double here; the
// pvs listing itself is covered with the listing's tests and the window test.
class Matching : public ::testing::Test {
protected:
    // With the groups scripted, the tests can call MatchOsdBlockDev directly and no pvs command is
    // involved.
    void SetUp() override { inventory.scriptVg = true; }
    std::vector<std::string> Blocks() const
    {
        std::vector<std::string> blocks;
        for (const OsdInfo& info : inventory.osdList) {
            blocks.push_back(info.block);
        }
        return blocks;
    }
    // The path is only a value here; these tests fill osdList by hand and do not scan it.
    TestInventory inventory{"/var/lib/ceph/osd/"};
};

TEST_F(Matching, BcacheOneAndTenAreToldApartInEitherOrder)
{
    using List = std::vector<std::string>;
    struct Case {
        List links;
        List devices;
        List blocks;
    };
    // The expected blocks follow the order of the links, not of the devices. A plain substring
    // search would fail the first row: bcache1 would take /dev/bcache10, the first record
    // containing that text. In the last two rows the only record belongs to the other device and
    // has to stay untied.
    const Case kCases[] = {
        {{"/dev/bcache10", "/dev/bcache1"}, {"bcache1", "bcache10"}, {"bcache10", "bcache1"}},
        {{"/dev/bcache10", "/dev/bcache1"}, {"bcache10", "bcache1"}, {"bcache10", "bcache1"}},
        {{"/dev/bcache1", "/dev/bcache10"}, {"bcache1", "bcache10"}, {"bcache1", "bcache10"}},
        {{"/dev/bcache1", "/dev/bcache10"}, {"bcache10", "bcache1"}, {"bcache1", "bcache10"}},
        {{"/dev/bcache10"}, {"bcache1"}, {""}},
        {{"/dev/bcache1"}, {"bcache10"}, {""}},
    };
    for (const Case& c : kCases) {
        // Matching overwrites names in the records, so each case starts from fresh ones.
        inventory.osdList.clear();
        for (const std::string& link : c.links) {
            inventory.osdList.push_back(Record(kEngineBlueStore, link));
        }
        for (const std::string& dev : c.devices) {
            inventory.MatchOsdBlockDev(dev);
        }
        EXPECT_EQ(Blocks(), c.blocks) << c.links[0] << " " << c.devices[0];
    }
}

TEST_F(Matching, VolumeGroupsCephOneAndTenAreToldApart)
{
    inventory.SetVolumeGroups({{"bcache0", "ceph-1"}, {"bcache1", "ceph-10"}});
    // bcache0 is searched as ceph-1 and bcache1 as ceph-10. The ceph-10 record stands first, so a
    // prefix match would hand it to bcache0; trying both device orders shows that the result does
    // not depend on which comes first.
    for (const auto& order : {std::vector<std::string>{"bcache0", "bcache1"}, {"bcache1", "bcache0"}}) {
        inventory.osdList = {Record(kEngineBlueStore, "/dev/ceph-10/osd-block-a"),
                             Record(kEngineBlueStore, "/dev/ceph-1/osd-block-b")};
        for (const std::string& dev : order) {
            inventory.MatchOsdBlockDev(dev);
        }
        EXPECT_EQ(Blocks(), (std::vector<std::string>{"bcache1", "bcache0"}));
    }
}

TEST_F(Matching, WithoutAVolumeGroupTheDeviceNameIsSearched)
{
    inventory.osdList = {Record(kEngineBlueStore, "/dev/ceph-1/osd-block-a"), Record(kEngineBlueStore, "/dev/bcache2")};
    // No group was set for bcache2, so its own name becomes the search text.
    inventory.MatchOsdBlockDev("bcache2");
    EXPECT_EQ(Blocks(), (std::vector<std::string>{"", "bcache2"}));
}

TEST_F(Matching, OnlyBlueStoreRecordsAreTied)
{
    // All three links are identical, so only the engine type can decide. The search must pass over
    // the first two records instead of stopping at them.
    inventory.osdList = {Record(kEngineFileStore, "/dev/bcache0"), Record(kEngineUnknown, "/dev/bcache0"),
                         Record(kEngineBlueStore, "/dev/bcache0")};
    inventory.MatchOsdBlockDev("bcache0");
    EXPECT_EQ(Blocks(), (std::vector<std::string>{"", "", "bcache0"}));
}

TEST_F(Matching, TheFirstQualifyingRecordIsTakenAndItsNameReplaced)
{
    // Both search texts are components of the first link: the later device wins it.
    inventory.SetVolumeGroups({{"bcache5", "vgA"}});
    inventory.osdList = {Record(kEngineBlueStore, "/dev/vgA/bcache0", "old"), Record(kEngineBlueStore, "/dev/bcache0")};
    // The first record qualifies and its old name is overwritten. The second one would fit as well
    // but stays empty, since the search ends at the first hit. bcache5 is then searched as vgA,
    // finds the same record and replaces the name again.
    inventory.MatchOsdBlockDev("bcache0");
    inventory.MatchOsdBlockDev("bcache5");
    EXPECT_EQ(Blocks(), (std::vector<std::string>{"bcache5", ""}));
}

TEST_F(Matching, NoQualifyingRecordChangesNothing)
{
    // An empty link has no components, so it cannot match and is simply passed over.
    inventory.osdList = {Record(kEngineBlueStore, "/dev/sdb"), Record(kEngineBlueStore, "")};
    inventory.MatchOsdBlockDev("bcache0");
    EXPECT_EQ(Blocks(), (std::vector<std::string>{"", ""}));
}

// The whole road through the real pvs command path, with a stub pvs on PATH.
TEST_F(Inventory, LvmOsdsAreTiedToTheirPhysicalVolumes)
{
    PvsStub pvs;
    // The listing is in another order than the devices, so groups must be looked up by device
    // name. bcache2 is a physical volume without a group and bcache3 is not listed at all; both
    // fall back to a search by device name.
    pvs.SetListing(PvsStub::Listing({{"bcache1", "ceph-10"}, {"bcache0", "ceph-1"}, {"bcache2", ""}}));
    inventory.scriptPvs = false;
    tree.AddBlueStore("osdA", 0, "ceph-10/osd-block-a");
    tree.AddBlueStore("osdB", 1, "ceph-1/osd-block-b");
    tree.AddBlueStore("osdC", 2, "bcache2");
    tree.AddBlueStore("osdD", 3, "bcache3");
    // A scripted order fixes the order of the records, which the comparison below relies on.
    inventory.scriptedDirs[tree.OsdBase()] = Dirs({"osdA", "osdB", "osdC", "osdD"});
    SetDevices({"bcache0", "bcache1", "bcache2", "bcache3"});
    ASSERT_EQ(inventory.RefreshOsdInfoMap(), 0);
    // osdA links to ceph-10, which lies on bcache1, and osdB links to ceph-1 on bcache0, so the
    // first two names are crossed on purpose.
    EXPECT_EQ(Blocks(), (std::vector<std::string>{"bcache1", "bcache0", "bcache2", "bcache3"}));
}

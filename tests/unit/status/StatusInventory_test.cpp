// Which OSD the operator view names for a bcache device, and why: the daemon's
// inventory first, then the OSD directories it holds no record for.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "OsdInfo.h"
#include "StatusInventory.h"
#include "unit/osd/OsdTestSupport.h"

using osdtest::DirEntryLayout;
using osdtest::Fsid;
using osdtest::OsdTree;
using osdtest::PvsStub;
using osdtest::ScriptedSystem;

namespace {

// The daemon's inventory with scripted system calls, which the view reads through.
using DaemonInventory = ScriptedSystem<OsdInfoMap>;

// Builds the listing a test puts under "/dev" in scriptedDirs, in the order of the names. Each
// entry is typed DT_BLK, as readdir reports a block device, so a test decides which devices exist
// whatever the host has.
std::vector<DirEntryLayout> BlockDevices(const std::vector<std::string>& names)
{
    std::vector<DirEntryLayout> entries;
    for (const std::string& name : names) {
        entries.push_back({name, DT_BLK});
    }
    return entries;
}

// The test framework makes a new fixture object for each test, so no directory or recorded LVM
// call carries over. Tests that loop over cases do share one tree and build a new daemon for each
// case.
class StatusInventoryTest : public ::testing::Test {
protected:
    OsdTree tree;
    PvsStub pvs;
};

TEST_F(StatusInventoryTest, NamesTheOsdOfEachDeviceAndWhyItIsLeftAlone)
{
    // Data on bcache0 and the database on another device, which is the SeparateDb row of the table
    // below.
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    // The fields are the directory name, the type file's text, the fsid file's text, and the
    // targets of block and block.db. An empty last field leaves block.db out.
    tree.AddOsd({"ceph-1", "bluestore\n", Fsid(1) + "\n", "bcache1", "bcache1"});  // one link text twice
    tree.AddOsd({"ceph-2", "bluestore\n", Fsid(2) + "\n", "bcache2", ""});         // no block.db
    tree.AddOsd({"ceph-3", "filestore\n", Fsid(3) + "\n", "bcache3", ""});
    tree.AddOsd({"ceph-4", "filestore\n", Fsid(4) + "\n", "", ""});  // nothing ties it
    // The block link names a logical volume, not bcache5. Only the listing set below, which puts
    // volume group ceph-vg5 on bcache5, can tie the two together.
    tree.AddBlueStore("ceph-5", 5, "ceph-vg5/osd-block-5");
    // bcache6 itself is in the scripted /dev, so what is tested is that a link leading nowhere
    // ties its OSD to no device.
    tree.AddOsd({"ceph-6", "bluestore\n", Fsid(6) + "\n", "!bcache6", "nvme0n1"});  // block target missing
    // Its links look like those of a good BlueStore OSD, but neither the directory name nor the
    // fsid does, so bcache7 must come out as used by none.
    tree.AddOsd({"not-an-osd", "bluestore\n", "short\n", "bcache7", "nvme0n1"});
    pvs.SetListing(PvsStub::Listing({{"bcache5", "ceph-vg5"}}));

    DaemonInventory daemon(tree.OsdBase());
    StatusInventory inventory(daemon);
    const std::vector<std::string> devices = {"bcache0", "bcache1", "bcache2", "bcache3", "bcache5",
                                              "bcache6", "bcache7", "bcache8", "bcache20"};
    // The script must be in place before Take, which does the reading. Setting it after the
    // inventory is built is early enough.
    daemon.scriptedDirs["/dev"] = BlockDevices(devices);
    inventory.Take();
    // An assertion that stops the test: after a failed inventory the answers below would mean
    // nothing.
    ASSERT_FALSE(inventory.Failed());

    struct Case {
        const char* device;
        OsdUse use;
        const char* directory;
        int32_t engineType;
    };
    // SameDevice covers two layouts, a block.db with the same target as block (bcache1) and no
    // block.db at all (bcache2). NotBlueStore still names its directory, so the operator sees
    // which OSD is meant.
    const Case kCases[] = {
        {"bcache0", OsdUse::SeparateDb, "ceph-0", kEngineBlueStore},
        {"bcache1", OsdUse::SameDevice, "ceph-1", kEngineBlueStore},
        {"bcache2", OsdUse::SameDevice, "ceph-2", kEngineBlueStore},
        {"bcache3", OsdUse::NotBlueStore, "ceph-3", kEngineFileStore},
        {"bcache5", OsdUse::SeparateDb, "ceph-5", kEngineBlueStore},
        {"bcache6", OsdUse::None, "", 0},
        {"bcache7", OsdUse::None, "", 0},
        {"bcache8", OsdUse::None, "", 0},
        // "bcache2" and "bcache20" are different path components.
        {"bcache20", OsdUse::None, "", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.device);
        const OsdView view = inventory.OsdFor(c.device);
        EXPECT_EQ(view.use, c.use);
        EXPECT_EQ(view.directory, c.directory);
        // A view without an OSD has no engine or fsid to compare, so the 0 in those rows is only a
        // filler.
        if (c.use != OsdUse::None) {
            EXPECT_EQ(view.engineType, c.engineType);
            // A UUID's text is 32 hexadecimal digits and 4 hyphens, 36 characters. The file also
            // holds a newline, so 37 here would mean that it was not stripped.
            EXPECT_EQ(view.fsid.size(), 36U);
        }
    }
    // Both counters must be back at zero, also after the directories that were passed over: a
    // stream or pipe left open would show here.
    EXPECT_EQ(daemon.openDirStreams, 0);
    EXPECT_EQ(daemon.openPipes, 0);
    // Nine devices asked about LVM, in the rebuild and again above: one listing.
    EXPECT_EQ(pvs.Calls(), std::vector<std::string>{PvsStub::kListingCall});
}

// The expected calls are a list of exactly one, so a query for each of the eight devices would
// fail the test even if each answer were right.
TEST_F(StatusInventoryTest, OneLvmListingAnswersForEveryDevice)
{
    // Seven LVM OSDs, and a device that is no physical volume.
    std::vector<std::pair<std::string, std::string>> pvToVg;
    std::vector<std::string> devices;
    for (unsigned i = 0; i < 7; ++i) {
        const std::string n = std::to_string(i);
        // The same number runs through a whole row: for i = 3, ceph-3 has its data on
        // vg3/osd-block-3, and vg3 lies on bcache3. A mix-up between volume groups therefore shows
        // as a wrong directory.
        tree.AddBlueStore("ceph-" + n, i, "vg" + n + "/osd-block-" + n);
        pvToVg.emplace_back("bcache" + n, "vg" + n);
        devices.push_back("bcache" + n);
    }
    // In /dev but not in the listing, so the one listing must also settle that a device is no
    // physical volume.
    devices.push_back("bcache7");
    pvs.SetListing(PvsStub::Listing(pvToVg));

    DaemonInventory daemon(tree.OsdBase());
    StatusInventory inventory(daemon);
    daemon.scriptedDirs["/dev"] = BlockDevices(devices);
    inventory.Take();
    ASSERT_FALSE(inventory.Failed());
    for (unsigned i = 0; i < 7; ++i) {
        const OsdView view = inventory.OsdFor("bcache" + std::to_string(i));
        EXPECT_EQ(view.use, OsdUse::SeparateDb) << i;
        EXPECT_EQ(view.directory, "ceph-" + std::to_string(i));
    }
    EXPECT_EQ(inventory.OsdFor("bcache7").use, OsdUse::None);
    // Checked after the lookups, so that a listing run by OsdFor would be counted as well as one
    // run by Take.
    EXPECT_EQ(pvs.Calls(), std::vector<std::string>{PvsStub::kListingCall});
}

TEST_F(StatusInventoryTest, TheDaemonsRecordDecidesOverTheDirectoriesItLeftOut)
{
    // Both name bcache0; the daemon acts on the BlueStore record with its DB elsewhere.
    tree.AddOsd({"ceph-0", "filestore\n", Fsid(0) + "\n", "bcache0", ""});
    // The FileStore directory sorts first, so taking the first directory that names bcache0 would
    // answer NotBlueStore with ceph-0.
    tree.AddBlueStore("ceph-1", 1, "bcache0");
    DaemonInventory daemon(tree.OsdBase());
    StatusInventory inventory(daemon);
    daemon.scriptedDirs["/dev"] = BlockDevices({"bcache0"});
    inventory.Take();
    const OsdView view = inventory.OsdFor("bcache0");
    EXPECT_EQ(view.use, OsdUse::SeparateDb);
    EXPECT_EQ(view.directory, "ceph-1");
    // The fsid must come from the same record as the directory, not from ceph-0, which names the
    // device too.
    EXPECT_EQ(view.fsid, Fsid(1));
}

TEST_F(StatusInventoryTest, AHostWithoutOsdDirectoriesIsNoFailure)
{
    // This path is never created. An absent base path means a host without OSDs, unlike one that
    // is there but cannot be read, which is a failure.
    DaemonInventory daemon(tree.Dir().At("missing/"));
    StatusInventory inventory(daemon);
    daemon.scriptedDirs["/dev"] = BlockDevices({"bcache0"});
    inventory.Take();
    EXPECT_FALSE(inventory.Failed());
    EXPECT_EQ(inventory.OsdFor("bcache0").use, OsdUse::None);
    // With no OSD to match there is nothing to look up: /dev is not listed and no command is run.
    EXPECT_EQ(daemon.openDirCalls.count("/dev"), 0U);
    EXPECT_TRUE(daemon.popenCommands.empty());
}

TEST_F(StatusInventoryTest, AnOsdUnderRooksOrMicroCephsRootAloneIsShown)
{
    // Neither the base path nor the cluster root is there.
    tree.Dir().Remove("osd");
    // The last argument is the OSD's id. Rook's directory name carries only two UUIDs, so the 7 in
    // the expected osd.7 has to come from there.
    tree.AddRookOsd("rook-ceph", {Fsid(90) + "_" + Fsid(1), "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme0n1p1"},
                    "7\n");
    tree.AddMicroCephOsd({"ceph-2", "bluestore\n", Fsid(2) + "\n", "bcache2", "nvme0n1p2"});
    struct Case {
        const char* what;
        std::string rookRoot;
        std::string microCephRoot;
        const char* device;
        const char* directory;
    };
    // Both OSDs stand in the tree in each case. A row picks the root handed to the daemon and asks
    // for the device whose OSD lies under it.
    const Case kCases[] = {
        {"Rook's root alone", tree.RookRoot(), "", "bcache1", "osd.7@rook/rook-ceph"},
        {"MicroCeph's root alone", "", tree.MicroCephRoot(), "bcache2", "osd.2@microceph"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        DaemonInventory daemon(tree.OsdBase(), tree.ClusterRoot(), c.rookRoot, c.microCephRoot);
        StatusInventory inventory(daemon);
        daemon.scriptedDirs["/dev"] = BlockDevices({"bcache1", "bcache2"});
        inventory.Take();
        EXPECT_FALSE(inventory.Failed());
        const OsdView view = inventory.OsdFor(c.device);
        EXPECT_EQ(view.use, OsdUse::SeparateDb);
        EXPECT_EQ(view.directory, c.directory);
        EXPECT_EQ(daemon.openDirStreams, 0);
    }
}

TEST_F(StatusInventoryTest, UnreadableOsdDirectoriesAreAFailure)
{
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    struct Case {
        const char* what;
        std::string path;
        int call;           // the failing call of OpenDir for that path
        int accessErr = 0;  // when set, every Access of the path fails with it instead
    };
    // The number 3 depends on how often one Take opens the base path. If that count changes, the
    // fault hits another step, or none, and the row has to follow. The EIO row uses call 0, which
    // matches no opening, so that only the access check fails.
    const Case kCases[] = {
        {"the refresh cannot list the base path", tree.OsdBase(), 1},
        {"/dev cannot be listed", "/dev", 1},
        {"the scan after the refresh cannot list the base path", tree.OsdBase(), 3},
        // Only a base path that is not there is a host without OSDs.
        {"access on the base path fails with EIO", tree.OsdBase(), 0, EIO},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new daemon for each case, so that the count of calls the faults go by starts over.
        DaemonInventory daemon(tree.OsdBase());
        StatusInventory inventory(daemon);
        daemon.scriptedDirs["/dev"] = BlockDevices({"bcache0"});
        // Returns the errno to fail with, or 0 to let the call through. Capturing the case by
        // reference is sound because the daemon holding the function ends within the same pass of
        // the loop.
        daemon.openDirFault = [&c](const std::string& path, int call) {
            return path == c.path && call == c.call ? EACCES : 0;
        };
        daemon.accessFault = [&c](const std::string& path, int) { return path == c.path ? c.accessErr : 0; };
        inventory.Take();
        EXPECT_TRUE(inventory.Failed());
        EXPECT_EQ(daemon.openDirStreams, 0);
    }
}

TEST_F(StatusInventoryTest, AnUnreadableDirectoryLeavesOnlyTheDevicesNoReadableOsdAccountsFor)
{
    tree.AddBlueStore("ceph-0", 0, "bcache0");
    tree.AddBlueStore("ceph-1", 1, "bcache1");
    tree.AddOsd({"ceph-2", "filestore\n", Fsid(2) + "\n", "bcache2", ""});
    // Planted by the OSD's user: a link loop in the type file's place.
    tree.AddOsd({"ceph-3", "-", Fsid(3) + "\n", "bcache3", "nvme0n1"});
    // The link points to itself, so opening it fails with ELOOP. The assertion also shows that no
    // type file was written for ceph-3, since symlink fails with EEXIST where a file already is.
    ASSERT_EQ(::symlink("type", (tree.OsdDir("ceph-3") + "/type").c_str()), 0);

    DaemonInventory daemon(tree.OsdBase());
    StatusInventory inventory(daemon);
    daemon.scriptedDirs["/dev"] = BlockDevices({"bcache0", "bcache1", "bcache2", "bcache3", "bcache4"});
    inventory.Take();
    // One unreadable OSD directory does not fail the inventory as an unreadable base path does.
    // The doubt is carried by the view of each device left without an OSD.
    EXPECT_FALSE(inventory.Failed());

    struct Case {
        const char* device;
        const char* verdict;  // with a disk whose cache is on, as the kernel reports it
    };
    const Case kCases[] = {
        {"bcache0", "will switch off"},
        {"bcache1", "will switch off"},
        {"bcache2", "left on: not BlueStore"},
        // Either may be ceph-3's, whose directory tells nothing.
        {"bcache3", "unknown: OSD directory not readable"},
        {"bcache4", "unknown: OSD directory not readable"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.device);
        // Everything but the OSD view is the same for each device, so a difference between
        // verdicts can only come from OsdFor.
        DeviceFacts facts;
        facts.device = c.device;
        facts.disk = "sdb";
        facts.kernel = KernelCache::WriteBack;
        facts.wce = DiskCache::On;
        facts.osd = inventory.OsdFor(c.device);
        facts.inventoryFailed = inventory.Failed();
        EXPECT_EQ(VerdictText(DecideVerdict(facts)), c.verdict);
    }
}

TEST_F(StatusInventoryTest, AnLvmListingThatDidNotAnswerIsAFailureNotAnAnswer)
{
    // The OSD's data is on a logical volume: only the listing ties it to bcache0.
    tree.AddBlueStore("ceph-0", 0, "ceph-vg0/osd-block-0");
    struct Case {
        const char* what;
        int readErrno;
        int waitStatus;
    };
    // These are raw wait statuses. SIGKILL alone, 9, means ended by that signal, while 5 << 8,
    // 1280, means exited with code 5. The second row has no read error, so only the status of the
    // close shows the failure.
    const Case kCases[] = {
        {"cut off at its deadline", ETIMEDOUT, SIGKILL},
        {"exits with a failure", 0, 5 << 8},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        DaemonInventory daemon(tree.OsdBase());
        StatusInventory inventory(daemon);
        daemon.scriptedDirs["/dev"] = BlockDevices({"bcache0"});
        daemon.scriptPvs = true;
        // Cut off in the middle of a device name: such a piece must not be read as a complete
        // listing in which bcache0 is missing.
        daemon.pvsOutput = c.readErrno != 0 ? "  /dev/bca" : "";
        daemon.pvsReadErrno = c.readErrno;
        daemon.pvsWaitStatus = c.waitStatus;
        inventory.Take();
        EXPECT_TRUE(inventory.Failed());
        EXPECT_EQ(daemon.openPipes, 0);
    }
}

// The device-mapper records the view names layers by, kept in a temporary tree.
class NamedLayers : public BlockStackProbe {
public:
    explicit NamedLayers(const TempDir& dir) : dir_(dir) {}
    // Writes the two files with a closing newline, as sysfs gives them, so the reader has to strip
    // it.
    void Name(const std::string& dm, const std::string& uuid, const std::string& name) const
    {
        dir_.WriteFile("sys/class/block/" + dm + "/dm/uuid", uuid + "\n");
        dir_.WriteFile("sys/class/block/" + dm + "/dm/name", name + "\n");
    }
    // Sends each path to its counterpart under the temporary tree, with flags and mode unchanged.
    // Device-mapper devices of the host running the test are thus never read.
    int Open(const char* path, int flags, int mode) override
    {
        return BlockStackProbe::Open(dir_.At(path).c_str(), flags, mode);
    }

private:
    // Held by reference, so the directory must outlive this object; the test declares it first.
    const TempDir& dir_;
};

// Layers are given from the top down, and the first is the device the link resolves to. {"dm-7",
// "dm-6"} over bcache0 gives a stack that starts at dm-7; with no layers it starts at the bcache
// device itself.
BlockStack Reaching(const std::string& bcache, const std::vector<std::string>& layers)
{
    BcacheReach reach{bcache, {}};
    for (const std::string& layer : layers) {
        // Only the kernel's name is filled in. The kind and the readable name the view shows must
        // come from the probe.
        reach.layers.push_back(BlockLayer{layer, false, "", ""});
    }
    return BlockStack{layers.empty() ? bcache : layers.front(), {reach}};
}

TEST_F(StatusInventoryTest, TheKernelsStacksTieAndShowTheWayDown)
{
    constexpr const char* kCluster = "8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49";
    // ceph-0: dm-crypt over an LV over bcache0, its database on a plain disk.
    tree.AddBlueStore("ceph-0", 0, "mapper/crypt0", "mapper/crypt0db");
    // osd.3 of a containerised cluster: data on bcache1 by its name, database on
    // the same device under another name.
    tree.AddClusterOsd(kCluster, {"osd.3", "bluestore\n", Fsid(3) + "\n", "bcache1", "mapper/db3"});
    // ceph-2: dm-crypt over bcache2 with no block.db: the database on the data device.
    tree.AddOsd({"ceph-2", "bluestore\n", Fsid(2) + "\n", "mapper/crypt2", ""});

    TempDir sysfs;
    NamedLayers names(sysfs);
    names.Name("dm-7", "CRYPT-LUKS2-9f1c-crypt0", "crypt0");
    // Device-mapper joins volume group and volume with one hyphen and doubles each hyphen within
    // them, so this reads as group ceph-a, volume osd-block-0.
    names.Name("dm-6", "LVM-Hx3pYzW0Ab", "ceph--a-osd--block--0");
    names.Name("dm-8", "CRYPT-LUKS2-1d2e-crypt2", "crypt2");
    osdtest::TestInventory daemon(tree.OsdBase(), tree.ClusterRoot());
    // The key is the full path of the link, so block and block.db of one OSD can lead to different
    // places.
    const auto script = [&daemon](const std::string& link, const BlockStack& stack) {
        daemon.stackOf[link] = osdtest::TestInventory::ScriptedStack{kStackResolved, stack};
    };
    script(tree.OsdDir("ceph-0") + "/block", Reaching("bcache0", {"dm-7", "dm-6"}));
    // A resolved stack that reaches no bcache device, which makes ceph-0's database a separate
    // one.
    script(tree.OsdDir("ceph-0") + "/block.db", BlockStack{"sdz", {}});
    script(tree.ClusterRoot() + kCluster + "/osd.3/block", Reaching("bcache1", {}));
    // The link text differs from that of block, yet the stack ends at bcache1 as well. Comparing
    // names alone would report SeparateDb.
    script(tree.ClusterRoot() + kCluster + "/osd.3/block.db", Reaching("bcache1", {"dm-9"}));
    script(tree.OsdDir("ceph-2") + "/block", Reaching("bcache2", {"dm-8"}));
    StatusInventory inventory(daemon, names);
    daemon.scriptedDirs["/dev"] = BlockDevices({"bcache0", "bcache1", "bcache2"});
    inventory.Take();
    ASSERT_FALSE(inventory.Failed());

    struct Case {
        const char* device;
        OsdUse use;
        const char* directory;
        const char* cluster;
        std::vector<std::string> stack;  // "kind|name", upwards
    };
    // The view turns the order round: dm-7 over dm-6 was scripted from the top, and the LV nearest
    // to bcache0 is expected first.
    const Case kCases[] = {
        {"bcache0", OsdUse::SeparateDb, "ceph-0", "", {"LV|ceph-a/osd-block-0", "dm-crypt|"}},
        {"bcache1", OsdUse::SameDevice, "osd.3", kCluster, {}},
        {"bcache2", OsdUse::SameDevice, "ceph-2", "", {"dm-crypt|"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.device);
        const OsdView view = inventory.OsdFor(c.device);
        EXPECT_EQ(view.use, c.use);
        EXPECT_EQ(view.directory, c.directory);
        EXPECT_EQ(view.cluster, c.cluster);
        // Also true for bcache1, whose stack is empty: known to have no layers is not the same as
        // unknown.
        EXPECT_TRUE(view.stackKnown);
        std::vector<std::string> steps;
        for (const StackStep& step : view.stack) {
            steps.push_back(step.kind + "|" + step.name);
        }
        EXPECT_EQ(steps, c.stack);
    }
    EXPECT_EQ(inventory.OsdFor("bcache3").use, OsdUse::None);
}

}  // namespace

namespace {

TEST(NameOsd, EachRootsOsdIsNamedSoThatItsAdministratorFindsIt)
{
    struct Case {
        const char* dirName;
        const char* osdId;
        const char* directory;
        const char* cluster;
    };
    // Under Rook's root a known id gives osd.N; otherwise the path below the namespace is kept.
    // MicroCeph's id is read from the directory name. Only the form with a cluster's UUID in front
    // fills the cluster field.
    const Case kCases[] = {
        {"ceph-12", "", "ceph-12", ""},
        {"8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49/osd.3", "", "osd.3", "8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49"},
        {"rook/rook-ceph/8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49_00000001-0000-4000-8000-000000000001", "7",
         "osd.7@rook/rook-ceph", ""},
        {"rook/rook-ceph/set1-data-0-x7k2p", "", "set1-data-0-x7k2p@rook/rook-ceph", ""},
        // A volume claim's OSD, by its id and, while that is unknown, by its claim.
        {"rook/rook-ceph/set1-data-0-x7k2p/ceph-4", "4", "osd.4@rook/rook-ceph", ""},
        {"rook/rook-ceph/set1-data-0-x7k2p/ceph-4", "", "set1-data-0-x7k2p/ceph-4@rook/rook-ceph", ""},
        {"microceph/common/data/osd/ceph-2", "", "osd.2@microceph", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.dirName);
        OsdView view;
        NameOsd(c.dirName, c.osdId, view);
        EXPECT_EQ(view.directory, c.directory);
        EXPECT_EQ(view.cluster, c.cluster);
    }
}

}  // namespace

// A change to the OSD directories or to the bcache devices ends the pause: the
// pass that follows acts on it, before the next 5-second pass would have come.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"
#include "OneDeviceHost.h"
#include "ProcessProbe.h"

namespace {

constexpr const char* kFsid0 = "3e1f0a9c-2b4d-4c6e-8f10-7a5b3c9d1e20";
const std::string kTurn = "[vaskor cache disable]";  // one per device turn
const std::string kSynced = "[INFO][sync device sdb return 0]";
// Well inside the 5-second pause that follows a pass, whatever the machine's load:
// a change acted on within it was acted on by an early pass.
constexpr std::chrono::milliseconds kBeforeTheNextPass(4500);

class EarlyPass : public OneDeviceHost {};

TEST_F(EarlyPass, AnOsdActivatedDuringThePauseIsActedOnBeforeTheNextPass)
{
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, kBeforeTheNextPass));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
}

TEST_F(EarlyPass, AContainerisedOsdActivatedDuringThePauseIsActedOnBeforeTheNextPass)
{
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    host.AddContainerisedOsd("6a0d9f4e-1c2b-4e3f-9a8b-7c6d5e4f3a21", 4, "bluestore", kFsid0, "/dev/bcache0",
                             "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, kBeforeTheNextPass));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

// ceph-volume's steps for an OSD on bcache0 with its database elsewhere: the volume
// made with its type alone, its tags taken away, then the whole set written.
class TaggedWhileRunning : public OneDeviceHost {
protected:
    void SetUp() override
    {
        OneDeviceHost::SetUp();
        if (IsSkipped()) {
            return;
        }
        host.AddBlockRecords("bcache0");
        host.AddPhysicalVolume("bcache0", "ceph-t0");
        MakeDir("/dev/mapper");
        MakeDir("/etc/lvm");
        MakeDir("/etc/lvm/backup");
    }
    void MakeDir(const std::string& rel) const { ASSERT_EQ(::mkdir((host.Root() + rel).c_str(), 0700), 0); }
    // lvcreate with the first tags: the volume's node appears in /dev/mapper.
    void CreateVolume()
    {
        host.AddLogicalVolume("ceph-t0", "osd-block-0", {"bcache0"},
                              "ceph.block_device=/dev/ceph-t0/osd-block-0,ceph.type=block");
        ASSERT_EQ(::symlink("../dm-0", (host.Root() + "/dev/mapper/ceph--t0-osd--block--0").c_str()), 0);
    }
    static std::string FullTags()
    {
        return std::string(
                   "ceph.block_device=/dev/ceph-t0/osd-block-0,ceph.cluster_name=ceph,ceph.db_device=/dev/"
                   "nvme0n1p1,ceph.osd_fsid=") +
               kFsid0 + ",ceph.osd_id=0,ceph.type=block";
    }
    // LVM's backup of the group after a commit, as lvchange writes it where the
    // daemon runs.
    static bool BackUp(pid_t daemon)
    {
        return InDaemonNamespace(daemon, [] {
            std::ofstream("/etc/lvm/backup/ceph-t0.tmp") << "ceph-t0 {\n}\n";
            return ::rename("/etc/lvm/backup/ceph-t0.tmp", "/etc/lvm/backup/ceph-t0") == 0;
        });
    }
};

TEST_F(TaggedWhileRunning, TagsWrittenInsideAContainerAreActedOnWithinASecondOrSo)
{
    // The host sees the volume's node come, and nothing of its tags.
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    CreateVolume();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    host.SetVolumeTags("ceph-t0", "osd-block-0", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    host.SetVolumeTags("ceph-t0", "osd-block-0", FullTags());
    const auto tagged = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, kBeforeTheNextPass));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tagged);
    RecordProperty("tags_to_switch_off_ms", static_cast<int>(took.count()));
    // A look each second while the volume lacks its tags, a pass for the disk.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(TaggedWhileRunning, TagsAddedOnTheHostAreActedOnAtOnceAndTheirLossUndoesNothing)
{
    host.AddLogicalVolume("ceph-t0", "osd-block-0", {"bcache0"}, "");
    DaemonRun run = host.Start();
    const pid_t daemon = FindDescendant(run.LauncherPid(), "vaskor_cache");
    ASSERT_GT(daemon, 0);
    NextPassEnded(run);
    NextPassEnded(run);
    // lvchange --addtag on an old volume: only the group's backup changes.
    host.SetVolumeTags("ceph-t0", "osd-block-0", FullTags());
    const auto tagged = std::chrono::steady_clock::now();
    ASSERT_TRUE(BackUp(daemon));
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, kBeforeTheNextPass));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tagged);
    RecordProperty("tags_to_switch_off_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    const size_t commands = host.DiskCommands("sdb").size();
    // The tags go for a moment, as ceph-volume rewrites them: the disk stays off.
    const size_t rebuilds = host.CountLog("[INFO][UpdateOsdInfoList succeed]");
    host.SetVolumeTags("ceph-t0", "osd-block-0", "ceph.type=block");
    ASSERT_TRUE(BackUp(daemon));
    ASSERT_TRUE(run.WaitForLog("[INFO][UpdateOsdInfoList succeed]", rebuilds + 1, kBeforeTheNextPass));
    NextPassEnded(run);
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.DiskCommands("sdb").size(), commands);
}

TEST_F(EarlyPass, ANewBcacheDeviceIsActedOnBeforeTheNextPass)
{
    // The OSD's data is on a logical volume of the device still to come.
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-vg1/osd-block-1", "/dev/nvme0n1p1");
    host.AddPhysicalVolume("bcache1", "ceph-vg1");
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    host.AddDisk("sdc");
    host.AddBcache("bcache1", "sdc");
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdc return 0]", 1, kBeforeTheNextPass));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdc"), "0");
}

TEST_F(EarlyPass, ABurstOfChangesMakesOneEarlyPass)
{
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    const size_t before = host.CountLog(kTurn);
    // As an activation writes them: metadata files, then the two links, back to back.
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    const std::string dir = host.Root() + "/osd/ceph-0/";
    for (const char* file : {"whoami", "keyring", "ceph_fsid", "ready"}) {
        std::ofstream(dir + file) << "x\n";
    }
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, kBeforeTheNextPass));
    // One pass for the burst; one per event would have followed at once.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(host.CountLog(kTurn), before + 1);
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(EarlyPass, AnOsdDirectoryMountedOverAgainIsWatchedAfresh)
{
    // Every tmpfs root has the same inode number: only its device tells the new
    // file system from the one it covers.
    host.AddBlockNode("nvme0n1p1");
    ASSERT_EQ(::mkdir((host.Root() + "/osd/ceph-0").c_str(), 0755), 0);
    DaemonRun run = host.Start();
    const pid_t daemon = FindDescendant(run.LauncherPid(), "vaskor_cache");
    ASSERT_GT(daemon, 0);
    NextPassEnded(run);
    const std::string dir = "/var/lib/ceph/osd/ceph-0";
    for (int layer = 0; layer < 2; ++layer) {
        const size_t turns = host.CountLog(kTurn);
        ASSERT_TRUE(InDaemonNamespace(daemon, [&] { return MountTmpfs(dir); }));
        ASSERT_TRUE(run.WaitForLog(kTurn, turns + 1, kBeforeTheNextPass)) << "layer " << layer;
    }
    // Long after the pass that followed the second mount, well before the next one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(InDaemonNamespace(daemon, [&] {
        std::ofstream(dir + "/type") << "bluestore\n";
        std::ofstream(dir + "/fsid") << kFsid0 << "\n";
        return ::symlink("/dev/bcache0", (dir + "/block").c_str()) == 0 &&
               ::symlink("/dev/nvme0n1p1", (dir + "/block.db").c_str()) == 0;
    }));
    EXPECT_TRUE(run.WaitForLog(kSynced, 1, std::chrono::milliseconds(2500)));
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(EarlyPass, NothingChangingMakesNoExtraPass)
{
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    host.AgeOsd("ceph-0");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog(kSynced));
    NextPassEnded(run);
    const size_t before = host.CountLog(kTurn);
    // The daemon's own reads, rescans and log lines wake nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(host.CountLog(kTurn), before);
    EXPECT_EQ(run.Stop(), 0);
}

struct WatchFault {
    const char* name;
    const char* row;
    const char* logged;
};

void PrintTo(const WatchFault& fault, std::ostream* out) { *out << fault.name; }

class WatchesRefused : public EarlyPass, public ::testing::WithParamInterface<WatchFault> {};

TEST_P(WatchesRefused, TheDaemonStillProtectsAtItsCadenceAndSaysWhyOnce)
{
    host.AddFault(GetParam().row);
    DaemonRun run = host.Start();
    NextPassEnded(run);
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, std::chrono::seconds(20)));
    NextPassEnded(run);
    NextPassEnded(run);
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog(GetParam().logged), 1U);
    // Once for the run, not once for each directory refused.
    EXPECT_EQ(host.CountLog("[WARNING][inotify_"), 1U);
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WatchesRefused,
    ::testing::Values(
        WatchFault{"InitTooManyFiles", "inotify_init1 - 24 0 -",
                   "[WARNING][inotify_init1 error:24 Too many open files, changes wait for the next pass]"},
        WatchFault{"WatchLimit", "inotify_add_watch - 28 0 -",
                   "[WARNING][inotify_add_watch /dev error:28 No space left on device, changes wait for "
                   "the next pass]"}),
    [](const ::testing::TestParamInfo<WatchFault>& info) { return std::string(info.param.name); });

}  // namespace

// OSD directories that change after the daemon first saw them, and a rebuild that
// a passing failure cut short: the disks they protect still get their cache off.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"
#include "OneDeviceHost.h"

namespace {

constexpr const char* kFsid0 = "5d0c2b6e-8a41-4f7e-b3d9-1e6a0f2c7b84";
const std::string kSwitchedOff = "[INFO][change config of sdb succeed]";
const std::string kUpdated = "[INFO][UpdateOsdInfoList succeed]";
const std::string kTurn = "[vaskor cache disable]";  // one per device turn

class OsdDirChange : public OneDeviceHost {
protected:
    // Waits for n more passes of the one device.
    void Passes(const DaemonRun& run, size_t n) const
    {
        const size_t seen = host.CountLog(kTurn);
        ASSERT_TRUE(run.WaitForLog(kTurn, seen + n));
    }
    // Device turns finished before the first line holding text.
    size_t TurnsBefore(const std::string& text) const
    {
        size_t turns = 0;
        for (const std::string& line : host.LogLines()) {
            if (line.find(text) != std::string::npos) {
                return turns;
            }
            if (line.find(kTurn) != std::string::npos) {
                ++turns;
            }
        }
        return turns;
    }
};

TEST_F(OsdDirChange, LinksWrittenAfterTheFsidTurnTheCacheOffInTheNextPass)
{
    // Activation has written the metadata files but not yet the links.
    host.AddOsd("ceph-0", "bluestore", kFsid0);
    DaemonRun run = host.Start();
    Passes(run, 1);
    EXPECT_TRUE(host.DiskCommands("sdb").empty());

    const size_t turns = host.CountLog(kTurn);
    host.AddOsdLink("ceph-0", "block", "/dev/bcache0");
    host.AddOsdLink("ceph-0", "block.db", "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog(kSwitchedOff));
    Passes(run, 1);
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_EQ(TurnsBefore(kSwitchedOff), turns);  // in the very next pass
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog("error"), 0U);
}

TEST_F(OsdDirChange, ACollocatedOsdThatGetsABlockDbLaterTurnsTheCacheOff)
{
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0");
    host.AgeOsd("ceph-0");
    DaemonRun run = host.Start();
    Passes(run, 2);
    EXPECT_TRUE(host.DiskCommands("sdb").empty());
    EXPECT_EQ(host.CountLog(kUpdated), 1U);

    // The administrator moves the OSD's database to a solid-state device.
    const size_t turns = host.CountLog(kTurn);
    host.AddOsdLink("ceph-0", "block.db", "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog(kSwitchedOff));
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_EQ(TurnsBefore(kSwitchedOff), turns);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

TEST_F(OsdDirChange, ACollocatedOsdThatStaysIsReadOnceAndItsDiskLeftAlone)
{
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0");
    host.AgeOsd("ceph-0");
    DaemonRun run = host.Start();
    Passes(run, 3);
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_TRUE(host.DiskCommands("sdb").empty());
    // The first pass rebuilt (and ran pvs); the steady passes did not.
    EXPECT_EQ(host.CountLog(kUpdated), 1U);
    EXPECT_EQ(host.CountLog("UpdateOsdInfoList"), 1U);
}

TEST_F(OsdDirChange, ARebuildWhoseBlockDbReadFailedIsMadeUpInTheNextPass)
{
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    host.AddFault("readlink %/block.db 5 0 1");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog(kSwitchedOff));
    Passes(run, 1);
    ASSERT_EQ(run.Stop(), 0);

    const std::string failed = "[ERROR][readlink /var/lib/ceph/osd/ceph-0/block.db error:5 Input/output error]";
    const std::string owed = "[WARNING][UpdateOsdInfoList incomplete, retry in the next pass]";
    EXPECT_EQ(host.CountLog(failed), 1U);
    EXPECT_EQ(host.CountLog(owed), 1U);
    EXPECT_EQ(host.CountLog(kUpdated), 1U);
    // First pass: the failed read and no success line; second pass: rebuilt and off.
    EXPECT_EQ(TurnsBefore(failed), 0U);
    EXPECT_EQ(TurnsBefore(owed), 0U);
    EXPECT_EQ(TurnsBefore(kUpdated), 1U);
    EXPECT_EQ(TurnsBefore(kSwitchedOff), 1U);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

// At boot the bcache device is registered before LVM activates the volume groups:
// an OSD directory kept from the last boot is there with its links, which lead
// nowhere until then. Nothing in the directory or in the bcache nodes changes
// when a volume comes; the disk must go off all the same, in the next pass.
class AwaitedVolume : public OsdDirChange, public ::testing::WithParamInterface<const char*> {};

TEST_P(AwaitedVolume, ItsDiskGoesOffInThePassAfterItsActivation)
{
    const std::string awaited = GetParam();
    host.AddPhysicalVolume("bcache0", "ceph-a");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-a/osd-block-0", "/dev/ceph-db/db-0");
    host.AgeOsd("ceph-0");
    host.DeactivateVolume(awaited);
    DaemonRun run = host.Start();
    Passes(run, 2);
    EXPECT_TRUE(host.DiskCommands("sdb").empty());
    // A link that leads nowhere is no failure to read again: one rebuild so far.
    EXPECT_EQ(host.CountLog(kUpdated), 1U);

    host.ActivateVolume(awaited);
    const size_t turns = host.CountLog(kTurn);
    ASSERT_TRUE(run.WaitForLog(kSwitchedOff));
    Passes(run, 1);
    ASSERT_EQ(run.Stop(), 0);
    // The pass under way may have looked before the volume came; the next one acts.
    EXPECT_LE(TurnsBefore(kSwitchedOff), turns + 1);
    EXPECT_EQ(host.CountLog(kUpdated), 2U);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog("error"), 0U);
}

INSTANTIATE_TEST_SUITE_P(OsdDirChange, AwaitedVolume, ::testing::Values("/dev/ceph-a/osd-block-0", "/dev/ceph-db/db-0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? "ItsBlockVolume" : "ItsDbVolume";
                         });

}  // namespace

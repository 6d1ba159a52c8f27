// The write-cache switch-off of backing disks that carry BlueStore data whose
// database lies elsewhere, with disks and LVM played by the stand-ins.
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr const char* kFsid0 = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";
constexpr const char* kFsid1 = "e41b0c77-59a2-4f3d-8c1e-6b9d2a0f7e35";

class WriteCacheOff : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        host.SetSwitchFile("g_manageBcache = false\n");
    }

    // Waits for n more passes: every device turn reads the switch file once.
    static void Passes(const DaemonRun& run, const FakeHost& host, size_t turnsPerPass, size_t n)
    {
        const size_t seen = host.CountLog("[vaskor cache disable]");
        ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]", seen + turnsPerPass * n));
    }

    static std::vector<std::string> Messages(const FakeHost& host, const std::string& disk)
    {
        std::vector<std::string> lines;
        for (const auto& pass : host.Passes()) {
            for (const std::string& line : pass) {
                if (line.find(" " + disk + " ") != std::string::npos ||
                    line.find(" " + disk + "]") != std::string::npos) {
                    lines.push_back(line);
                }
            }
        }
        return lines;
    }

    FakeHost host;
};

// One read of the current values of the caching page: its header for the length,
// then the page.
void ExpectOneLookAtTheCachingPage(const std::vector<std::string>& commands)
{
    EXPECT_THAT(commands,
                ::testing::AllOf(::testing::SizeIs(2), ::testing::Each(StartsWith("MODE SENSE(10) 5a 00 08 "))));
}

class RoadOfOneEvent : public WriteCacheOff, public ::testing::WithParamInterface<const char*> {};

TEST_P(RoadOfOneEvent, NewLvmOsdWithSeparateDbTurnsItsDisksCacheOff)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb", GetParam(), true);
    host.AddPhysicalVolume("bcache0", "ceph-6f1d");
    DaemonRun run = host.Start();
    Passes(run, host, 1, 1);
    EXPECT_TRUE(host.DiskCommands("sdb").empty());  // no OSD yet: the disk is left alone

    // An administrator creates the OSD: data on a logical volume of bcache0's
    // volume group, database on a solid-state partition.
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-6f1d/osd-block-2a1c", "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog("[sync device sdb return"));
    Passes(run, host, 1, 2);
    ASSERT_EQ(run.Stop(), 0);

    EXPECT_THAT(Messages(host, "sdb"),
                ElementsAre("[INFO][change config of sdb succeed]", "[INFO][rescan dev sdb return 0]",
                            "[INFO][sync device sdb return 0]"));
    // Rebuilt for the new bcache device in the first pass and for the new OSD.
    EXPECT_EQ(host.CountLog("[INFO][UpdateOsdInfoList succeed]"), 2U);
    EXPECT_EQ(host.ReadWriteCache("sdb"), "write through\n");
    EXPECT_EQ(host.ReadRescan("sdb"), "1");
    EXPECT_EQ(host.DiskWce("sdb"), "0");

    // The rescan came after the change and the flush closed the sequence; once the
    // kernel reported "write through", later passes sent nothing more.
    const std::vector<std::string> commands = host.DiskCommands("sdb");
    ASSERT_GE(commands.size(), 3U);
    EXPECT_EQ(commands[commands.size() - 2], "RESCAN");
    EXPECT_THAT(commands.back(), HasSubstr("SYNCHRONIZE CACHE(10) 35 00"));
    // The change only touched current values: no MODE SELECT asked to save pages.
    for (const std::string& command : commands) {
        if (command.rfind("MODE SELECT", 0) == 0) {
            EXPECT_THAT(command, ::testing::MatchesRegex(R"(MODE SELECT\(1?[06]\) 5?1?5 10 .*)"));
        }
    }
    EXPECT_EQ(host.CountLog("error"), 0U);
}

INSTANTIATE_TEST_SUITE_P(Disks, RoadOfOneEvent, ::testing::Values("scsi", "sata", "sas"));

TEST_F(WriteCacheOff, OsdWithItsDbOnTheSameDeviceLeavesTheDiskAlone)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/bcache0");
    // Made long before the daemon's start: a look in the clock tick of its making
    // would cost one more rebuild.
    host.AgeOsd("ceph-0");
    DaemonRun run = host.Start();
    Passes(run, host, 1, 2);
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.CountLog("[INFO][UpdateOsdInfoList succeed]"), 1U);
    EXPECT_TRUE(host.DiskCommands("sdb").empty());
}

TEST_F(WriteCacheOff, WithoutARescanOnlyLibataReportsTheNewSetting)
{
    // A disk whose rescan attribute cannot be written: libata revalidates a SATA
    // drive after SET FEATURES by itself, so its write_cache reads "write through"
    // and later passes leave it alone; sd on a SCSI disk keeps reporting "write
    // back", so every pass finds the cache off and tries the rescan again.
    struct Case {
        const char* kind;
        const char* reported;
        size_t rescans;
    };
    const Case cases[] = {{"sata", "write through\n", 1}, {"scsi", "write back\n", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        FakeHost machine;
        machine.SetSwitchFile("g_manageBcache = false\n");
        machine.AddBcache("bcache0", "sdb");
        machine.AddDisk("sdb", c.kind, true);
        machine.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
        ASSERT_EQ(::unlink((machine.Root() + "/sys/devices/host0/block/sdb/device/rescan").c_str()), 0);
        DaemonRun run = machine.Start();
        Passes(run, machine, 1, 3);
        ASSERT_EQ(run.Stop(), 0);
        EXPECT_EQ(machine.CountLog("[INFO][change config of sdb succeed]"), 1U);
        EXPECT_EQ(machine.CountLog("[INFO][rescan dev sdb return 1]"), c.rescans);
        EXPECT_EQ(machine.ReadWriteCache("sdb"), c.reported);
        EXPECT_EQ(machine.DiskWce("sdb"), "0");
    }
}

TEST_F(WriteCacheOff, DiskAlreadyWriteThroughIsOnlyAskedForItsCachingPage)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb", "scsi", false);
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    DaemonRun run = host.Start();
    Passes(run, host, 1, 2);
    ASSERT_EQ(run.Stop(), 0);
    // One read of the current caching page when the disk is first seen, then
    // nothing for a minute.
    ExpectOneLookAtTheCachingPage(host.DiskCommands("sdb"));
    EXPECT_EQ(host.CountLog("change config"), 0U);
}

TEST_F(WriteCacheOff, ADiskThatForgotItsSettingBehindTheKernelsBackGoesOffAgain)
{
    // A drive reset on its own comes back with its cache on, while the kernel,
    // which has not revalidated it, still reports write-through.
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb", "scsi", true);
    host.SetReportedWriteCache("sdb", "write through\n");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[sync device sdb return"));
    Passes(run, host, 1, 2);
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_THAT(Messages(host, "sdb"),
                ElementsAre("[WARNING][write cache of sdb found on, kernel reports write through]",
                            "[INFO][change config of sdb succeed]", "[INFO][rescan dev sdb return 0]",
                            "[INFO][sync device sdb return 0]"));
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.ReadRescan("sdb"), "1");
    EXPECT_EQ(host.CountLog("error"), 0U);
}

TEST_F(WriteCacheOff, AWriteThroughDiskThatNoOsdNeedsOffIsNeitherAskedNorSwitchedOff)
{
    // The kernel reports every disk write-through while each still has its cache on
    // (an administrator's own "write through" in queue/write_cache). Only the disk
    // of an OSD whose database lies elsewhere is the daemon's to look at.
    const char* const kLeftAlone[] = {"sdb", "sdc"};
    host.AddBcache("bcache0", "sdb");
    host.AddBcache("bcache1", "sdc");
    host.AddBcache("bcache2", "sdd");
    for (const char* disk : {"sdb", "sdc", "sdd"}) {
        host.AddDisk(disk, "scsi", true);
        host.SetReportedWriteCache(disk, "write through\n");
    }
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0");  // collocated database
    // bcache1 carries no OSD; bcache2 an OSD with its database elsewhere.
    host.AddOsd("ceph-1", "bluestore", kFsid1, "/dev/bcache2", "/dev/nvme0n1p1");
    DaemonRun run = host.Start();
    // The protected disk was looked at and found on: every disk's look is over.
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdd return 0]"));
    Passes(run, host, 3, 1);
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdd"), "0");
    for (const char* disk : kLeftAlone) {
        SCOPED_TRACE(disk);
        EXPECT_THAT(host.DiskCommands(disk), ::testing::IsEmpty());
        EXPECT_NE(host.DiskWce(disk), "0");
        EXPECT_THAT(Messages(host, disk), ::testing::IsEmpty());
    }
}

// The kernel's view of the disk tells neither "write back" nor "write through": the
// disk may still cache writes, so an OSD that needs it off still gets it off.
struct UnclearView {
    const char* name;
    const char* disk;
    const char* text;  // queue/write_cache content; null: the attribute is missing
};

void PrintTo(const UnclearView& view, std::ostream* out) { *out << view.name; }

class UnclearKernelView : public WriteCacheOff, public ::testing::WithParamInterface<UnclearView> {};

TEST_P(UnclearKernelView, StillSwitchesTheCacheOff)
{
    const UnclearView& view = GetParam();
    const std::string disk = view.disk;
    host.AddBcache("bcache0", disk);
    host.AddDisk(disk, "scsi", true);
    if (view.text == nullptr) {
        host.RemoveReportedWriteCache(disk);
    } else {
        host.SetReportedWriteCache(disk, view.text);
    }
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[sync device " + disk + " return 0]"));
    Passes(run, host, 1, 2);
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce(disk), "0");
    EXPECT_EQ(host.CountLog("[INFO][change config of " + disk + " succeed]"), 1U);
    EXPECT_EQ(host.CountLog("FlushBcache error"), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Views, UnclearKernelView,
    ::testing::Values(UnclearView{"AttributeMissing", "sdb", nullptr}, UnclearView{"Empty", "sdb", ""},
                      UnclearView{"OtherText", "sdb", "write around\n"}, UnclearView{"CutShort", "sdb", "write bac"},
                      // The dot makes the path check refuse the attribute (and the rescan).
                      UnclearView{"RefusedByThePathCheck", "sd.b", "write back\n"}),
    [](const ::testing::TestParamInfo<UnclearView>& info) { return std::string(info.param.name); });

TEST_F(WriteCacheOff, Bcache1IsNotMistakenForBcache10)
{
    host.AddBcache("bcache1", "sdb");
    host.AddDisk("sdb");
    host.AddBcache("bcache10", "sdc");
    host.AddDisk("sdc");
    host.AddOsd("ceph-10", "bluestore", kFsid0, "/dev/bcache10", "/dev/nvme0n1p1");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[sync device sdc return"));
    Passes(run, host, 2, 1);
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.CountLog("[INFO][change config of sdc succeed]"), 1U);
    EXPECT_TRUE(host.DiskCommands("sdb").empty());
    EXPECT_EQ(host.DiskWce("sdc"), "0");
}

TEST_F(WriteCacheOff, RemovedOsdNoLongerProtectsItsDisk)
{
    host.AddBcache("bcache0", "sdb");
    // Off for now, so nothing but a look at its caching page is sent yet.
    host.AddDisk("sdb", "scsi", false);
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    DaemonRun run = host.Start();
    Passes(run, host, 1, 1);

    host.RemoveOsd("ceph-0");
    ASSERT_TRUE(run.WaitForLog("[INFO][UpdateOsdInfoList succeed]", 2));
    host.SetReportedWriteCache("sdb", "write back\n");
    Passes(run, host, 1, 2);
    ASSERT_EQ(run.Stop(), 0);
    // The record went with the directory: after that first look the disk's cache
    // stays as it is.
    ExpectOneLookAtTheCachingPage(host.DiskCommands("sdb"));
}

TEST_F(WriteCacheOff, FailedRefreshIsMadeUpInTheNextPass)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    DaemonRun run = host.Start();
    Passes(run, host, 1, 1);

    // The next refresh sees the new OSD directory, then fails to list /dev.
    host.AddFault("opendir =/dev 5 0 1");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog("[ERROR][opendir /dev error:5 Input/output error]"));
    // The rebuild that failed is still owed: the pass after it ties the OSD to bcache0.
    ASSERT_TRUE(run.WaitForLog("[INFO][change config of sdb succeed]"));
    Passes(run, host, 1, 1);
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

TEST_F(WriteCacheOff, PrivilegedStepsWorkWithANonRootEffectiveUser)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb", "sata", true);
    host.AddPhysicalVolume("bcache0", "ceph-6f1d");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-6f1d/osd-block-2a1c", "/dev/nvme0n1p1");
    host.AddOsd("ceph-1", "filestore", kFsid1);
    RunOptions options;
    options.ruid = 0;
    options.euid = 65534;
    DaemonRun run = host.Start(options);
    ASSERT_TRUE(run.WaitForLog("[sync device sdb return"));
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.CountLog("[INFO][change config of sdb succeed]"), 1U);
    EXPECT_EQ(host.CountLog("failed"), 0U);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

}  // namespace

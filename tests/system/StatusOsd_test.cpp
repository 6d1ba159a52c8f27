// The operator view for monitoring (--prometheus) and for one OSD's start
// (--osd DIR [--wait SECONDS]) on the demonstration host.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DemoHost.h"
#include "FakeHost.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

struct ViewResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

class StatusOsd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        BuildDemoHost(host);
    }
    ViewResult Run(std::vector<std::string> args, RunOptions options = RunOptions()) const
    {
        options.args = std::move(args);
        DaemonRun run = host.Start(options);
        ViewResult result;
        result.exitStatus = run.Wait(std::chrono::seconds(60));
        result.out = host.Stdout();
        result.err = host.Stderr();
        return result;
    }
    FakeHost host;
};

TEST_F(StatusOsd, MetricsBeforeAndAfterThePass)
{
    const ViewResult before = Run({"--status", "--prometheus"});
    EXPECT_EQ(before.exitStatus, 1) << before.err;
    EXPECT_THAT(before.out, HasSubstr("\nvaskor_cache_device_protected{device=\"bcache0\",disk=\"sdb\",osd=\"ceph-0\","
                                      "verdict=\"will switch off\"} 0\n"));
    EXPECT_THAT(before.out, HasSubstr("\nvaskor_cache_device_protected{device=\"bcache1\",disk=\"sdc\",osd=\"ceph-1\","
                                      "verdict=\"left on: DB on the same device\"} 0\n"));
    EXPECT_THAT(before.out, HasSubstr("\nvaskor_cache_kernel_write_cache{device=\"bcache0\",disk=\"sdb\"} 1\n"));
    EXPECT_THAT(before.out, HasSubstr("\nvaskor_cache_disk_write_cache{device=\"bcache2\",disk=\"sdd\"} 0\n"));
    EXPECT_THAT(before.out, HasSubstr("\nvaskor_cache_status_exit_status 1\n"));
    EXPECT_THAT(before.out, HasSubstr("\nvaskor_cache_status_success 1\n"));
    EXPECT_THAT(before.err, IsEmpty());

    DaemonRun daemon = host.Start();
    ASSERT_TRUE(daemon.WaitForLog("[sync device sdb return 0]"));
    ASSERT_EQ(daemon.Stop(), 0);
    const ViewResult after = Run({"--status", "--prometheus"});
    EXPECT_EQ(after.exitStatus, 0) << after.err;
    EXPECT_THAT(after.out, HasSubstr("\nvaskor_cache_device_protected{device=\"bcache0\",disk=\"sdb\",osd=\"ceph-0\","
                                     "verdict=\"protected\"} 1\n"));
    EXPECT_THAT(after.out, HasSubstr("\nvaskor_cache_kernel_write_cache{device=\"bcache0\",disk=\"sdb\"} 0\n"));
    EXPECT_THAT(after.out, HasSubstr("\nvaskor_cache_status_exit_status 0\n"));
}

TEST_F(StatusOsd, AViewThatCannotBeMadeStillSaysSoInTheMetrics)
{
    RunOptions options;
    options.ruid = 65534;
    options.euid = 65534;
    options.gid = 65534;
    const ViewResult result = Run({"--status", "--prometheus"}, options);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_THAT(result.out, ::testing::EndsWith("\nvaskor_cache_status_success 0\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("device_protected{")));
    EXPECT_THAT(result.err, HasSubstr("needs root"));
}

TEST_F(StatusOsd, OnlyTheDevicesOfThatOsd)
{
    const ViewResult result = Run({"--status", "--osd", "ceph-1"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("bcache1"));
    EXPECT_THAT(result.out, Not(HasSubstr("bcache0")));
    EXPECT_THAT(result.out, HasSubstr("1 bcache device: 0 protected, 0 will switch off, 1 left on, 0 unknown"));
    EXPECT_THAT(result.out, HasSubstr("bcache1  sdc   write back  -    ceph-1  bluestore  same device"));
    // No disk was sent anything: the kernel's word decides, as in the daemon's pass.
    for (const char* disk : {"sdb", "sdc", "sdd"}) {
        EXPECT_TRUE(host.DiskCommands(disk).empty()) << disk;
    }

    const ViewResult none = Run({"--status", "--osd", "ceph-9", "--wait", "30"});
    EXPECT_EQ(none.exitStatus, 0) << none.err;
    EXPECT_THAT(none.out, HasSubstr("0 bcache devices"));
    EXPECT_THAT(none.err, IsEmpty());
}

TEST_F(StatusOsd, TheWaitEndsWhenTheDaemonHasDealtWithTheDisk)
{
    // Without the daemon the disk stays as it is: the wait runs out and says so.
    const ViewResult alone = Run({"--status", "--osd", "ceph-0", "--wait", "1"});
    EXPECT_EQ(alone.exitStatus, 1);
    EXPECT_THAT(alone.err, HasSubstr("vaskor_cache: ceph-0: waiting up to 1 s for bcache0 (will switch off)\n"));
    EXPECT_THAT(alone.out, HasSubstr("will switch off"));

    // With the daemon beside it, whose first pass is slowed, the wait ends once
    // the disk is off, well before the time given.
    host.AddFault("delay open %/ceph-0/type 3000");
    RunOptions daemonOptions;
    DaemonRun daemon = host.Start(daemonOptions);
    ASSERT_TRUE(daemon.WaitForLog("[vaskor cache start]"));
    RunOptions options;
    options.args = {"--status", "--osd", "ceph-0", "--wait", "60"};
    options.faults = false;  // only the daemon's pass is slowed
    DaemonRun view = host.Start(options);
    EXPECT_EQ(view.Wait(std::chrono::seconds(45)), 0) << host.Stderr() << ReadFile(host.LogPath());
    EXPECT_THAT(host.Stdout(), HasSubstr("bcache0  sdb   write through  -    ceph-0  bluestore  elsewhere  protected"));
    EXPECT_THAT(host.Stderr(), HasSubstr("vaskor_cache: ceph-0: waiting up to 60 s for bcache0 (will switch off)\n"));
    EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(StatusOsd, TheLastStepOfTheWaitEndsAtItsDeadline)
{
    // Each view takes 1.6 s of LVM: after the first one, only what is left of the
    // 2 s is slept, and no view is begun at the deadline.
    const std::string pvs = ReadFile(host.Root() + "/bin/pvs");
    host.AddTool("pvs", "#!/bin/sh\nsleep 1.6\n" + pvs.substr(pvs.find('\n') + 1));
    const auto start = std::chrono::steady_clock::now();
    const ViewResult result = Run({"--status", "--osd", "ceph-0", "--wait", "2"});
    const long tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_THAT(result.out, HasSubstr("1 bcache device: 0 protected, 1 will switch off"));
    EXPECT_GE(tookMs, 2000);
    EXPECT_LT(tookMs, 2400);
}

// LVM that is slow or stuck must not stretch the wait past its time, nor make a
// device whose OSD only LVM can name look like no device of that OSD.
struct SlowLvm {
    const char* name;
    const char* body;  // what the stand-in pvs does before it answers
};

void PrintTo(const SlowLvm& lvm, std::ostream* out) { *out << lvm.name; }

class StatusOsdSlowLvm : public ::testing::TestWithParam<SlowLvm> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        host.AddBcache("bcache0", "sdb");
        host.AddDisk("sdb");
        host.AddOsd("ceph-0", "bluestore", "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10", "/dev/ceph-6f1d/osd-block-2a1c",
                    "/dev/nvme0n1p1");
        host.AddTool("pvs", std::string("#!/bin/sh\n") + GetParam().body + "\necho '  /dev/bcache0|ceph-6f1d||'\n");
    }
    FakeHost host;
};

TEST_P(StatusOsdSlowLvm, OneDeadlineBoundsTheWholeWait)
{
    RunOptions options;
    options.args = {"--status", "--osd", "ceph-0", "--wait", "2"};
    const auto start = std::chrono::steady_clock::now();
    DaemonRun view = host.Start(options);
    const int exitStatus = view.Wait(std::chrono::seconds(90));
    const auto took = std::chrono::steady_clock::now() - start;
    // The listing is given what is left of the 2 s, not a bound of its own.
    EXPECT_LT(took, std::chrono::seconds(10));
    // A listing that has not answered says nothing: the device is not known to be
    // some other OSD's, so it is this OSD's unknown, never "no device".
    EXPECT_EQ(exitStatus, 1) << host.Stderr();
    EXPECT_THAT(host.Stdout(), HasSubstr("1 bcache device: 0 protected, 0 will switch off, 0 left on, 1 unknown"));
    EXPECT_THAT(host.Stdout(), Not(HasSubstr("0 bcache devices")));
}

INSTANTIATE_TEST_SUITE_P(Lvm, StatusOsdSlowLvm,
                         ::testing::Values(SlowLvm{"TakesTwentySeconds", "sleep 20"},
                                           SlowLvm{"NeverAnswers", "exec sleep 1000"}),
                         [](const ::testing::TestParamInfo<SlowLvm>& info) { return std::string(info.param.name); });

// The drop-in runs the program at the start of every unit whose name begins with
// "ceph-": only an OSD's start waits, and only for a daemon that runs or is coming.
constexpr const char* kCluster = "3f2b8c1d-7a4e-4c59-b0d6-1e9a2f7c5b83";

class UnitStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        BuildDemoHost(host);
        host.AddBcache("bcache3", "sde");
        host.AddDisk("sde", "scsi", true);
        host.AddContainerisedOsd(kCluster, 3, "bluestore", "5a9e1f30-2c7b-4d18-9e64-b83f0a1d7c52", "/dev/bcache3",
                                 "/dev/nvme0n1p3");
        // A mon's directory beside it, as a containerised host has.
        host.AddCephDir(std::string(kCluster) + "/mon.a", "", "");
        SetDaemon("ActiveState=activating\nJob=12\n");
    }
    // What the service manager says of the daemon's unit; every question is counted.
    void SetDaemon(const std::string& shown)
    {
        host.AddTool("systemctl",
                     "#!/bin/sh\necho \"$*\" >> " + host.StatePath("systemctl.asked") + "\nprintf '" + shown + "'\n");
    }
    std::string Asked() const { return ReadFile(host.StatePath("systemctl.asked")); }
    ViewResult Run(const std::string& unit, const char* wait = "1", std::chrono::milliseconds* took = nullptr) const
    {
        RunOptions options;
        options.args = {"--status", "--unit", unit, "--wait", wait};
        const auto start = std::chrono::steady_clock::now();
        DaemonRun run = host.Start(options);
        ViewResult result;
        result.exitStatus = run.Wait(std::chrono::seconds(60));
        if (took != nullptr) {
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
        result.out = host.Stdout();
        result.err = host.Stderr();
        return result;
    }
    FakeHost host;
};

TEST_F(UnitStart, OnlyAnOsdsStartWaits)
{
    struct Case {
        std::string unit;
        const char* waitedFor;  // null: the unit runs no OSD and is let go at once
    };
    const std::string cluster = kCluster;
    const Case kCases[] = {
        {"ceph-osd@0.service", "bcache0 (will switch off)"},
        {"ceph-" + cluster + "@osd.3.service", "bcache3 (will switch off)"},
        {"ceph-mon@a.service", nullptr},
        {"ceph-" + cluster + "@mon.a.service", nullptr},
        {"ceph-" + cluster + "@mgr.sysvm.xkqfzd.service", nullptr},
        {"ceph-" + cluster + "@crash.sysvm.service", nullptr},
        {"ceph-" + cluster + "@rgw.default.sysvm.pmwqzt.service", nullptr},
        {"ceph-volume@lvm-0-7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10.service", nullptr},
        {"ceph-crash.service", nullptr},
        {"ceph-osd@.service", nullptr},
        {"ceph-" + cluster + "@osd.3x.service", nullptr},
        {"ceph-osd@0.socket", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.unit);
        (void)::unlink(host.StatePath("systemctl.asked").c_str());
        const ViewResult result = Run(c.unit);
        if (c.waitedFor == nullptr) {
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_THAT(result.out, IsEmpty());
            EXPECT_THAT(result.err, IsEmpty());
            EXPECT_THAT(Asked(), IsEmpty());
            continue;
        }
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        EXPECT_THAT(result.err, HasSubstr(std::string("waiting up to 1 s for ") + c.waitedFor + "\n"));
        EXPECT_THAT(result.out, HasSubstr("1 bcache device: 0 protected, 1 will switch off")) << result.err;
        EXPECT_EQ(Asked(), "show --property=ActiveState --property=Job vaskor_cache.service\n");
    }
    for (const char* disk : {"sdb", "sdc", "sdd", "sde"}) {
        EXPECT_TRUE(host.DiskCommands(disk).empty()) << disk;
    }
}

TEST_F(UnitStart, ADaemonThatIsDownIsNotWaitedFor)
{
    const std::string unit = std::string("ceph-") + kCluster + "@osd.3.service";
    struct Case {
        const char* shown;
        bool waits;
    };
    const Case kCases[] = {
        {"ActiveState=inactive\\nJob=\\n", false},
        {"ActiveState=failed\\n", false},
        // Queued at boot and not begun yet: the unit is not ordered after it.
        {"ActiveState=inactive\\nJob=7\\n", true},
        {"ActiveState=active\\n", true},
        // No word from the service manager: waited for, as the safe side.
        {"", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.shown);
        SetDaemon(c.shown);
        const ViewResult result = Run(unit);
        if (c.waits) {
            EXPECT_EQ(result.exitStatus, 1) << result.err;
            EXPECT_THAT(result.err, HasSubstr("osd.3: waiting up to 1 s for bcache3 (will switch off)\n"));
        } else {
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_THAT(result.err, HasSubstr("osd.3: vaskor_cache.service is "));
            EXPECT_THAT(result.err, HasSubstr(", not waiting\n"));
            EXPECT_THAT(result.out, IsEmpty());
        }
    }
}

TEST_F(UnitStart, AFirstStartBeforeItsLinksAreWrittenIsNotHeld)
{
    // Deployed, not yet activated: the links are written by the unit's own start.
    host.AddContainerisedOsd(kCluster, 4, "bluestore", "c0d1e2f3-a4b5-4c6d-8e7f-90a1b2c3d4e5");
    // LVM that never answers would make every untied device unknown to a wait.
    host.AddTool("pvs", "#!/bin/sh\nexec sleep 1000\n");
    std::chrono::milliseconds took{};
    const ViewResult result = Run(std::string("ceph-") + kCluster + "@osd.4.service", "10", &took);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("osd.4: no block link yet, not waiting"));
    EXPECT_THAT(result.out, IsEmpty());
    // At once, not after the time given; generous for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_THAT(Asked(), IsEmpty());
}

TEST_F(UnitStart, AnOsdKnownByItsTagsAloneWaitsForItsDisk)
{
    // Activated inside a container: the host sees an empty directory, or none, and
    // the volumes' tags. The start waits for the disk under the tagged block volume.
    const std::string cluster = kCluster;
    const std::string other = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
    struct Case {
        std::string unit;
        int id;
        std::string tagCluster;  // empty: no tags at all
        bool emptyDirectory;     // under the base path; false: no directory
        const char* waitedFor;   // null: not held
    };
    const Case kCases[] = {
        {"ceph-osd@5.service", 5, cluster, true, "bcache5 (will switch off)"},
        {"ceph-" + cluster + "@osd.6.service", 6, cluster, false, "bcache6 (will switch off)"},
        // Another cluster's OSD of the same id is not this unit's.
        {"ceph-" + cluster + "@osd.7.service", 7, other, false, nullptr},
        // No directory and no tags: the note, and nothing asked of anyone.
        {"ceph-osd@8.service", 8, "", false, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.unit);
        const std::string id = std::to_string(c.id);
        const std::string bcache = "bcache" + id;
        const std::string disk = std::string("sd") + static_cast<char>('a' + c.id);
        host.AddBcache(bcache, disk);
        host.AddDisk(disk);
        host.AddBlockRecords(bcache);
        if (!c.tagCluster.empty()) {
            host.AddPhysicalVolume(bcache, "ceph-t" + id);
            host.AddLogicalVolume("ceph-t" + id, "osd-block-" + id, {bcache},
                                  "ceph.cluster_fsid=" + c.tagCluster +
                                      ",ceph.cluster_name=ceph,ceph.db_device=/dev/nvme0n1p3,ceph.osd_fsid=" +
                                      "5a9e1f30-2c7b-4d18-9e64-b83f0a1d7c5" + id + ",ceph.osd_id=" + id +
                                      ",ceph.type=block");
        }
        if (c.emptyDirectory) {
            ASSERT_EQ(::mkdir((host.Root() + "/osd/ceph-" + id).c_str(), 0755), 0);
        }
        (void)::unlink(host.StatePath("systemctl.asked").c_str());
        const ViewResult result = Run(c.unit);
        if (c.waitedFor == nullptr) {
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_THAT(result.err, HasSubstr(": no block link yet, not waiting"));
            EXPECT_THAT(result.out, IsEmpty());
            EXPECT_THAT(Asked(), IsEmpty());
            continue;
        }
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        EXPECT_THAT(result.err, HasSubstr("no block link, known by its lvm tags\n"));
        EXPECT_THAT(result.err, HasSubstr(std::string("waiting up to 1 s for ") + c.waitedFor + "\n"));
        EXPECT_THAT(result.out, HasSubstr("1 bcache device: 0 protected, 1 will switch off")) << result.err;
        EXPECT_EQ(Asked(), "show --property=ActiveState --property=Job vaskor_cache.service\n");
    }
}

TEST_F(UnitStart, AnEmptyDirectoryKnownByItsTagsIsLetGoOnceTheDiskIsOff)
{
    host.AddBcache("bcache5", "sdf");
    host.AddDisk("sdf");
    host.AddBlockRecords("bcache5");
    host.AddPhysicalVolume("bcache5", "ceph-t5");
    host.AddLogicalVolume("ceph-t5", "osd-block-5", {"bcache5"},
                          std::string("ceph.cluster_fsid=") + kCluster +
                              ",ceph.db_device=/dev/nvme0n1p3,ceph.osd_fsid=5a9e1f30-2c7b-4d18-9e64-b83f0a1d7c55,"
                              "ceph.osd_id=5,ceph.type=block");
    ASSERT_EQ(::mkdir((host.Root() + "/osd/ceph-5").c_str(), 0755), 0);
    DaemonRun daemon = host.Start();
    std::chrono::milliseconds took{};
    const ViewResult result = Run("ceph-osd@5.service", "30", &took);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("ceph-5 (lvm tags)"));
    EXPECT_THAT(result.out, HasSubstr("1 bcache device: 1 protected"));
    EXPECT_EQ(host.DiskWce("sdf"), "0");
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(UnitStart, AStartBeforeItsBlockDeviceIsThereWaitsForIt)
{
    // At boot the logical volume behind the link comes only once the bcache device
    // under it is registered: nothing is there to judge yet, so the start is held.
    host.AddContainerisedOsd(kCluster, 4, "bluestore", "c0d1e2f3-a4b5-4c6d-8e7f-90a1b2c3d4e5",
                             "/dev/ceph-9a1b/osd-block-4c2d", "/dev/nvme0n1p4");
    ASSERT_EQ(::unlink((host.Root() + "/dev/ceph-9a1b/osd-block-4c2d").c_str()), 0);
    std::chrono::milliseconds took{};
    const ViewResult result = Run(std::string("ceph-") + kCluster + "@osd.4.service", "2", &took);
    EXPECT_EQ(result.exitStatus, 1) << result.err << result.out;
    EXPECT_THAT(result.err, HasSubstr("osd.4: waiting up to 2 s for the device of its block link"));
    EXPECT_THAT(result.err, HasSubstr("osd.4: the device of its block link is not there"));
    EXPECT_GE(took, std::chrono::milliseconds(1500));
}

}  // namespace

// The operator view for monitoring (--prometheus) and for one OSD's start
// (--osd DIR [--wait SECONDS]) on the demonstration host.
#include <unistd.h>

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

}  // namespace

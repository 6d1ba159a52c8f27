// Passes over /dev: which entries get a device turn, and the switch file read in each turn.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

class DevicePass : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
    }
    FakeHost host;
};

TEST_F(DevicePass, EveryBcacheNodeReadsTheSwitchFileOncePerPass)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddBlockNode("bcache0p1");
    host.AddBlockNode("sdc");  // not a bcache device: no turn
    host.SetSwitchFile("g_manageBcache = true\n");

    DaemonRun run = host.Start();
    // Two passes: the second begins after the 5-second pause.
    ASSERT_TRUE(run.WaitForLog("[vaskor cache enable]", 4));
    EXPECT_EQ(run.Stop(), 0);

    // A partition node has no sysfs entry of its own: its turn warns and goes on.
    EXPECT_GE(host.CountLog("[WARNING][GetBackendDev error:bcache0p1]"), 2U);
    EXPECT_EQ(host.CountLog("GetBackendDev error:bcache0]"), 0U);
    EXPECT_EQ(host.CountLog("sdc"), 0U);
    // Each pass reads the switch file once for each of the two bcache nodes.
    const auto passes = host.Passes();
    ASSERT_GE(passes.size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::count(passes[i].begin(), passes[i].end(), "[INFO][vaskor cache enable]"), 2);
    }
}

TEST_F(DevicePass, ABcacheNameOnAnythingButABlockNodeGetsNoTurn)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    const std::string dev = host.Root() + "/dev/";
    // A control node, a file, a link to a block node, a pipe and a directory.
    ASSERT_EQ(::mknod((dev + "bcache_ctl").c_str(), S_IFCHR | 0600, makedev(10, 234)), 0);
    ASSERT_EQ(::mknod((dev + "bcache5").c_str(), S_IFREG | 0600, 0), 0);
    ASSERT_EQ(::symlink("bcache0", (dev + "bcache6").c_str()), 0);
    ASSERT_EQ(::mkfifo((dev + "bcache7").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dev + "bcache").c_str(), 0755), 0);
    host.SetSwitchFile("g_manageBcache = false\n");

    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]", 2));
    EXPECT_EQ(run.Stop(), 0);

    // One turn per pass, bcache0's; nothing else was looked at, so nothing warned.
    EXPECT_EQ(host.CountLog("[WARNING]"), 0U);
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
    const auto passes = host.Passes();
    for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::count(passes[i].begin(), passes[i].end(), "[INFO][vaskor cache disable]"), 1);
    }
    EXPECT_GE(passes.size(), 2U);
}

TEST_F(DevicePass, WithoutBcacheNodesThePassLogsNothing)
{
    host.AddBlockNode("sda");
    host.SetSwitchFile("g_manageBcache = true\n");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[vaskor cache start]"));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.LogLines().size(), 2U);
}

TEST_F(DevicePass, NonRootEffectiveUserSwitchesForTheLogDirectory)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.SetSwitchFile("g_manageBcache = false\n");
    RunOptions options;
    options.ruid = 0;
    options.euid = 65534;
    DaemonRun run = host.Start(options);
    ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]"));
    EXPECT_EQ(run.Stop(), 0);

    // /var/log belongs to root: only a real switch to user 0 could make the directory,
    // and it went to the daemon's own effective user afterwards.
    struct stat dir {};
    ASSERT_EQ(::stat((host.Root() + "/log/vaskor_cache").c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, 65534U);
    EXPECT_EQ(dir.st_mode & 07777, 0750U);
    struct stat log {};
    ASSERT_EQ(::stat(host.LogPath().c_str(), &log), 0);
    EXPECT_EQ(log.st_uid, 65534U);  // the lines were written as the daemon's user
    EXPECT_EQ(log.st_mode & 07777, 0640U);
    EXPECT_EQ(host.CountLog("failed"), 0U);
}

}  // namespace

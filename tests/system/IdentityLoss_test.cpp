// A daemon lowered to an unprivileged effective user that cannot return to it after
// a privileged step stops instead of going on as root.
#include <unistd.h>

#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

constexpr const char* kRestoreFailed = "[ERROR][seteuid(65534) failed: Operation not permitted ]";

struct Case {
    const char* name;
    long allowedReturns;  // returns to the daemon's user that still succeed (the log directory step's is the first)
    bool switchOn;
    bool withOsd;
    // What the daemon logs around the failure, in order, and whether it paused
    // before stopping.
    std::vector<std::string> tail;
    bool pausedBeforeStop;
    size_t daemonLines;  // "vaskor cache ..." lines: start, stop and the switch file reads
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class IdentityLoss : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
    }
    FakeHost host;
};

TEST_P(IdentityLoss, StopsAndSaysWhy)
{
    const Case& c = GetParam();
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.SetStats("bcache0", BcacheStats{});
    host.SetSwitchFile(c.switchOn ? "g_manageBcache = true\n" : "g_manageBcache = false\n");
    if (c.withOsd) {
        host.AddOsd("ceph-0", "bluestore", "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10", "/dev/bcache0", "/dev/nvme0n1p1");
    }
    // Every change of the effective user after the allowed ones fails with EPERM.
    host.AddFault("seteuid - 1 " + std::to_string(c.allowedReturns) + " -");

    RunOptions options;
    options.ruid = 0;
    options.euid = 65534;
    DaemonRun run = host.Start(options);
    EXPECT_EQ(run.Wait(std::chrono::seconds(15)), 0);

    const auto passes = host.Passes();
    ASSERT_FALSE(passes.empty());
    const std::vector<std::string>& first = passes.front();
    ASSERT_GE(first.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(first.end() - static_cast<long>(c.tail.size()), first.end()), c.tail);
    // The switch file is not read in the turn whose flush failed, nor in any later one.
    EXPECT_EQ(host.CountLog("vaskor cache"), c.daemonLines);
    // Stopping after the pause puts the stop line in a group of its own.
    EXPECT_EQ(passes.size(), c.pausedBeforeStop ? 2U : 1U);
    EXPECT_EQ(passes.back().back(), "[INFO][vaskor cache stop]");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IdentityLoss,
    ::testing::Values(
        // The watches' first look at the OSD directories: the loop ends at once.
        Case{"Watches", 1, false, true, {kRestoreFailed, "[INFO][vaskor cache stop]"}, false, 2},
        // The inventory's first listing: the loop ends at once, no scan, no pause.
        Case{"Inventory", 2, false, false, {kRestoreFailed, "[INFO][vaskor cache stop]"}, false, 2},
        // The watches' look at the OSD directories, the listings and the rebuild
        // return fine; the flush's return fails.
        Case{"Flush",
             4,
             false,
             true,
             {"[INFO][change config of sdb succeed]", "[INFO][rescan dev sdb return 0]",
              "[INFO][sync device sdb return 0]", kRestoreFailed},
             true,
             2},
        // The tuning's open: its return fails silently and the turn reports it.
        Case{"Tuning", 4, true, false, {"[INFO][vaskor cache enable]", "[ERROR][seteuid failed]"}, true, 3}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace

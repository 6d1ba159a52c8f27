// A disk that does not answer in time, whether already protected (the kernel
// reports it write-through, and its look hangs) or still to be switched off (its
// MODE SELECT hangs), must hold back neither the switch-off of another disk nor
// the readiness, and a stop while a command to a disk hangs sends that disk
// nothing more.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"
#include "NotifySocket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFsid0 = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";
constexpr const char* kFsid1 = "e41b0c77-59a2-4f3d-8c1e-6b9d2a0f7e35";
// Every command to sdd takes a minute more than it should, then fails.
constexpr const char* kHungRow = "delay ioctl *sdd 60000";
constexpr const char* kFailedRow = "ioctl *sdd 5 0 -";
constexpr const char* kTimedOutWarning = "[WARNING][caching page of sdd not read within";
constexpr const char* kSwitchOffWarning = "[WARNING][write cache of sdd not switched off";
// The line of a command the kernel gave up at its time-out (DID_TIME_OUT).
constexpr const char* kTimeOutLine = "[WARNING][SG IO excute failed 0 3 0.]";

long MsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class HungDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        host.SetSwitchFile("g_manageBcache = false\n");
    }
    FakeHost host;
};

// sdd does not answer in time; sdb beside it still has its cache on. The directory
// order puts either first: neither sdb's switch-off nor READY may wait for sdd.
struct HungCase {
    const char* name;
    bool sddCacheOn;  // false: already protected, the kernel reports it write-through
    std::vector<std::string> faults;
    size_t timeOutsAtReady;  // commands to sdd given up at their time-out by READY
    enum Then { LookBacksOff, SwitchOffHangs, SwitchOffAnswersLate } then;
};

const HungCase kHungCases[] = {
    // Its look is made after READY and gives up within seconds.
    {"a protected disk whose look hangs", false, {kHungRow, kFailedRow}, 0, HungCase::LookBacksOff},
    // The switch-off in the turn gives MODE SELECT(10) a few seconds and then sends
    // nothing more (no MODE SELECT(6)); the switch-off with the commands' own
    // minute follows after READY.
    {"a switch-off whose MODE SELECT never answers",
     true,
     {"delay sg-55 *sdd 120000", "delay sg-15 *sdd 120000"},
     1,
     HungCase::SwitchOffHangs},
    // One that answers within the command's own minute is switched off after READY.
    {"a switch-off whose MODE SELECT answers after 8 s",
     true,
     {"delay sg-55 *sdd 8000", "delay sg-15 *sdd 8000"},
     1,
     HungCase::SwitchOffAnswersLate},
};

void PrintTo(const HungCase& c, std::ostream* out) { *out << c.name; }

class HungDiskRow : public HungDisk, public ::testing::WithParamInterface<HungCase> {};

TEST_P(HungDiskRow, DelaysNeitherTheSwitchOffOfAnotherDiskNorReadiness)
{
    const HungCase& c = GetParam();
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb", "scsi", true);
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    host.AddBcache("bcache1", "sdd");
    host.AddDisk("sdd", "scsi", c.sddCacheOn);
    host.AddOsd("ceph-1", "bluestore", kFsid1, "/dev/bcache1", "/dev/nvme0n1p2");
    host.AddFault("pause-ms 200");
    for (const std::string& row : c.faults) {
        host.AddFault(row);
    }
    const std::string path = host.StatePath("notify");
    NotifySocket notify(path);
    ASSERT_TRUE(notify.Bound());
    RunOptions options;
    options.env.push_back("NOTIFY_SOCKET=" + path);
    const Clock::time_point start = Clock::now();
    DaemonRun run = host.Start(options);
    // Well inside a single command's minute, let alone the start's time-out.
    ASSERT_TRUE(notify.WaitForReady(std::chrono::seconds(20)));
    const long readyMs = MsSince(start);
    EXPECT_EQ(host.CountLog("[INFO][sync device sdb return 0]"), 1U);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    // Nothing of sdd's that waits for its time-out came before READY.
    EXPECT_EQ(host.CountLog(kTimeOutLine), c.timeOutsAtReady);
    EXPECT_EQ(host.CountLog(kTimedOutWarning), 0U);
    EXPECT_EQ(host.CountLog(kSwitchOffWarning), 0U);
    EXPECT_EQ(host.CountLog("change config of sdd"), 0U);
    std::cout << c.name << ": READY after " << readyMs << " ms, sdb switched off before it" << std::endl;
    switch (c.then) {
        case HungCase::LookBacksOff: {
            // sdd is asked once, gives up within seconds, and then waits for its
            // back-off: the passes go on at their pace, with no second warning.
            ASSERT_TRUE(run.WaitForLog(kTimedOutWarning, 1, std::chrono::seconds(30)));
            const size_t turns = host.CountLog("[vaskor cache disable]");
            ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]", turns + 2 * 10, std::chrono::seconds(30)));
            EXPECT_EQ(run.Stop(), 0);
            EXPECT_EQ(host.CountLog(kTimedOutWarning), 1U);
            EXPECT_EQ(host.CountLog("change config of sdd"), 0U);
            EXPECT_EQ(host.DiskWce("sdd"), "");
            break;
        }
        case HungCase::SwitchOffHangs:
            // The switch-off with the commands' own minute is under way: a stop
            // cuts it short.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(run.Stop(), 0);
            EXPECT_EQ(host.CountLog("FlushBcache error"), 0U);
            EXPECT_EQ(host.CountLog("change config of sdd failed"), 0U);
            EXPECT_EQ(host.CountLog(kTimeOutLine), 1U);
            break;
        case HungCase::SwitchOffAnswersLate:
            ASSERT_TRUE(run.WaitForLog("[INFO][change config of sdd succeed]", 1, std::chrono::seconds(30)));
            EXPECT_EQ(run.Stop(), 0);
            EXPECT_EQ(host.DiskWce("sdd"), "0");
            EXPECT_EQ(host.CountLog(kSwitchOffWarning), 0U);
            EXPECT_EQ(host.CountLog(kTimeOutLine), 1U);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HungDiskRow, ::testing::ValuesIn(kHungCases),
                         [](const ::testing::TestParamInfo<HungCase>& info) {
                             return std::string(info.param.then == HungCase::LookBacksOff     ? "LookHangs"
                                                : info.param.then == HungCase::SwitchOffHangs ? "SwitchOffHangs"
                                                                                              : "SwitchOffAnswersLate");
                         });

TEST_F(HungDisk, AStopWhileACommandHangsSendsTheDiskNothingMore)
{
    // Switching sdd off takes several commands; the first hangs.
    host.AddBcache("bcache0", "sdd");
    host.AddDisk("sdd", "scsi", true);
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    host.AddFault(kHungRow);
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[INFO][vaskor cache start]"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Clock::time_point stop = Clock::now();
    // The signal ends the wait for the hung command; the next one would take its
    // whole time-out again.
    EXPECT_EQ(run.Stop(std::chrono::seconds(20)), 0);
    std::cout << "stopped " << MsSince(stop) << " ms after SIGTERM" << std::endl;
    EXPECT_LE(host.DiskCommands("sdd").size(), 1U);
    const std::vector<std::string> lines = host.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(LineBody(lines.back()), "[INFO][vaskor cache stop]");
}

}  // namespace

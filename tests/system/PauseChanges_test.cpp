// What the pause makes of the changes it is told of: changes that concern no OSD
// (nodes, mounts elsewhere) neither end it nor stretch it, a long burst still gets its early pass at the end
// of the settling time, and the OSD directories watched include the ones there
// before the start and the file systems mounted over them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FakeHost.h"
#include "OneDeviceHost.h"
#include "ProcessProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFsid0 = "9b2e4c71-0d3a-4f58-a6e1-2c7d0b9f3e46";
constexpr const char* kCluster = "1f7a3c2e-5b9d-4e60-8a14-3d2c6b0e9f57";
const std::string kTurn = "[vaskor cache disable]";  // one per device turn
const std::string kSynced = "[INFO][sync device sdb return 0]";
const std::string kRebuilt = "UpdateOsdInfoList";
// A change acted on within this after it was made came with an early pass: the
// regular one is seconds further off in each test, and the early one comes after
// at most half a second of settling.
constexpr std::chrono::milliseconds kEarly(2500);

class PauseChanges : public OneDeviceHost {};

TEST_F(PauseChanges, NodesThatAreNoBcacheDeviceNeitherPostponeNorBringOnAPass)
{
    // A collocated OSD that stays: no pass has anything to rebuild.
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0");
    host.AgeOsd("ceph-0");
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    const size_t turns = host.CountLog(kTurn);
    const size_t rebuilds = host.CountLog(kRebuilt);
    // A disk, a partition or a loop device appearing each second, for 12 s.
    for (int i = 0; i < 12; ++i) {
        host.AddBlockNode("loop" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const size_t made = host.CountLog(kTurn) - turns;
    EXPECT_GE(made, 2U) << "passes kept back";
    // The 5-second passes only, where one per node would have added 12.
    EXPECT_LE(made, 3U) << "passes brought on";
    EXPECT_EQ(host.CountLog(kRebuilt), rebuilds);
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(PauseChanges, AnOsdDirectoryWrittenWithoutAPauseStillGetsItsPassSoon)
{
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0");
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    const size_t turns = host.CountLog(kTurn);
    // An entry the inventory reads written every 10 ms for 3 s: never quiet for the
    // 30 ms the settling waits for.
    std::atomic<bool> stop{false};
    const std::string dir = host.Root() + "/osd/ceph-0/";
    const Clock::time_point first = Clock::now();
    std::thread writer([&] {
        for (int i = 0; i < 300 && !stop; ++i) {
            std::ofstream(dir + "whoami") << i << "\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The settling ends half a second after the first write at most.
    const bool early = run.WaitForLog(kTurn, turns + 1, std::chrono::milliseconds(1500));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first);
    stop = true;
    writer.join();
    EXPECT_TRUE(early) << "no pass within " << after.count() << " ms of the first write";
    EXPECT_EQ(run.Stop(), 0);
}

enum class RootKind { BasePath, Cluster, RookHostDisk, RookClaim, MicroCeph };

struct OsdRoot {
    const char* name;
    RootKind kind;
};

void PrintTo(const OsdRoot& root, std::ostream* out) { *out << root.name; }

class ExistingOsdDir : public PauseChanges, public ::testing::WithParamInterface<OsdRoot> {};

TEST_P(ExistingOsdDir, LinksWrittenIntoItDuringThePauseAreActedOnAtOnce)
{
    // Activation wrote the metadata files before the daemon started, the links not yet.
    std::string dir;
    const std::string rookEntry = std::string(kCluster) + "_" + kFsid0;
    switch (GetParam().kind) {
        case RootKind::BasePath:
            host.AddOsd("ceph-3", "bluestore", kFsid0);
            dir = host.Root() + "/osd/ceph-3/";
            break;
        case RootKind::Cluster:
            host.AddContainerisedOsd(kCluster, 3, "bluestore", kFsid0);
            dir = host.Root() + "/ceph/" + kCluster + "/osd.3/";
            break;
        case RootKind::RookHostDisk:
            host.AddRookOsd("rook-ceph", rookEntry, 3, kFsid0, "", "");
            dir = host.RookRoot() + "/rook-ceph/" + rookEntry + "/";
            break;
        case RootKind::RookClaim:
            host.AddRookOsd("rook-ceph", "set1-data-0-x7k2p/ceph-3", 3, kFsid0, "", "");
            dir = host.RookRoot() + "/rook-ceph/set1-data-0-x7k2p/ceph-3/";
            break;
        case RootKind::MicroCeph:
            host.AddMicroCephOsd(3, kFsid0, "", "");
            dir = host.MicroCephRoot() + "/ceph-3/";
            break;
    }
    host.AddBlockNode("nvme0n1p1");
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::symlink("/dev/bcache0", (dir + "block").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/nvme0n1p1", (dir + "block.db").c_str()), 0);
    EXPECT_TRUE(run.WaitForLog(kSynced, 1, kEarly));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

INSTANTIATE_TEST_SUITE_P(Roots, ExistingOsdDir,
                         ::testing::Values(OsdRoot{"BasePath", RootKind::BasePath},
                                           OsdRoot{"ClusterDirectory", RootKind::Cluster},
                                           OsdRoot{"RookHostDisk", RootKind::RookHostDisk},
                                           OsdRoot{"RookVolumeClaim", RootKind::RookClaim},
                                           OsdRoot{"MicroCeph", RootKind::MicroCeph}),
                         [](const ::testing::TestParamInfo<OsdRoot>& info) { return std::string(info.param.name); });

TEST_F(PauseChanges, WritesIntoATmpfsMountedOverAnOsdDirectoryAreActedOnAtOnce)
{
    // As activation after a boot: the directory is empty until a tmpfs covers it.
    host.AddBlockNode("nvme0n1p1");
    ASSERT_EQ(::mkdir((host.Root() + "/osd/ceph-0").c_str(), 0755), 0);
    DaemonRun run = host.Start();
    const pid_t daemon = FindDescendant(run.LauncherPid(), "vaskor_cache");
    ASSERT_GT(daemon, 0);
    NextPassEnded(run);
    NextPassEnded(run);
    const std::string dir = "/var/lib/ceph/osd/ceph-0";
    const size_t turns = host.CountLog(kTurn);
    ASSERT_TRUE(InDaemonNamespace(
        daemon, [&] { return ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0; }));
    // The mount's own pass, then the files well after it.
    ASSERT_TRUE(run.WaitForLog(kTurn, turns + 1, kEarly));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(InDaemonNamespace(daemon, [&] {
        std::ofstream(dir + "/type") << "bluestore\n";
        std::ofstream(dir + "/fsid") << kFsid0 << "\n";
        return ::symlink("/dev/bcache0", (dir + "/block").c_str()) == 0 &&
               ::symlink("/dev/nvme0n1p1", (dir + "/block.db").c_str()) == 0;
    }));
    EXPECT_TRUE(run.WaitForLog(kSynced, 1, kEarly));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

// The pause reads its mount table when a mount changed anywhere in its namespace;
// a mount that concerns no OSD goes on with the pause. Handed over to the test
// through the fault table, the pause is still one: the next pass the test is told
// of has looked at the device.
TEST_F(PauseChanges, AMountElsewhereKeepsThePauseOnePause)
{
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    const std::string elsewhere = host.StatePath("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    int doneFd = -1;
    int goFd = -1;
    ASSERT_TRUE(host.HandOverPauses(doneFd, goFd));
    DaemonRun run = host.Start();
    const pid_t daemon = FindDescendant(run.LauncherPid(), "vaskor_cache");
    ASSERT_GT(daemon, 0);
    auto passEnded = [doneFd] {
        std::string line;
        for (char byte = 0; byte != '\n';) {
            struct pollfd ready {
                doneFd, POLLIN, 0
            };
            if (::poll(&ready, 1, 20000) != 1 || ::read(doneFd, &byte, 1) != 1) {
                return std::string("none");
            }
            line += byte;
        }
        return line;
    };
    ASSERT_EQ(passEnded(), "1\n");
    const size_t turns = host.CountLog(kTurn);
    ASSERT_TRUE(InDaemonNamespace(daemon, [&] { return ::mount("tmpfs", elsewhere.c_str(), "tmpfs", 0, "") == 0; }));
    ASSERT_EQ(::write(goFd, "g", 1), 1);
    EXPECT_EQ(passEnded(), "2\n");
    EXPECT_EQ(host.CountLog(kTurn), turns + 1) << "a pass told of that looked at no device";

    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    ASSERT_EQ(::write(goFd, "gg", 2), 2);
    EXPECT_EQ(run.Wait(std::chrono::seconds(20)), 0);
    (void)::close(doneFd);
    (void)::close(goFd);
}

}  // namespace

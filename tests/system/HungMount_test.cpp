// A file system that never answers, reached through what the ceph user owns: a
// link of an OSD directory that leads into it, or the mount made on the OSD
// directory itself. The mount is a real FUSE mount whose server never reads its
// device, so every lookup there waits in the kernel as long as the mount lives,
// and no SIGTERM ends that wait. The daemon never looks there: the other disks
// and a new OSD's disk get their commands, and a stop still stops it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "FakeHost.h"
#include "ProcessProbe.h"

namespace {

constexpr const char* kFsid0 = "3a9d4e21-7b6c-4f08-9e15-2c8b0d7a6f43";
constexpr const char* kFsid1 = "b17e0c54-2d9a-4e63-8f0b-5a4c1e9d3b72";
constexpr const char* kFsid2 = "6c2f8a90-4e1b-4d7c-a3e5-0f9b7d2c1a58";
// The ceph user's id on Debian, as fusermount3 records it in the mount's options;
// allow_other (given where /etc/fuse.conf has user_allow_other) lets root in.
constexpr const char* kCephUserMount = "rootmode=40000,user_id=64045,group_id=64045,allow_other";
constexpr const char* kHung = "/var/lib/hung";

class HungMount : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        fuseFd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuseFd_ < 0) {
            GTEST_SKIP() << "no /dev/fuse on this machine";
        }
        host.SetSwitchFile("g_manageBcache = false\n");
        host.AddBcache("bcache0", "sdb");
        host.AddDisk("sdb");
        host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    }

    void TearDown() override
    {
        // Closing the server's end aborts the connection: whatever waits there ends.
        if (fuseFd_ >= 0) {
            (void)::close(fuseFd_);
        }
    }

    // A FUSE mount at dir in the daemon's namespace whose server never answers.
    bool MountHung(pid_t daemon, const std::string& dir) const
    {
        const std::string options = "fd=" + std::to_string(fuseFd_) + "," + kCephUserMount;
        return InDaemonNamespace(daemon, [&dir, &options] {
            // The child's copy of the test's descriptor; the test's keeps the mount alive.
            (void)::mkdir(dir.c_str(), 0755);
            return ::mount("hung", dir.c_str(), "fuse.hung", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        });
    }

    // A disk added for a new OSD while the daemon runs.
    void AddNewOsd()
    {
        host.AddBcache("bcache1", "sdc");
        host.AddDisk("sdc");
        host.AddOsd("ceph-2", "bluestore", kFsid2, "/dev/bcache1", "/dev/nvme1n1p1");
    }

    FakeHost host;
    int fuseFd_ = -1;
};

TEST_F(HungMount, ALinkIntoItIsNeverFollowed)
{
    // An awaited-looking link, as a volume group not yet active would leave it, but
    // through a directory of the ceph user's.
    host.AddOsd("ceph-1", "bluestore", kFsid1, "/var/lib/ceph/tmp/lnk/vg/lv", "/dev/nvme0n1p2");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdb return 0]", 1, std::chrono::seconds(30)));
    const pid_t daemon = FindDescendant(run.LauncherPid(), "vaskor_cache");
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(MountHung(daemon, kHung));
    ASSERT_TRUE(InDaemonNamespace(daemon, [] {
        (void)::mkdir("/var/lib/ceph/tmp", 0755);
        return ::symlink(kHung, "/var/lib/ceph/tmp/lnk") == 0;
    }));
    AddNewOsd();
    EXPECT_TRUE(run.WaitForLog("[INFO][sync device sdc return 0]", 1, std::chrono::seconds(30)))
        << "the new OSD's disk got no command";
    EXPECT_EQ(run.Stop(std::chrono::seconds(20)), 0);
    EXPECT_EQ(host.DiskWce("sdc"), "0");
    EXPECT_EQ(host.CountLog("[WARNING][OSD entry /var/lib/ceph/osd/ceph-1/block refused: a link out of /dev]"), 1U);
}

TEST_F(HungMount, AnOsdDirectoryMountedByItsUserIsNeverEntered)
{
    host.AddOsd("ceph-1", "bluestore", kFsid1, "/dev/bcache9", "/dev/nvme0n1p2");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdb return 0]", 1, std::chrono::seconds(30)));
    const pid_t daemon = FindDescendant(run.LauncherPid(), "vaskor_cache");
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(MountHung(daemon, "/var/lib/ceph/osd/ceph-1"));
    AddNewOsd();
    EXPECT_TRUE(run.WaitForLog("[INFO][sync device sdc return 0]", 1, std::chrono::seconds(30)))
        << "the new OSD's disk got no command";
    EXPECT_EQ(run.Stop(std::chrono::seconds(20)), 0);
    EXPECT_EQ(host.CountLog("[WARNING][OSD entry /var/lib/ceph/osd/ceph-1/ refused: a user's mount]"), 1U);
}

}  // namespace

// LVM blocks for as long as a device it scans is stuck. A pvs that never ends must
// not stop the one-threaded daemon: it is ended, it and everything it started are
// gone, and the pass goes on to protect the disks.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

constexpr const char* kFsid0 = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";
// The daemon's bound is 30 s; the test waits for it with room to spare.
constexpr std::chrono::seconds kPastTheBound(60);

bool LockIsFree(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    (void)::close(fd);
    return free;
}

struct Hang {
    const char* name;
    const char* body;  // what the first listing does after taking the lock
};

// The arguments as the stand-in sees them, and the command as the daemon logs it.
constexpr const char* kListingArgs = "--segments --noheadings --separator | -o pv_name,vg_name,lv_name,lv_tags";
constexpr const char* kListingLogged = "--segments --noheadings --separator '|' -o pv_name,vg_name,lv_name,lv_tags";

void PrintTo(const Hang& hang, std::ostream* out) { *out << hang.name; }

class LvmHang : public ::testing::TestWithParam<Hang> {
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

TEST_P(LvmHang, IsEndedAndTheDiskStillGoesOff)
{
    const Hang& hang = GetParam();
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    // The OSD's data is on a logical volume of bcache0's group: only LVM ties them.
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-6f1d/osd-block-2a1c", "/dev/nvme0n1p1");
    // The first listing hangs holding a lock that it and its children inherit;
    // every later one answers as a healthy LVM does.
    const std::string lock = host.StatePath("pvs.lock");
    const std::string hung = host.StatePath("pvs.hung");
    std::ofstream(lock) << "";
    host.AddTool("pvs", std::string("#!/bin/sh\n") + "[ \"$*\" = \"" + std::string(kListingArgs) +
                            "\" ] || exit 3\n"
                            "if [ ! -e " +
                            hung +
                            " ]; then\n"
                            "  : > " +
                            hung +
                            "\n"
                            "  exec 9<" +
                            lock +
                            "\n"
                            "  flock 9\n" +
                            hang.body +
                            "\nfi\n"
                            "echo '  /dev/bcache0|ceph-6f1d||'\n");
    const std::string ended =
        std::string("[ERROR][command \"pvs ") + kListingLogged + "\" did not end its output within 30 s, ended]";
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog(ended, 1, kPastTheBound));
    // The probe that was cut off leaves the rebuild owed; the next pass makes it.
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdb return 0]", 1, std::chrono::seconds(20)));
    ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]", 3, std::chrono::seconds(20)));
    EXPECT_EQ(run.Stop(std::chrono::seconds(40)), 0);
    EXPECT_TRUE(LockIsFree(lock));
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog("[ERROR]"), 1U);
    EXPECT_EQ(host.CountLog("[WARNING][UpdateOsdInfoList incomplete, retry in the next pass]"), 1U);
}

TEST_F(LvmHang, AStuckLvmCostsARebuildOneBoundNotOnePerDevice)
{
    // Two devices, each tied to its OSD only through LVM. While a device is stuck,
    // every listing hangs: the rebuild must not wait out the bound once per device
    // before the device turns protect anything.
    const char* const kFsid1 = "9d2b6f31-4e7a-4c0d-8b5e-2f1a3c4d5e60";
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddBcache("bcache1", "sdc");
    host.AddDisk("sdc");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-6f1d/osd-block-2a1c", "/dev/nvme0n1p1");
    host.AddOsd("ceph-1", "bluestore", kFsid1, "/dev/ceph-7a2e/osd-block-3b2d", "/dev/nvme0n1p2");
    const std::string stuck = host.StatePath("lvm.stuck");
    std::ofstream(stuck) << "";
    host.AddTool("pvs", std::string("#!/bin/sh\n") + "[ \"$*\" = \"" + std::string(kListingArgs) +
                            "\" ] || exit 3\n"
                            "[ -e " +
                            stuck +
                            " ] && exec sleep 100000\n"
                            "echo '  /dev/bcache0|ceph-6f1d||'\n"
                            "echo '  /dev/bcache1|ceph-7a2e||'\n");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[WARNING][UpdateOsdInfoList incomplete, retry in the next pass]", 1, kPastTheBound));
    EXPECT_EQ(host.CountLog(std::string("[ERROR][command \"pvs ") + kListingLogged +
                            "\" did not end its output within 30 s, ended]"),
              1U);
    // The device answers again: the owed rebuild ties both OSDs and both disks go off.
    ASSERT_EQ(::unlink(stuck.c_str()), 0);
    ASSERT_TRUE(run.WaitForLog("[INFO][UpdateOsdInfoList succeed]", 1, std::chrono::seconds(20)));
    // Both, whichever order /dev lists them in: a stop sends no command after it.
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdb return 0]", 1, std::chrono::seconds(20)));
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdc return 0]", 1, std::chrono::seconds(20)));
    EXPECT_EQ(run.Stop(std::chrono::seconds(40)), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.DiskWce("sdc"), "0");
    EXPECT_EQ(host.CountLog("[ERROR]"), 1U);
}

TEST_F(LvmHang, AListingThatFailsIsNoAnswerAndTheRebuildIsOwed)
{
    // While LVM fails it prints nothing and exits 5; "no physical volume" would
    // leave the OSD untied and its disk on until the OSDs change.
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-6f1d/osd-block-2a1c", "/dev/nvme0n1p1");
    const std::string failing = host.StatePath("lvm.failing");
    std::ofstream(failing) << "";
    host.AddTool("pvs",
                 "#!/bin/sh\n"
                 "[ -e " +
                     failing +
                     " ] && exit 5\n"
                     "[ $# -eq 0 ] && echo '  PV VG Fmt Attr PSize PFree'\n"
                     "[ \"$1\" = --noheadings ] && [ $# -eq 4 ] && { echo '  ceph-6f1d'; exit 0; }\n"
                     "echo '  /dev/bcache0|ceph-6f1d||'\n");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[WARNING][UpdateOsdInfoList incomplete, retry in the next pass]", 2));
    EXPECT_EQ(host.CountLog("change config of sdb"), 0U);
    EXPECT_EQ(host.CountLog("[INFO][UpdateOsdInfoList succeed]"), 0U);
    ASSERT_EQ(::unlink(failing.c_str()), 0);
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdb return 0]"));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog("[INFO][UpdateOsdInfoList succeed]"), 1U);
}

INSTANTIATE_TEST_SUITE_P(Pvs, LvmHang,
                         ::testing::Values(Hang{"Silent", "  sleep 100000 & exec sleep 100000"},
                                           Hang{"HalfALine", "  printf '  /dev/bcache0 cep'; exec sleep 100000"},
                                           // Listing lines without end, none naming the device.
                                           Hang{"EndlessListing", "  while :; do echo '  /dev/sdz|vg||'; done"},
                                           Hang{"OneLineThenSilence", "  echo '  /dev/sdz|vg||'; exec sleep 100000"}),
                         [](const ::testing::TestParamInfo<Hang>& info) { return std::string(info.param.name); });

}  // namespace

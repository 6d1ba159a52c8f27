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
    const char* body;  // what the first pvs does after taking the lock
};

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
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    // The first pvs hangs holding a lock that it and its children inherit; the
    // ones after it answer as a healthy LVM does (bcache0 is no physical volume).
    const std::string lock = host.StatePath("pvs.lock");
    const std::string hung = host.StatePath("pvs.hung");
    std::ofstream(lock) << "";
    host.AddTool("pvs", "#!/bin/sh\n"
                        "if [ ! -e " + hung + " ]; then\n"
                        "  : > " + hung + "\n"
                        "  exec 9<" + lock + "\n"
                        "  flock 9\n" +
                            GetParam().body +
                        "\nfi\n"
                        "[ \"$1\" = --noheadings ] && exit 5\n"
                        "echo '  PV VG Fmt Attr PSize PFree'\n");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[ERROR][command \"pvs\" did not end its output within 30 s, ended]", 1,
                               kPastTheBound));
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdb return 0]", 1, std::chrono::seconds(20)));
    ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]", 2, std::chrono::seconds(20)));
    EXPECT_EQ(run.Stop(std::chrono::seconds(40)), 0);
    EXPECT_TRUE(LockIsFree(lock));
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog("[ERROR]"), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Pvs, LvmHang,
    ::testing::Values(Hang{"Silent", "  sleep 100000 & exec sleep 100000"},
                      Hang{"HalfALine", "  printf '  /dev/bcache0 cep'; exec sleep 100000"},
                      // Listing lines without end, none naming the device.
                      Hang{"EndlessListing", "  while :; do echo '  /dev/sdz vg lvm2 a-- 1g 0'; done"}),
    [](const ::testing::TestParamInfo<Hang>& info) { return std::string(info.param.name); });

}  // namespace

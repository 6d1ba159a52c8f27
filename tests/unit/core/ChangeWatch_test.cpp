// What ends the pause early: the changes an OSD activation and a new bcache device
// make, read from a real inotify instance on a scratch tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ChangeWatch.h"
#include "LogCapture.h"
#include "OsdPaths.h"
#include "TempDir.h"

namespace {

// Polls without waiting and consumes: true when the watch saw a change.
bool Changed(ChangeWatch& watch)
{
    // AddTo fills the list and poll writes its results into it, so Consume must get this same list
    // afterwards.
    std::vector<struct pollfd> fds;
    watch.AddTo(fds);
    // The zero time-out makes poll return at once. Nothing ready (0) and an error (-1) both count
    // as no change.
    if (::poll(fds.data(), fds.size(), 0) <= 0) {
        return false;
    }
    // A ready descriptor alone is not yet a change: Consume decides, and it also takes the events
    // away, so each call answers for what happened since the last one.
    return watch.Consume(fds);
}

// Watches every layout of the daemon's root at root (the scratch tree's stand-in
// for it), as the main loop watches the real one: the levels are the daemon's own.
void WatchDaemonRoot(ChangeWatch& watch, const char* daemonRoot, const std::string& root)
{
    size_t watched = 0;
    for (const OsdRootLayout& layout : OsdRootLayouts()) {
        if (std::string(layout.path) == daemonRoot) {
            watch.WatchRoot(OsdRootLayout{root.c_str(), layout.levels});
            ++watched;
        }
    }
    EXPECT_GE(watched, 1u) << "no layout of " << daemonRoot;
}

struct WatchCase {
    const char* what;
    std::function<void(const TempDir&)> act;
    bool changed;
};

void ExpectChanges(ChangeWatch& watch, const TempDir& tree, const std::vector<WatchCase>& cases)
{
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.act(tree);
        EXPECT_EQ(Changed(watch), c.changed);
        EXPECT_FALSE(Changed(watch)) << "consumed";
    }
}

class ChangeWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.MakeDir("osd/ceph-0");
        tree.MakeDir("dev/mapper");
        tree.MakeDir("lvm/backup");
        // A file stands in for the mount table: it never signals a change.
        tree.WriteFile("mountinfo", "");
        ASSERT_TRUE(watch.Start(tree.At("mountinfo")));
        watch.WatchDirs({tree.At("osd"), tree.At("osd/ceph-0")});
        watch.WatchNodes(tree.At("dev"), "bcache");
        watch.WatchLvm(tree.At("lvm/backup"));
        watch.WatchLvm(tree.At("dev/mapper"));
        ASSERT_FALSE(Changed(watch));
    }
    TempDir tree;
    ChangeWatch watch;
};

TEST_F(ChangeWatchTest, WhatAnActivationOrANewDeviceDoesIsAChange)
{
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> act;
        bool changed;
        bool lvm;  // a change of LVM's volumes
    };
    const Case kCases[] = {
        {"a link made in an OSD directory", [](const TempDir& t) { t.Symlink("osd/ceph-0/block", "/dev/bcache0"); },
         true, false},
        {"a metadata file written", [](const TempDir& t) { t.WriteFile("osd/ceph-0/type", "bluestore\n"); }, true,
         false},
        // Rewritten in place: its entry stays, so only the write tells.
        {"the same file written again", [](const TempDir& t) { t.WriteFile("osd/ceph-0/type", "bluestore\n"); }, true,
         false},
        {"a link removed", [](const TempDir& t) { t.Remove("osd/ceph-0/block"); }, true, false},
        {"a new OSD directory", [](const TempDir& t) { t.MakeDir("osd/ceph-1"); }, true, false},
        {"a bcache node", [](const TempDir& t) { t.WriteFile("dev/bcache3", ""); }, true, false},
        {"another node in /dev", [](const TempDir& t) { t.WriteFile("dev/sdq", ""); }, false, false},
        {"a file read", [](const TempDir& t) { std::ifstream(t.At("osd/ceph-0/type")).get(); }, false, false},
        // lvchange --addtag: LVM writes the group's backup and renames it into place.
        {"a volume group's metadata backed up",
         [](const TempDir& t) {
             t.WriteFile("lvm/backup/ceph-a.tmp", "contents\n");
             ASSERT_EQ(::rename(t.At("lvm/backup/ceph-a.tmp").c_str(), t.At("lvm/backup/ceph-a").c_str()), 0);
         },
         true, true},
        {"a volume activated", [](const TempDir& t) { t.Symlink("dev/mapper/ceph--a-osd--block--1", "../dm-3"); }, true,
         true},
        {"a backup read", [](const TempDir& t) { std::ifstream(t.At("lvm/backup/ceph-a")).get(); }, false, false},
        {"device-mapper's control node made", [](const TempDir& t) { t.WriteFile("dev/mapper/control", ""); }, true,
         true},
        // Every LVM command that asks device-mapper, the daemon's own listing too,
        // opens the control node for writing: that is no change of the volumes.
        {"the control node opened for writing and closed",
         [](const TempDir& t) {
             const int fd = ::open(t.At("dev/mapper/control").c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::close(fd), 0);
         },
         false, false},
        {"nothing", [](const TempDir&) {}, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        c.act(tree);
        EXPECT_EQ(Changed(watch), c.changed);
        EXPECT_EQ(watch.TakeLvmChange(), c.lvm);
        EXPECT_FALSE(Changed(watch)) << "consumed";
        EXPECT_FALSE(watch.TakeLvmChange()) << "taken";
    }
}

TEST_F(ChangeWatchTest, ADirectoryMadeLaterIsWatchedOnceAskedFor)
{
    tree.MakeDir("osd/ceph-1");
    // The new directory is seen through the watch on osd. This call also consumes that event, so
    // the next check depends on the file write alone.
    ASSERT_TRUE(Changed(watch));
    tree.WriteFile("osd/ceph-1/fsid", "x\n");
    EXPECT_FALSE(Changed(watch));  // not watched yet: the pass that follows adds it
    // The list names the directories already watched as well as the new one.
    watch.WatchDirs({tree.At("osd"), tree.At("osd/ceph-0"), tree.At("osd/ceph-1")});
    tree.Symlink("osd/ceph-1/block", "/dev/bcache1");
    EXPECT_TRUE(Changed(watch));
}

TEST_F(ChangeWatchTest, ADirectoryThatGoesAndComesBackIsWatchedAgain)
{
    tree.Remove("osd/ceph-0");
    // Takes the removal's event by itself, so that the check after MakeDir can only be met by the
    // new directory.
    EXPECT_TRUE(Changed(watch));
    tree.MakeDir("osd/ceph-0");
    ASSERT_TRUE(Changed(watch));
    // The same paths as in SetUp, yet osd/ceph-0 needs a new watch: an inotify watch belongs to
    // the inode, not the path, and ended with the removed directory.
    watch.WatchDirs({tree.At("osd"), tree.At("osd/ceph-0")});
    // The link is made inside osd/ceph-0, which the watch on osd does not report, so a change here
    // proves that the new directory itself is watched.
    tree.Symlink("osd/ceph-0/block.db", "/dev/nvme0n1p1");
    EXPECT_TRUE(Changed(watch));
}

TEST(ChangeWatch, ADirectoryRecreatedWithTheSameInodeNumberIsWatchedAgain)
{
    // ext4 and xfs give a directory made at once after a removal the freed inode
    // number: only the removal tells that the watch went with the old directory.
    for (int attempt = 0; attempt < 20; ++attempt) {
        TempDir tree;
        tree.WriteFile("mountinfo", "");
        tree.MakeDir("osd/ceph-0");
        const std::string dir = tree.At("osd/ceph-0");
        ChangeWatch watch;
        ASSERT_TRUE(watch.Start(tree.At("mountinfo")));
        watch.WatchDirs({tree.At("osd"), dir});
        struct stat before {};
        ASSERT_EQ(::stat(dir.c_str(), &before), 0);
        tree.Remove("osd/ceph-0");
        ASSERT_TRUE(Changed(watch));
        tree.MakeDir("osd/ceph-0");
        struct stat after {};
        ASSERT_EQ(::stat(dir.c_str(), &after), 0);
        // Only a reused number makes the old and new directory look alike, so only then does the
        // attempt prove something.
        if (after.st_ino != before.st_ino) {
            continue;  // another number this time: try again
        }
        ASSERT_TRUE(Changed(watch));
        watch.WatchDirs({tree.At("osd"), dir});
        tree.Symlink("osd/ceph-0/block", "/dev/bcache0");
        EXPECT_TRUE(Changed(watch));
        // One attempt with a reused number is enough. After twenty without one the test is
        // skipped, not passed.
        return;
    }
    GTEST_SKIP() << "the file system of /tmp gave no freed inode number again";
}

TEST(ChangeWatch, AMissingDirectoryIsNoFailureAndIsWatchedWhenItAppears)
{
    LogCapture log;
    TempDir tree;
    tree.WriteFile("mountinfo", "");
    ChangeWatch watch;
    ASSERT_TRUE(watch.Start(tree.At("mountinfo")));
    // The directory does not exist yet; asking for it must log no warning.
    watch.WatchDirs({tree.At("osd")});
    EXPECT_EQ(log.Count("[WARNING]"), 0u);
    tree.MakeDir("osd");
    // The caller has to ask again once the directory exists. The change expected below is then
    // osd/ceph-0 appearing inside it.
    watch.WatchDirs({tree.At("osd")});
    tree.MakeDir("osd/ceph-0");
    EXPECT_TRUE(Changed(watch));
}

TEST(ChangeWatch, WithoutItsMountTableTheWatchesStillWork)
{
    LogCapture log;
    TempDir tree;
    tree.MakeDir("osd");
    ChangeWatch watch;
    // Start succeeds although the mount table cannot be opened; the loss shows only as one
    // warning.
    ASSERT_TRUE(watch.Start(tree.At("no-mountinfo")));
    EXPECT_EQ(log.Count("[WARNING][open " + tree.At("no-mountinfo") + " error:2 No such file or directory]"), 1u);
    watch.WatchDirs({tree.At("osd")});
    tree.MakeDir("osd/ceph-0");
    EXPECT_TRUE(Changed(watch));
}

// The kernel tells of a mount by POLLPRI on the table; were it then not read, the
// mount could be one under an OSD root: the pass is made rather than left to wait.
TEST(ChangeWatch, AMountTableThatCannotBeReadCountsAsAChange)
{
    LogCapture log;
    TempDir tree;
    tree.MakeDir("osd");
    // A directory opens for reading, but read fails with EISDIR.
    tree.MakeDir("mountinfo");
    ChangeWatch watch;
    ASSERT_TRUE(watch.Start(tree.At("mountinfo")));
    std::vector<struct pollfd> fds;
    watch.AddTo(fds);
    ASSERT_EQ(fds.size(), 2u);
    for (struct pollfd& fd : fds) {
        fd.revents = static_cast<short>(fd.events == POLLPRI ? POLLPRI | POLLERR : 0);
    }
    EXPECT_TRUE(watch.Consume(fds));
    EXPECT_TRUE(watch.Consume(fds)) << "every mount counts";
    EXPECT_EQ(log.Count("error:21 Is a directory, every mount counts as a change]"), 1u);
}

// A root of containerised OSDs beside what other daemons keep there: only the
// OSD directories and what can become one count.
TEST(ChangeWatch, UnderARootOnlyWhatCanConcernAnOsdCounts)
{
    const std::string cluster = "6a0d9f4e-1c2b-4e3f-9a8b-7c6d5e4f3a21";
    TempDir tree;
    tree.WriteFile("mountinfo", "");
    for (const std::string& dir : std::vector<std::string>{"ceph/tmp", "ceph/crash", "ceph/" + cluster + "/mon.a",
                                                           "ceph/" + cluster + "/osd.3"}) {
        tree.MakeDir(dir);
    }
    ChangeWatch watch;
    ASSERT_TRUE(watch.Start(tree.At("mountinfo")));
    WatchDaemonRoot(watch, kOsdClusterRoot, tree.At("ceph/"));
    ASSERT_FALSE(Changed(watch));
    ExpectChanges(
        watch, tree,
        {
            {"a file written in tmp", [](const TempDir& t) { t.WriteFile("ceph/tmp/x", "1\n"); }, false},
            {"a crash report", [](const TempDir& t) { t.MakeDir("ceph/crash/2026-12-21_x"); }, false},
            {"a file in the root", [](const TempDir& t) { t.WriteFile("ceph/bootstrap", "1\n"); }, false},
            {"another directory in the root", [](const TempDir& t) { t.MakeDir("ceph/tmp2"); }, false},
            {"a monitor's file", [&](const TempDir& t) { t.WriteFile("ceph/" + cluster + "/mon.a/store", "1\n"); },
             false},
            {"another daemon's directory", [&](const TempDir& t) { t.MakeDir("ceph/" + cluster + "/mgr.x"); }, false},
            {"a link in an OSD directory",
             [&](const TempDir& t) { t.Symlink("ceph/" + cluster + "/osd.3/block", "/dev/bcache0"); }, true},
            {"a new OSD directory", [&](const TempDir& t) { t.MakeDir("ceph/" + cluster + "/osd.4"); }, true},
            {"a new cluster directory",
             [](const TempDir& t) { t.MakeDir("ceph/e41b0c77-59a2-4f3d-8c1e-6b9d2a0f7e35"); }, true},
            {"an OSD directory removed", [&](const TempDir& t) { t.Remove("ceph/" + cluster + "/osd.3"); }, true},
        });
}

// Rook's OSDs on host disks and in volume claims' directories, and MicroCeph's.
TEST(ChangeWatch, UnderRooksAndMicroCephsRootsWhatCanConcernAnOsdCounts)
{
    const std::string hostDisk =
        "rook/rook-ceph/6a0d9f4e-1c2b-4e3f-9a8b-7c6d5e4f3a21_3e1f0a9c-2b4d-4c6e-8f10-7a5b3c9d1e20";
    const std::string claim = "rook/rook-ceph/set1-data-0-x7k2p";
    TempDir tree;
    tree.WriteFile("mountinfo", "");
    for (const std::string& dir : {hostDisk, claim + "/ceph-6", std::string("micro/ceph-1")}) {
        tree.MakeDir(dir);
    }
    ChangeWatch watch;
    ASSERT_TRUE(watch.Start(tree.At("mountinfo")));
    WatchDaemonRoot(watch, kOsdRookRoot, tree.At("rook/"));
    WatchDaemonRoot(watch, kOsdMicroCephRoot, tree.At("micro/"));
    ASSERT_FALSE(Changed(watch));
    ExpectChanges(
        watch, tree,
        {
            {"a link in a host disk's OSD directory",
             [&](const TempDir& t) { t.Symlink(hostDisk + "/block", "/dev/bcache0"); }, true},
            {"a node's name in a claim's OSD directory",
             [&](const TempDir& t) { t.WriteFile(claim + "/ceph-6/block", ""); }, true},
            {"a claim's new OSD directory", [&](const TempDir& t) { t.MakeDir(claim + "/ceph-7"); }, true},
            {"a new claim", [](const TempDir& t) { t.MakeDir("rook/rook-ceph/set1-data-1-q9w4z"); }, true},
            {"a link in a MicroCeph OSD directory",
             [](const TempDir& t) { t.Symlink("micro/ceph-1/block", "/dev/bcache1"); }, true},
            {"a new MicroCeph OSD directory", [](const TempDir& t) { t.MakeDir("micro/ceph-2"); }, true},
            {"another directory under MicroCeph's root", [](const TempDir& t) { t.MakeDir("micro/tmp"); }, false},
            {"a file in MicroCeph's root", [](const TempDir& t) { t.WriteFile("micro/state", "1\n"); }, false},
        });
}

TEST(MountsConcerning, TakesTheMountsOnUnderOrAboveARoot)
{
    // Lines in mountinfo form: the first field is the mount's number, the fifth its mount point,
    // with a space written as octal 040. The last line has too few fields and must be passed over.
    const std::string table =
        "21 1 0:20 / / rw shared:1 - ext4 /dev/sda1 rw\n"
        "30 21 0:30 / /var/lib rw - tmpfs tmpfs rw\n"
        "31 30 0:31 / /var/lib/ceph/osd/ceph-0 rw - tmpfs tmpfs rw\n"
        "32 31 0:32 / /var/lib/ceph/osd/ceph-0 rw - tmpfs tmpfs rw\n"
        "33 21 0:33 / /mnt/churn rw - tmpfs tmpfs rw\n"
        "34 30 0:34 / /var/lib/ceph-other rw - tmpfs tmpfs rw\n"
        "35 30 0:35 / /var/lib/ceph/6a0d/osd.1\\040x rw - tmpfs tmpfs rw\n"
        "36 21 0:36 / /var/lib/cephx rw - tmpfs tmpfs rw\n"
        "cut short\n";
    // Mounts 21 and 30 lie above the roots, 31, 32 and 35 under them. Mount 31 is under both roots
    // but listed once; 32 covers 31 at the same point and both stay, told apart by number. 34 and
    // 36 only share leading text with /var/lib/ceph, so whole path components must match.
    EXPECT_EQ(MountsConcerning(table, {"/var/lib/ceph/osd/", "/var/lib/ceph/"}),
              (std::vector<std::string>{"21 /", "30 /var/lib", "31 /var/lib/ceph/osd/ceph-0",
                                        "32 /var/lib/ceph/osd/ceph-0", "35 /var/lib/ceph/6a0d/osd.1 x"}));
    // Without roots nothing concerns them, not even the mount at /.
    EXPECT_EQ(MountsConcerning(table, {}), std::vector<std::string>{});
}

}  // namespace

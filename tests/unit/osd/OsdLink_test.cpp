// An OSD directory's link is followed only inside /dev, beneath a descriptor of
// /dev, whether the kernel has openat2 or the walk goes component by component.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "OsdLink.h"
#include "UserMounts.h"
#include "fakes/TempDir.h"

namespace {

// A tree whose dev/ stands for /dev, and an OSD directory beside it.
class LinkTree {
public:
    // The device entries are empty plain files, so a walk that reaches one ends in
    // kOsdLinkNotDevice. That result shows a completed walk without root or a real device.
    LinkTree()
    {
        dir_.MakeDir("osd/ceph-0");
        dir_.WriteFile("dev/sdb", "");
        dir_.WriteFile("dev/dm-3", "");
        dir_.MakeDir("dev/ceph-a");
        dir_.Symlink("dev/ceph-a/osd-block-0", "../dm-3");       // as udev makes a volume's path
        dir_.Symlink("dev/ceph-a/osd-block-9", "../dm-9");       // a volume not active yet
        dir_.Symlink("dev/ceph-a/abs", Dev() + "/sdb");          // absolute into dev/, as LVM makes it without udev
        dir_.Symlink("dev/ceph-a/abs-out", dir_.At("outside"));  // absolute, out of dev/
        // dev/up/ceph-0 leads to a directory that does exist, so its refusal comes from leaving
        // dev/ and not from a missing target. The file outside serves the same end for abs-out and
        // for "@/../outside".
        dir_.Symlink("dev/up", "../osd");                        // out by ".."
        dir_.Symlink("dev/loop-a", "loop-b");
        dir_.Symlink("dev/loop-b", "loop-a");
        dir_.WriteFile("outside", "");
    }
    std::string Dev() const { return dir_.At("dev"); }
    // The OSD's block link, holding text ("@" stands for the tree's dev/).
    std::string Plant(const std::string& text) const
    {
        // One tree serves a whole table of cases, and a symlink cannot be made over an existing
        // name, so the previous link goes first. The result is ignored because the first call
        // finds nothing to remove.
        const std::string link = dir_.At("osd/ceph-0/block");
        (void)::unlink(link.c_str());
        std::string target = text;
        // Only the first character is replaced: "@/sdb" becomes <tmp>/dev/sdb, while "@x/sdb"
        // becomes <tmp>/devx/sdb, a sibling that merely shares the prefix as text.
        if (target.compare(0, 1, "@") == 0) {
            target = Dev() + target.substr(1);
        }
        dir_.Symlink("osd/ceph-0/block", target);
        return link;
    }
    const TempDir& Dir() const { return dir_; }

private:
    TempDir dir_;
};

// The parameter is the resolver's second argument: false for openat2, true for the walk by
// components. Both must give the same results, so no test branches on it.
class FollowOsdLinkWay : public ::testing::TestWithParam<bool> {};

TEST_P(FollowOsdLinkWay, FollowsOnlyWhatStaysInsideDev)
{
    struct Case {
        const char* text;
        int result;
        const char* reason;
    };
    // A ".." is judged by where it leads: "@/ceph-a/../sdb" climbs back to dev/ and passes,
    // "@/../outside" climbs past it and is refused. "@/sdb/part" goes through a plain file and
    // counts as awaited, just like a missing name. "@" alone is refused because it names dev/
    // itself and nothing inside it. A relative link is refused by its form, even where it would
    // lead into dev/.
    const Case kCases[] = {
        {"@/sdb", kOsdLinkNotDevice, nullptr},
        {"@//sdb", kOsdLinkNotDevice, nullptr},
        {"@/ceph-a/osd-block-0", kOsdLinkNotDevice, nullptr},
        {"@/ceph-a/../sdb", kOsdLinkNotDevice, nullptr},
        {"@/ceph-a/osd-block-9", kOsdLinkAwaited, nullptr},
        {"@/missing", kOsdLinkAwaited, nullptr},
        {"@/sdb/part", kOsdLinkAwaited, nullptr},
        {"@/ceph-a/abs", kOsdLinkNotDevice, nullptr},
        {"@/ceph-a/abs-out", kOsdLinkRefused, "a link out of /dev"},
        {"@/up/ceph-0", kOsdLinkRefused, "a link out of /dev"},
        {"@/../outside", kOsdLinkRefused, "a link out of /dev"},
        {"@/loop-a", kOsdLinkRefused, "a link loop"},
        {"/var/lib/ceph/tmp/lnk/vg/lv", kOsdLinkRefused, "a link out of /dev"},
        {"@x/sdb", kOsdLinkRefused, "a link out of /dev"},
        {"@", kOsdLinkRefused, "a link out of /dev"},
        {"../../dev/sdb", kOsdLinkRefused, "a relative link"},
    };
    LinkTree tree;
    for (const Case& c : kCases) {
        const std::string link = tree.Plant(c.text);
        DevLinkResolver resolver(tree.Dev(), GetParam());
        // A new target for each case keeps a reason left by an earlier refusal from reaching a
        // case that expects null.
        OsdLinkTarget target;
        EXPECT_EQ(resolver.Follow(link, target), c.result) << c.text;
        EXPECT_EQ(target.result, c.result) << c.text;
        EXPECT_STREQ(target.reason, c.reason) << c.text;
        // The link's text is reported for refused and awaited links too, not only for those that
        // were followed.
        EXPECT_EQ(target.text.empty(), false) << c.text;
    }
}

TEST_P(FollowOsdLinkWay, ReadsTheLinkItselfOnly)
{
    LinkTree tree;
    DevLinkResolver resolver(tree.Dev(), GetParam());
    OsdLinkTarget target;
    EXPECT_EQ(resolver.Follow(tree.Dir().At("osd/ceph-0/none"), target), kOsdLinkAbsent);
    // A plain file in the link's place.
    tree.Dir().WriteFile("osd/ceph-0/block.db", "");
    // readlink gives EINVAL for anything that is not a symlink. Unlike a missing link, a plain
    // file here is a failure, reported with the call and its errno.
    EXPECT_EQ(resolver.Follow(tree.Dir().At("osd/ceph-0/block.db"), target), kOsdLinkFailed);
    EXPECT_STREQ(target.call, "readlink");
    EXPECT_EQ(target.err, EINVAL);
}

TEST_P(FollowOsdLinkWay, GivesTheDeviceOfABlockNode)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "block nodes need root";
    }
    LinkTree tree;
    // Making a node needs no driver behind its numbers, so 252:128 need not exist on the machine.
    ASSERT_EQ(::mknod(tree.Dir().At("dev/bcache1").c_str(), S_IFBLK | 0600, makedev(252, 128)), 0);
    DevLinkResolver resolver(tree.Dev(), GetParam());
    OsdLinkTarget target;
    // The assertion ends the test on any other result, before the node's fields are read.
    ASSERT_EQ(resolver.Follow(tree.Plant("@/bcache1"), target), kOsdLinkDevice);
    EXPECT_EQ(target.node.st_rdev, makedev(252, 128));
    EXPECT_EQ(target.text, tree.Dev() + "/bcache1");
    // A node in the link's place, as Rook copies a claim's device.
    ASSERT_EQ(::mknod(tree.Dir().At("osd/ceph-0/block.db").c_str(), S_IFBLK | 0600, makedev(8, 16)), 0);
    // With no link there is no text to report, so the text is made from the node's numbers, here
    // 8:16.
    ASSERT_EQ(resolver.Follow(tree.Dir().At("osd/ceph-0/block.db"), target), kOsdLinkDevice);
    EXPECT_EQ(target.text, "block device 8:16");
}

INSTANTIATE_TEST_SUITE_P(Ways, FollowOsdLinkWay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // These names end the test names, so a failure tells which way broke;
                             // by default the instances would be numbered 0 and 1.
                             return std::string(info.param ? "Stepwise" : "Openat2");
                         });

TEST(IsDevLinkText, TakesPathsInsideDevOnly)
{
    EXPECT_TRUE(IsDevLinkText("/dev/sdb"));
    EXPECT_TRUE(IsDevLinkText("/dev/ceph-a/osd-block-0"));
    // Something must follow the slash, and the slash itself counts: "/devices/sdb" shares only the
    // first four characters.
    EXPECT_FALSE(IsDevLinkText("/dev/"));
    EXPECT_FALSE(IsDevLinkText("/dev"));
    EXPECT_FALSE(IsDevLinkText("/devices/sdb"));
    EXPECT_FALSE(IsDevLinkText("dev/sdb"));
    EXPECT_FALSE(IsDevLinkText("/var/lib/ceph/tmp/dev/sdb"));
}

TEST(UserMountPoints, NamesTheFuseMountsOfUsersOnly)
{
    // The rows are in mountinfo format, where a varying number of optional fields stands before
    // the lone "-": none for mount 44, one for 40, two for 43. The type and the options must
    // therefore be found from that separator. Mount 42 is left out for user_id=0, 41 for its type,
    // and 45 breaks off before its options.
    const std::string table =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "40 22 0:35 / /var/lib/ceph/osd/ceph-1 rw,nosuid shared:5 - fuse.sshfs host:/x "
        "rw,user_id=64045,group_id=64045\n"
        "41 22 0:36 / /var/lib/ceph/osd/ceph-2 rw - tmpfs tmpfs rw\n"
        "42 22 0:37 / /mnt/root\\040fuse rw - fuse.rootfs x rw,user_id=0,group_id=0\n"
        "43 22 0:38 / /var/lib/hung rw master:1 shared:2 - fuse hung rw,user_id=1000,group_id=1000,allow_other\n"
        "44 22 8:17 / /srv/usb rw - fuseblk /dev/sdb1 rw,user_id=1000,group_id=1000\n"
        "45 22 0:39 / /short rw - fuse.x\n";
    const std::vector<std::string> expected = {"/var/lib/ceph/osd/ceph-1", "/var/lib/hung", "/srv/usb"};
    EXPECT_EQ(UserMountPoints(table), expected);
}

TEST(UserMountPoints, TellWhatLiesOnUnderOrOverThem)
{
    const std::vector<std::string> mounts = {"/var/lib/ceph/osd/ceph-1", "/var/lib/ceph/tmp/x"};
    EXPECT_TRUE(IsInUserMount(mounts, "/var/lib/ceph/osd/ceph-1"));
    EXPECT_TRUE(IsInUserMount(mounts, "/var/lib/ceph/osd/ceph-1/"));
    EXPECT_TRUE(IsInUserMount(mounts, "/var/lib/ceph/osd/ceph-1/block"));
    // "ceph-10" begins with the text "ceph-1", so a match has to end at a slash or at the end of
    // the path.
    EXPECT_FALSE(IsInUserMount(mounts, "/var/lib/ceph/osd/ceph-10"));
    EXPECT_FALSE(IsInUserMount(mounts, "/var/lib/ceph/osd/"));
    EXPECT_TRUE(HoldsUserMount(mounts, "/var/lib/ceph/osd/"));
    EXPECT_TRUE(HoldsUserMount(mounts, "/var/lib/ceph/tmp"));
    // A mount point lies in its own mount but does not hold it: HoldsUserMount asks for a mount
    // strictly beneath the path.
    EXPECT_FALSE(HoldsUserMount(mounts, "/var/lib/ceph/osd/ceph-1"));
    EXPECT_FALSE(HoldsUserMount(mounts, "/var/lib/ceph/osd/ceph-0"));
}

}  // namespace

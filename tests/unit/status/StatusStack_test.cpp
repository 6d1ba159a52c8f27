// How the view names the devices between a bcache device and an OSD's block link.
#include <gtest/gtest.h>

#include "StatusStack.h"

namespace {

TEST(LvmVolumeName, UndoesTheDoubledDashesOfTheMappingName)
{
    struct Case {
        const char* dmName;
        const char* volume;
    };
    // A doubled dash stands for one dash of the name, a single dash parts group from volume. In
    // "a---b" the first two give "-" and the third parts, hence "a-/b"; in "a----b-c" two pairs
    // give "a--b". No single dash, two of them, or an empty side gives an empty result.
    const Case kCases[] = {
        {"ceph--a-osd--block--1", "ceph-a/osd-block-1"},
        {"vg0-lv0", "vg0/lv0"},
        {"a---b", "a-/b"},
        {"a----b-c", "a--b/c"},
        {"ceph--4f3c1e2d--9b0a-osd--block--7c3e9a52", "ceph-4f3c1e2d-9b0a/osd-block-7c3e9a52"},
        {"nodash", ""},
        {"a-b-c", ""},
        {"-lv", ""},
        {"vg-", ""},
        {"", ""},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(LvmVolumeName(c.dmName), c.volume) << c.dmName;
    }
}

TEST(StackStepsOf, UpwardsFromTheBcacheDeviceEachLayerByWhatItIs)
{
    // Listed from the top layer down to the one right on the bcache device, so the steps expected
    // below come in the reverse order.
    const BcacheReach reach{
        "bcache1",
        {
            BlockLayer{"dm-9", false, "mpath", "mpatha"},
            BlockLayer{"dm-8", false, "CRYPT", "0PCC0A-WbTP"},
            BlockLayer{"dm-7", false, "LVM", "ceph--a-osd--block--1"},
            BlockLayer{"dm-6", false, "LVM", "not-an-lvm-name"},
            BlockLayer{"dm-5", false, "", ""},         // records not read
            BlockLayer{"dm-4", false, "VDO", "vdo0"},  // another target
            BlockLayer{"md0", false, "", ""},
            BlockLayer{"bcache1p2", true, "", ""},
        },
    };
    const std::vector<StackStep> steps = StackStepsOf(reach);
    std::vector<std::string> texts;
    for (const StackStep& step : steps) {
        texts.push_back(step.kind + "|" + step.name);
    }
    // A crypt layer shows its kind without its mapping name. An LVM name that cannot be split is
    // shown as it is, and a mapping with no records falls back to its kernel name, "dm-5".
    // Partitions and md devices have no kind.
    EXPECT_EQ(texts, (std::vector<std::string>{"|bcache1p2", "|md0", "dm|vdo0", "dm|dm-5", "LV|not-an-lvm-name",
                                               "LV|ceph-a/osd-block-1", "dm-crypt|", "multipath|mpatha"}));
    // The bcache device is not a step itself, so a block link directly on it gives none.
    EXPECT_TRUE(StackStepsOf(BcacheReach{"bcache2", {}}).empty());
}

}  // namespace

// When a disk kept off is asked for its own caching page.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DiskCheck.h"

namespace {

// The seconds at which the disk is due, asked once a second from start to end.
std::vector<int64_t> DueTimes(DiskCheckSchedule& schedule, const std::string& disk, int64_t start, int64_t end)
{
    std::vector<int64_t> times;
    for (int64_t now = start; now < end; ++now) {
        schedule.BeginPass();
        if (schedule.Due(disk, now)) {
            times.push_back(now);
        }
        schedule.EndPass();
    }
    return times;
}

TEST(DiskCheckSchedule, FirstSightThenNeverTwiceInAMinute)
{
    DiskCheckSchedule schedule;
    const std::vector<int64_t> times = DueTimes(schedule, "sdb", 1000, 1000 + 400);
    ASSERT_GE(times.size(), 5u);
    EXPECT_EQ(times.front(), 1000);
    // The second look comes a minute and a share of another after the first.
    EXPECT_GE(times[1] - times[0], kDiskCheckIntervalSeconds);
    EXPECT_LT(times[1] - times[0], 2 * kDiskCheckIntervalSeconds);
    for (size_t i = 2; i < times.size(); ++i) {
        EXPECT_EQ(times[i] - times[i - 1], kDiskCheckIntervalSeconds) << i;
    }
}

TEST(DiskCheckSchedule, ASwitchOffCountsAsALook)
{
    DiskCheckSchedule schedule;
    schedule.BeginPass();
    schedule.SwitchedOff("sdb", 1000);
    schedule.EndPass();
    const std::vector<int64_t> times = DueTimes(schedule, "sdb", 1001, 1000 + 2 * kDiskCheckIntervalSeconds);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_GE(times[0], 1000 + kDiskCheckIntervalSeconds);
}

TEST(DiskCheckSchedule, ADiskNotSeenInAPassIsForgottenAndLookedAtWhenItComesBack)
{
    DiskCheckSchedule schedule;
    schedule.BeginPass();
    EXPECT_TRUE(schedule.Due("sdb", 1000));
    EXPECT_TRUE(schedule.Due("sdc", 1000));
    schedule.EndPass();
    schedule.BeginPass();
    EXPECT_FALSE(schedule.Due("sdc", 1005));
    schedule.EndPass();
    // sdb left the pass (its OSD went, or the disk was replaced): when it is back,
    // it is a disk first seen.
    schedule.BeginPass();
    EXPECT_TRUE(schedule.Due("sdb", 1010));
    EXPECT_FALSE(schedule.Due("sdc", 1010));
    schedule.EndPass();
}

TEST(DiskCheckSchedule, DisksFirstSeenTogetherAreSpreadOverThePasses)
{
    DiskCheckSchedule schedule;
    std::vector<std::string> disks;
    for (char a = 'a'; a <= 'f'; ++a) {
        for (char b = 'a'; b <= 'f'; ++b) {
            disks.push_back(std::string("sd") + a + b);
        }
    }
    schedule.BeginPass();
    for (const std::string& disk : disks) {
        EXPECT_TRUE(schedule.Due(disk, 0));
    }
    schedule.EndPass();
    // Passes 5 s apart over the next two minutes: the second looks fall into many
    // passes, not one.
    std::set<int64_t> passesWithLooks;
    for (int64_t now = 5; now < 2 * kDiskCheckIntervalSeconds; now += 5) {
        schedule.BeginPass();
        for (const std::string& disk : disks) {
            if (schedule.Due(disk, now)) {
                passesWithLooks.insert(now);
            }
        }
        schedule.EndPass();
    }
    EXPECT_GE(passesWithLooks.size(), 6u);
}

}  // namespace

// When a disk kept off is asked for its own caching page.
#include <scsi/sg.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "DiskCheck.h"
#include "LogCapture.h"
#include "ScsiDefs.h"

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

TEST(DiskCheckSchedule, ALookThatTimedOutWaitsForTheBackOffAndIsReportedOnce)
{
    DiskCheckSchedule schedule;
    std::vector<bool> reported;
    int64_t now = 1000;
    schedule.BeginPass();
    ASSERT_TRUE(schedule.Due("sdd", now));
    reported.push_back(schedule.TimedOut("sdd", now));
    schedule.EndPass();
    // Every pass until the first back-off ends finds it not due.
    for (now += 5; now < 1000 + kDiskCheckIntervalSeconds; now += 5) {
        schedule.BeginPass();
        ASSERT_FALSE(schedule.Due("sdd", now)) << now;
        schedule.EndPass();
    }
    schedule.BeginPass();
    ASSERT_TRUE(schedule.Due("sdd", now));
    reported.push_back(schedule.TimedOut("sdd", now));
    schedule.EndPass();
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    // An answer ends the run: the next time-out is reported again.
    EXPECT_TRUE(schedule.Answered("sdd"));
    EXPECT_FALSE(schedule.Answered("sdd"));
    EXPECT_TRUE(schedule.TimedOut("sdd", now));
}

// The wait after each time-out of a run, in seconds: a first time-out (a drive in
// the middle of its own reset) brings the look of the usual interval; only a disk
// that keeps not answering is asked less and less often, down to once in ten
// minutes. An answer starts the count again.
TEST(DiskCheckSchedule, RepeatedTimeOutsLengthenTheWaitUpToTenMinutes)
{
    struct Row {
        const char* event;  // "timeout" or "answer" before the look
        int64_t wait;       // seconds until the disk is due again
    };
    const Row kRows[] = {
        {"timeout", 60},  {"timeout", 120}, {"timeout", 240}, {"timeout", 480}, {"timeout", 600},
        {"timeout", 600}, {"timeout", 600}, {"answer", 60},   {"timeout", 60},  {"timeout", 120},
    };
    DiskCheckSchedule schedule;
    int64_t now = 1000;
    schedule.BeginPass();
    ASSERT_TRUE(schedule.Due("sdd", now));
    schedule.EndPass();
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.event) + " then " + std::to_string(row.wait) + " s");
        if (std::string(row.event) == "timeout") {
            (void)schedule.TimedOut("sdd", now);
        } else {
            (void)schedule.Answered("sdd");
        }
        // Passes once a second until the disk is due: that pass makes the look.
        int64_t due = now + 1;
        for (; due < now + 1000; ++due) {
            schedule.BeginPass();
            const bool looked = schedule.Due("sdd", due);
            schedule.EndPass();
            if (looked) {
                break;
            }
        }
        EXPECT_EQ(due - now, row.wait);
        now = due;
    }
}

// A disk behind the probe: each command takes what the case says, and answers as
// the kernel does when it gave the command up (or not).
struct SlowDisk {
    const char* name;
    unsigned short hostStatus;
    unsigned char driverStatus;
    bool slow;  // the call itself lasts the probe's whole time-out
    bool timedOut;
};

class SlowDiskProbe : public DiskCheckProbe {
public:
    SlowDiskProbe(const SlowDisk& disk, unsigned int timeoutMs) : DiskCheckProbe("bcache1", timeoutMs), disk_(disk) {}
    std::vector<unsigned int> timeouts;

protected:
    int SendToDisk(int /*fd*/, unsigned long /*request*/, void* record) override
    {
        auto* header = static_cast<sg_io_hdr_t*>(record);
        timeouts.push_back(header->timeout);
        if (disk_.slow) {
            struct timespec wait {};
            wait.tv_nsec = static_cast<long>(header->timeout) * 1000000L;
            (void)nanosleep(&wait, nullptr);
        }
        header->host_status = disk_.hostStatus;
        header->driver_status = disk_.driverStatus;
        return 0;
    }

private:
    SlowDisk disk_;
};

TEST(DiskCheckProbe, CommandsCarryTheShortTimeOutAndNoneFollowsOneThatTimedOut)
{
    const SlowDisk kDisks[] = {
        {"told by the host status", 0x03, 0, false, true},
        {"told by the driver status", 0, 0x06, false, true},
        {"the call took the whole time-out", 0, 0, true, true},
        {"another failure is no time-out", 0x07, 0, false, false},
    };
    for (const SlowDisk& disk : kDisks) {
        SCOPED_TRACE(disk.name);
        SlowDiskProbe probe(disk, 50);
        LogCapture log;
        int enabled = 0;
        EXPECT_EQ(probe.GetWriteCache(7, 0, &enabled), kScsiFailed);
        EXPECT_EQ(probe.TimedOut(), disk.timedOut);
        // A time-out ends the look at its first command; another failure still
        // tries the six-byte form.
        EXPECT_EQ(probe.timeouts, std::vector<unsigned int>(disk.timedOut ? 1 : 2, 50));
        // Only the read that met the time-out speaks of it: no MODE SENSE(6) is
        // tried and refused after it.
        EXPECT_EQ(log.Count("[ERROR][get mode parameter "), disk.timedOut ? 1U : 2U);
        uint8_t cdb[10] = {};
        uint8_t sense[64] = {};
        SgRequest request{cdb, 10, kDxferNone, nullptr, 0, sense, 64, 0};
        errno = 0;
        (void)probe.SendSgIo(7, request, false);
        EXPECT_EQ(probe.timeouts.size(), disk.timedOut ? 1U : 3U);
        EXPECT_EQ(log.Count("send sg IO failed"), 0U);
    }
}

}  // namespace

/*
 * Drives TuneBcache through a device double that serves prepared statistics and records opens,
 * ioctls and closes, then compares what went out with values worked out here. The first two tests
 * look at the numbers in the tuning record; the fixture-based ones look at the sequence of calls,
 * the result code and the user id in force during them. A case makes its node reachable and sets
 * its errors before TuneBcache runs. The identity state is shared by the whole process, so it is
 * reset between tests and between cases that count calls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BcacheDev.h"
#include "BcacheDouble.h"
#include "IdentitySpy.h"
#include "LogCapture.h"
#include "Result.h"

namespace {

constexpr uid_t kNobody = 65534;
// One path plays three parts: the key of the link and access tables, the target of the link, and
// the path the open must receive.
constexpr const char* kNode = "/dev/bcache0";

// A device whose node resolves to itself and exists.
void MakeReachable(BcacheDouble& dev) { dev.links[kNode] = kNode; }

// The tuning record as the range table gives it, worked out without the code's steps.
BcacheTuning ExpectedTuning(const BcacheStats& s)
{
    BcacheTuning t;
    // Clears the reserved byte too, which no line below sets; the memcmp over the whole record
    // depends on it.
    std::memset(&t, 0, sizeof(t));
    uint64_t factor = 100;
    if (s.level <= 20) {
        factor = 50;
    } else if (s.level <= 29) {
        // Rises 5 points a level and meets both neighbours: level 21 gives 55, level 25 gives 75,
        // level 29 gives 95. The level is at least 21 here, so the unsigned subtraction cannot
        // wrap.
        factor = 5 * static_cast<uint64_t>(s.level) - 50;
    }
    // The 64-bit factor widens the product before the division. 42949673 * 100 is 4294967300,
    // which would wrap to 4 in 32 bits. The factor is at most 100, so the quotient fits the field
    // again.
    t.scaledA = static_cast<uint32_t>(s.baseA * factor / 100);
    t.scaledB = static_cast<uint32_t>(s.baseB * factor / 100);
    t.lowLevel = s.level <= 29 ? 1 : 0;
    t.veryLowLevel = s.level <= 14 ? 1 : 0;
    // A zero gate overrides the level: level 5 gives mode 1 with gate 0, but mode 2 with gate 7.
    if (s.modeGate == 0) {
        t.tuneMode = 1;
    } else if (s.level <= 14) {
        t.tuneMode = 2;
    } else if (s.level <= 39) {
        t.tuneMode = 1;
    } else {
        t.tuneMode = 0;
    }
    t.lowLevelValue = s.level <= 29 ? 0x400000 : 0;
    // The test is on all 64 bits. 0x100000000 has a zero lower half and must still count as
    // non-zero.
    t.wideValueZero = (s.level <= 29 && s.wideValue == 0) ? 1 : 0;
    t.fixedValue = 85;
    return t;
}

TEST(TuneBcache, DerivesTheTuningRecordFromTheStatistics)
{
    std::vector<uint32_t> levels;
    // Covers both sides of the steps at 14, 20, 29 and 39.
    for (uint32_t level = 0; level <= 45; ++level) {
        levels.push_back(level);
    }
    levels.push_back(1000);
    // Read as a signed number this would be -1 and land in the lowest range; it has to be treated
    // as the highest level.
    levels.push_back(0xFFFFFFFFu);
    const uint32_t kModeGates[] = {0, 7};
    const uint64_t kWideValues[] = {0, 0x100000000ull, 12345};
    // Around 2^32 / 100, where a 32-bit product starts to wrap, and the largest base.
    const std::pair<uint32_t, uint32_t> kBases[] = {{1000, 42949672}, {42949673, 0xFFFFFFFFu}};

    for (const uint32_t level : levels) {
        for (const uint32_t modeGate : kModeGates) {
            for (const uint64_t wideValue : kWideValues) {
                for (const auto& bases : kBases) {
                    SCOPED_TRACE("level " + std::to_string(level) + " modeGate " + std::to_string(modeGate) +
                                 " wideValue " + std::to_string(wideValue) + " baseA " + std::to_string(bases.first));
                    // A new double for each combination, so a record left by the previous one
                    // cannot satisfy the checks.
                    BcacheDouble dev("bcache0");
                    MakeReachable(dev);
                    dev.kernelStats.baseA = bases.first;
                    dev.kernelStats.baseB = bases.second;
                    dev.kernelStats.modeGate = modeGate;
                    dev.kernelStats.wideValue = wideValue;
                    dev.kernelStats.level = level;
                    // Noise in the reserved input bytes, so that any influence on the tuning
                    // record shows in the comparison.
                    std::memset(dev.kernelStats.reserved1, 0xEE, sizeof(dev.kernelStats.reserved1));

                    ASSERT_EQ(dev.TuneBcache(), kResultOk);
                    ASSERT_TRUE(dev.sentTuning.has_value());
                    BcacheTuning sent;
                    std::memcpy(&sent, dev.sentTuning->data(), sizeof(sent));
                    // Worked out from what the double serves, not from dev.stats, so statistics
                    // that were misread on the way in also fail.
                    const BcacheTuning want = ExpectedTuning(dev.kernelStats);
                    EXPECT_EQ(sent.scaledA, want.scaledA);
                    EXPECT_EQ(sent.scaledB, want.scaledB);
                    EXPECT_EQ(sent.lowLevel, want.lowLevel);
                    EXPECT_EQ(sent.veryLowLevel, want.veryLowLevel);
                    EXPECT_EQ(sent.tuneMode, want.tuneMode);
                    EXPECT_EQ(sent.lowLevelValue, want.lowLevelValue);
                    EXPECT_EQ(sent.wideValueZero, want.wideValueZero);
                    EXPECT_EQ(sent.fixedValue, want.fixedValue);
                    // Whole record, reserved byte included.
                    EXPECT_EQ(std::memcmp(&sent, &want, sizeof(sent)), 0);
                }
            }
        }
    }
}

// Literal results that do not rest on ExpectedTuning, so an error shared by that helper and the
// code would still be noticed. With a base of 1000 the result is ten times the percentage: level
// 21 gives 55 percent, hence 550.
TEST(TuneBcache, ScalesTheWorkedExamples)
{
    struct Case {
        uint32_t level;
        uint32_t scaledA;
    };
    const Case kCases[] = {{10, 500}, {20, 500}, {21, 550}, {25, 750}, {29, 950}, {30, 1000}, {35, 1000}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.level);
        BcacheDouble dev("bcache0");
        MakeReachable(dev);
        dev.kernelStats.baseA = 1000;
        dev.kernelStats.level = c.level;
        ASSERT_EQ(dev.TuneBcache(), kResultOk);
        EXPECT_EQ(dev.tuning.scaledA, c.scaledA);
    }
}

class TuneBcacheCalls : public ::testing::Test {
protected:
    // Call counts and failure flags live outside the fixture object. Resetting them on both sides
    // keeps them from reaching this test or the next one.
    void SetUp() override { Identity() = IdentityCalls{}; }
    void TearDown() override { Identity() = IdentityCalls{}; }
};

TEST_F(TuneBcacheCalls, EveryOutcomeClosesWhatItOpened)
{
    struct Case {
        const char* what;
        std::string name;
        bool reachable;
        int accessErrno;
        int openErrno;
        int readErrno;
        int writeErrno;
        int result;
        size_t opens;
        std::vector<unsigned long> requests;
    };
    // The name alone is as long as the buffer constant, so no path containing it can fit together
    // with its terminator.
    const std::string kLongName(kPathBufSize, 'x');
    const Case kCases[] = {
        {"both calls succeed", "bcache0", true, 0, 0, 0, 0, kResultOk, 1, {kBcacheReadStats, kBcacheWriteTuning}},
        {"name too long for the path", kLongName, true, 0, 0, 0, 0, kResultFailed, 0, {}},
        {"node does not resolve", "bcache0", false, 0, 0, 0, 0, kResultFailed, 0, {}},
        {"resolved node is gone", "bcache0", true, ENOENT, 0, 0, 0, kResultFailed, 0, {}},
        {"open refused", "bcache0", true, 0, EACCES, 0, 0, kResultFailed, 1, {}},
        {"statistics call fails", "bcache0", true, 0, 0, ENOTTY, 0, kResultFailed, 1, {kBcacheReadStats}},
        {"tuning call fails",
         "bcache0",
         true,
         0,
         0,
         0,
         EINVAL,
         kResultFailed,
         1,
         {kBcacheReadStats, kBcacheWriteTuning}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        BcacheDouble dev(c.name);
        if (c.reachable) {
            MakeReachable(dev);
        }
        if (c.accessErrno != 0) {
            dev.accessErrors[kNode] = c.accessErrno;
        }
        dev.openErrno = c.openErrno;
        dev.readErrno = c.readErrno;
        dev.writeErrno = c.writeErrno;

        EXPECT_EQ(dev.TuneBcache(), c.result);
        // Must stop the test on a mismatch, since opens[0] is read next.
        ASSERT_EQ(dev.opens.size(), c.opens);
        if (c.opens > 0) {
            EXPECT_EQ(dev.opens[0].path, kNode);
            EXPECT_EQ(dev.opens[0].flags, O_RDONLY | O_NONBLOCK);
            EXPECT_EQ(dev.opens[0].mode, 0600);
        }
        // A refused open is counted as an attempt but yields no descriptor, so there is nothing to
        // close.
        const bool opened = c.opens > 0 && c.openErrno == 0;
        // Comparing the whole list catches a missing close, a second one and a wrong descriptor
        // alike.
        EXPECT_EQ(dev.closes, opened ? std::vector<int>{BcacheDouble::kFd} : std::vector<int>{});
        std::vector<unsigned long> requests;
        for (const auto& call : dev.ioctls) {
            requests.push_back(call.request);
            EXPECT_EQ(call.fd, BcacheDouble::kFd);
            // The calls must work on the device's own members, not on copies: statistics land in
            // dev.stats and tuning leaves from dev.tuning.
            EXPECT_EQ(call.record, call.request == kBcacheReadStats ? static_cast<void*>(&dev.stats)
                                                                    : static_cast<void*>(&dev.tuning));
        }
        EXPECT_EQ(requests, c.requests);
        // Already user 0: no privilege call at all.
        EXPECT_EQ(Identity().setuidCalls, 0);
        EXPECT_EQ(Identity().seteuidCalls, 0);
    }
}

// The rows separate a failed open from a failed return to the caller's user. When both fail,
// kEuidRestoreFailed wins over kResultFailed. When only the return fails, the descriptor is closed
// and no ioctl is made.
TEST_F(TuneBcacheCalls, UnprivilegedDaemonHoldsUserZeroOnlyForTheOpen)
{
    struct Case {
        const char* what;
        bool failSetuid;
        bool failSeteuid;
        int openErrno;
        int result;
        size_t opens;
        size_t closes;
        size_t ioctls;
        int seteuidCalls;
        std::vector<std::string> lines;  // a refused return is the main loop's to log
    };
    const std::string kSetuidRefused = "[ERROR][setuid(0) failed: Operation not permitted ]";
    const std::string kOpenRefused = "[ERROR][open /dev/bcache0 error:Permission denied]";
    const Case kCases[] = {
        {"raise, open, return", false, false, 0, kResultOk, 1, 1, 2, 1, {}},
        {"setuid refused", true, false, 0, kResultFailed, 0, 0, 0, 0, {kSetuidRefused}},
        {"open refused, return works", false, false, EACCES, kResultFailed, 1, 0, 0, 1, {kOpenRefused}},
        {"open refused, return refused", false, true, EACCES, kEuidRestoreFailed, 1, 0, 0, 1, {kOpenRefused}},
        {"opened, return refused", false, true, 0, kEuidRestoreFailed, 1, 1, 0, 1, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        LogCapture log;  // made while still root
        BcacheDouble dev("bcache0");
        MakeReachable(dev);
        dev.openErrno = c.openErrno;
        // SetUp runs once for the test, not for each row, so the counters have to start again
        // here.
        Identity() = IdentityCalls{};
        Identity().failSetuid = c.failSetuid;
        Identity().failSeteuid = c.failSeteuid;
        int result = 0;
        {
            // The lower privilege covers just this block; result is declared outside so the checks
            // can read it afterwards.
            EffectiveUser nobody(kNobody);
            result = dev.TuneBcache();
        }
        Identity().failSeteuid = false;

        EXPECT_EQ(result, c.result);
        ASSERT_EQ(dev.opens.size(), c.opens);
        if (c.opens > 0) {
            // The open has to happen as user 0, while the ioctls below must already run as the
            // caller's user again.
            EXPECT_EQ(dev.opens[0].euid, 0u);
        }
        EXPECT_EQ(dev.closes.size(), c.closes);
        ASSERT_EQ(dev.ioctls.size(), c.ioctls);
        for (const auto& call : dev.ioctls) {
            EXPECT_EQ(call.euid, kNobody);
        }
        EXPECT_EQ(Identity().setuidCalls, 1);
        EXPECT_EQ(Identity().seteuidCalls, c.seteuidCalls);
        if (c.seteuidCalls > 0) {
            // Checked only when seteuid was called; after a refused setuid there is no last value
            // to compare.
            EXPECT_EQ(Identity().lastSeteuid, kNobody);
        }
        EXPECT_EQ(log.Lines(), c.lines);
    }
}

}  // namespace

/*
 * Drives FlushBcacheAt against a modelled disk and checks what it returns, sends, writes and logs.
 * FlushDouble resolves bcache0 to the disk under test and hands disk requests to a DiskModel,
 * while the sysfs attributes come from a SysBlockTree whose root is passed to the call. Each case
 * prepares the tree and the model first, then the double that refers to both, then the LogCapture,
 * and only then makes the call. The call counters and failure flags behind Identity() are shared
 * between tests, so the fixture resets them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "BcacheDev.h"
#include "BcacheDouble.h"
#include "DiskModel.h"
#include "IdentitySpy.h"
#include "LogCapture.h"
#include "Result.h"

namespace {

// Any user but 0 serves here: the rescan then has to raise its own rights.
constexpr uid_t kNobody = 65534;
// Both lengths of each command are listed because a refused form can be followed by the other, so
// a test that refuses or counts just one would miss the second.
constexpr uint8_t kModeSelect6 = 0x15;
constexpr uint8_t kModeSelect10 = 0x55;
constexpr uint8_t kSyncCache10 = 0x35;
constexpr uint8_t kSyncCache16 = 0x91;

// bcache0 backed by the given disk, whose node answers from a disk model and whose
// sysfs attributes live in a private tree.
class FlushDouble : public BcacheDouble {
public:
    // Keeps references to the model and the tree, so both must be declared before the double and
    // outlive it.
    FlushDouble(const std::string& disk, DiskModel& model, const SysBlockTree& tree)
        : BcacheDouble("bcache0"), disk_(disk), model_(model), tree_(tree)
    {
        // The disk name is the directory above "bcache" in the resolved path. The /dev entry below
        // resolves to itself, as a node that is no symlink would. Tests erase either entry to make
        // that step fail with ENOENT.
        links["/sys/block/bcache0/bcache"] = "/sys/devices/virtual/block/" + disk + "/bcache";
        links["/dev/" + disk] = "/dev/" + disk;
    }

    // Disk commands take BcacheDev's own way, which sees their time-outs.
    int IoctlPtr(int fd, unsigned long request, void* record) override
    {
        // BcacheDouble's version knows just the two bcache requests and would answer a disk
        // command with ENOTTY. Going past it also means that ioctls stays empty for this double.
        return BcacheDev::IoctlPtr(fd, request, record);
    }

    int SendToDisk(int fd, unsigned long request, void* record) override
    {
        // Sticky: one request sent after the descriptor was closed keeps this true for the rest of
        // the case.
        sentAfterClose = sentAfterClose || !closes.empty();
        const int result = model_.HandleIoctl(request, record, fd);
        // Read after the model has handled the request, so the last command can be the one just
        // sent. The empty check matters because back() on an empty list is undefined; 0 matches
        // neither flush opcode.
        const uint8_t opcode = model_.Commands().empty() ? 0 : model_.Commands().back().Opcode();
        if (opcode == kSyncCache10 || opcode == kSyncCache16) {
            // Taken at the moment of the flush, since a look at the tree afterwards could not tell
            // which came first. A second flush overwrites the first snapshot.
            rescanAtFlush = tree_.Rescan(disk_);
        }
        return result;
    }

    // Plain-value requests such as HDIO_SET_WCACHE come this way instead of through SendToDisk, so
    // the check for use after close is repeated here.
    int Ioctl(int fd, unsigned long request, int value) override
    {
        sentAfterClose = sentAfterClose || !closes.empty();
        return model_.HandleIoctlValue(request, value, fd);
    }

    bool sentAfterClose = false;
    // What the rescan attribute held when the flush went out.
    std::optional<std::optional<std::string>> rescanAtFlush;

private:
    std::string disk_;
    DiskModel& model_;
    const SysBlockTree& tree_;
};

// Counts flushes sent, not flushes that worked: when both forms are refused the result is 2.
size_t SyncCommands(const DiskModel& model)
{
    size_t count = 0;
    for (const auto& command : model.Commands()) {
        count += (command.Opcode() == kSyncCache10 || command.Opcode() == kSyncCache16) ? 1 : 0;
    }
    return count;
}

// The lines of this capture that name the disk, which every case names uniquely so
// that other tests writing to the same log cannot interfere.
std::vector<std::string> LinesNaming(const LogCapture& log, const std::string& disk)
{
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) {
        if (line.find(disk) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

void ExpectLogged(const std::vector<std::string>& lines, const std::vector<std::string>& expected)
{
    // The size check must come first, as it stops the loop from indexing past the shorter list. It
    // leaves this helper only; the calling test goes on.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Line i must contain text i, so the order of the messages is checked too, while anything
        // around the expected text is ignored.
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    }
}

class FlushBcacheTest : public ::testing::Test {
protected:
    // Reset before and after, so that neither counts nor a forced failure leak into or out of a
    // test.
    void SetUp() override { Identity() = IdentityCalls{}; }
    void TearDown() override { Identity() = IdentityCalls{}; }
};

TEST_F(FlushBcacheTest, EveryBranchOfTheSwitchOff)
{
    struct Case {
        const char* what;
        const char* disk;
        bool cacheOn;
        std::optional<std::string> kernelMode;  // nothing: write_cache unreadable
        bool refuseModeSelect;
        bool refuseSync;
        bool rescanAttribute;
        int result;
        std::optional<std::string> rescanned;  // what the rescan attribute holds afterwards
        size_t syncs;
        std::vector<std::string> logged;
    };
    // In rescanned, an empty string means the attribute exists but was not written, "1" that a
    // rescan was asked for, and nothing that the attribute does not exist. For sdfb the cache is
    // already off but the kernel says write back, so "1" is written with no flush. For sdfe the
    // switch-off brings both. For sdfg the rescan fails, yet the flush still goes out and the
    // result stays kResultOk.
    const Case kCases[] = {
        {"already off, kernel agrees",
         "sdfa",
         false,
         std::string("write through\n"),
         false,
         false,
         true,
         kResultOk,
         std::string(),
         0,
         {}},
        {"already off, kernel still says write back",
         "sdfb",
         false,
         std::string("write back\n"),
         false,
         false,
         true,
         kResultOk,
         std::string("1"),
         0,
         {"[INFO][rescan dev sdfb return 0]"}},
        {"already off, kernel mode unreadable",
         "sdfc",
         false,
         std::nullopt,
         false,
         false,
         true,
         kResultOk,
         std::string(),
         0,
         {}},
        {"switch-off refused",
         "sdfd",
         true,
         std::string("write back\n"),
         true,
         false,
         true,
         kScsiFailed,
         std::string(),
         0,
         {"[ERROR][change config of sdfd failed]"}},
        {"switched off and flushed",
         "sdfe",
         true,
         std::string("write back\n"),
         false,
         false,
         true,
         kResultOk,
         std::string("1"),
         1,
         {"[INFO][change config of sdfe succeed]", "[INFO][rescan dev sdfe return 0]",
          "[INFO][sync device sdfe return 0]"}},
        {"switched off, flush refused",
         "sdff",
         true,
         std::string("write back\n"),
         false,
         true,
         true,
         kResultOk,
         std::string("1"),
         2,
         {"[INFO][change config of sdff succeed]", "[INFO][rescan dev sdff return 0]",
          "[INFO][sync device sdff return 1]"}},
        {"switched off, rescan write fails",
         "sdfg",
         true,
         std::string("write back\n"),
         false,
         false,
         false,
         kResultOk,
         std::nullopt,
         1,
         {"[INFO][change config of sdfg succeed]", "[INFO][rescan dev sdfg return 1]",
          "[INFO][sync device sdfg return 0]"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        SysBlockTree tree;
        if (c.kernelMode) {
            tree.SetWriteCache(c.disk, *c.kernelMode);
        }
        if (c.rescanAttribute) {
            tree.AddRescan(c.disk);
        }
        DiskModel model = DiskModel::QemuScsiDisk();
        model.SetWriteCacheEnabled(c.cacheOn);
        // Both forms are refused, because accepting either would let the switch-off succeed.
        if (c.refuseModeSelect) {
            model.Refuse(kModeSelect10);
            model.Refuse(kModeSelect6);
        }
        if (c.refuseSync) {
            model.Refuse(kSyncCache10);
            model.Refuse(kSyncCache16);
        }
        FlushDouble dev(c.disk, model, tree);
        LogCapture log;

        EXPECT_EQ(dev.FlushBcacheAt(tree.Root()), c.result);
        EXPECT_EQ(tree.Rescan(c.disk), c.rescanned);
        EXPECT_EQ(SyncCommands(model), c.syncs);
        // The refusal flag can stand for the expected cache state because the one case that sets
        // it starts with the cache on; a case with the cache already off and a refusal would break
        // this shortcut.
        EXPECT_EQ(model.WriteCacheEnabled(), c.refuseModeSelect);
        ExpectLogged(LinesNaming(log, c.disk), c.logged);

        // Must be an ASSERT, since opens[0] is read next. It ends the whole test, later cases
        // included.
        ASSERT_EQ(dev.opens.size(), 1u);
        EXPECT_EQ(dev.opens[0].path, "/dev/" + std::string(c.disk));
        EXPECT_EQ(dev.opens[0].flags, O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(dev.opens[0].mode, 0600);
        EXPECT_EQ(dev.closes, std::vector<int>{BcacheDouble::kFd});
        EXPECT_FALSE(dev.sentAfterClose);
        for (const auto& command : model.Commands()) {
            EXPECT_EQ(command.fd, BcacheDouble::kFd);
        }
        if (c.syncs > 0) {
            // The flush follows the rescan.
            ASSERT_TRUE(dev.rescanAtFlush.has_value());
            // An attribute that already held its final "1" at the flush proves the order. For sdfg
            // both sides are empty whatever the order, so there only the sequence of log lines
            // shows it.
            EXPECT_EQ(*dev.rescanAtFlush, c.rescanned);
        }
        // The caller already holds user 0: nothing here changes the effective user.
        EXPECT_EQ(Identity().setuidCalls, 0);
        EXPECT_EQ(Identity().seteuidCalls, 0);
    }
}

TEST_F(FlushBcacheTest, FailuresBeforeTheDiskSendNothing)
{
    struct Case {
        const char* what;
        const char* disk;
        bool sysfsLink;
        bool devNode;
        int accessErrno;
        int openErrno;
        size_t opens;
        const char* message;  // logged once by this step; null: GetBackendDev's own
    };
    // Each case gets one step further than the one before: sysfs link, /dev node, existence test,
    // open. The double records an open before refusing it, hence 1 in the last row. Errors 2 and
    // 13 are ENOENT and EACCES.
    const Case kCases[] = {
        {"no backing disk", "sdga", false, true, 0, 0, 0, nullptr},
        {"disk node missing from /dev", "sdgb", true, false, 0, 0, 0, "[ERROR][realpath /dev/sdgb error:2 "},
        {"resolved node is gone", "sdgc", true, true, ENOENT, 0, 0, "[ERROR][access /dev/sdgc error:2 "},
        {"open refused", "sdgd", true, true, 0, EACCES, 1, "[ERROR][open /dev/sdgd error:13 "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        SysBlockTree tree;
        // A disk that would need the full switch-off, so a call that went on past the failure
        // would leave a trace in the tree or the model.
        tree.SetWriteCache(c.disk, "write back\n");
        tree.AddRescan(c.disk);
        DiskModel model = DiskModel::QemuScsiDisk();
        FlushDouble dev(c.disk, model, tree);
        const std::string node = "/dev/" + std::string(c.disk);
        if (!c.sysfsLink) {
            dev.links.erase("/sys/block/bcache0/bcache");
        }
        if (!c.devNode) {
            dev.links.erase(node);
        }
        if (c.accessErrno != 0) {
            dev.accessErrors[node] = c.accessErrno;
        }
        dev.openErrno = c.openErrno;
        LogCapture log;

        EXPECT_EQ(dev.FlushBcacheAt(tree.Root()), kResultFailed);
        EXPECT_EQ(dev.opens.size(), c.opens);
        // Even the refused open must not lead to a close, as it gave no descriptor.
        EXPECT_TRUE(dev.closes.empty());
        EXPECT_TRUE(model.Commands().empty());
        EXPECT_EQ(tree.Rescan(c.disk), std::optional<std::string>(""));
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count(c.message), 1u);
        }
    }
}

TEST_F(FlushBcacheTest, ACommandThatTimesOutEndsTheSwitchOffAndLeavesItsReportToTheCaller)
{
    constexpr uint8_t kModeSense10 = 0x5A;
    constexpr uint16_t kDidTimeOut = 0x03;
    struct Case {
        const char* what;
        const char* disk;
        uint8_t timesOut;  // the command the kernel gives up at its time-out; 0: none
        // 0 leaves the 60000 ms of each command as it is; 5000 brings it down to 5000.
        unsigned int limitMs;
        int result;
        // The 8 is made of 2 for the page, 1 for HDIO_SET_WCACHE, 2 for ATA PASS-THROUGH, 2 for
        // the page again and 1 for MODE SELECT(10). A flush makes it 9.
        size_t commands;       // sent, the one that timed out included
        unsigned int timeout;  // what every command carried
    };
    // A SCSI disk: the caching page (MODE SENSE(10) twice), HDIO_SET_WCACHE refused,
    // ATA PASS-THROUGH(16) and (12) refused, the page again for MODE SELECT(10); after
    // a switch-off SYNCHRONIZE CACHE(10).
    const Case kCases[] = {
        {"MODE SELECT(10) times out: no six-byte form after it", "sdia", kModeSelect10, 0, 1, 8, 60000},
        {"the same within a turn's bound", "sdib", kModeSelect10, 5000, 1, 8, 5000},
        {"the first MODE SENSE(10) times out: nothing follows", "sdic", kModeSense10, 0, 1, 1, 60000},
        {"a disk that answers keeps the minute of every command", "sdid", 0, 0, kResultOk, 9, 60000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        SysBlockTree tree;
        tree.SetWriteCache(c.disk, "write back\n");
        tree.AddRescan(c.disk);
        DiskModel model = DiskModel::QemuScsiDisk();
        if (c.timesOut != 0) {
            ScriptedAnswer timedOut;
            timedOut.hostStatus = kDidTimeOut;
            model.Script(c.timesOut, {timedOut});
        }
        FlushDouble dev(c.disk, model, tree);
        // Has to be set before the flush, whose commands are to carry it.
        dev.LimitCommandTimeout(c.limitMs);
        LogCapture log;

        EXPECT_EQ(dev.FlushBcacheAt(tree.Root()), c.result);
        EXPECT_EQ(dev.CommandTimedOut(), c.timesOut != 0);
        // Guards the back() further down, and prints the command names when the count is off.
        ASSERT_EQ(model.Commands().size(), c.commands) << ::testing::PrintToString(model.CommandNames());
        for (const RecordedCommand& command : model.Commands()) {
            // Recorded requests without a command block, such as HDIO_SET_WCACHE, carry no
            // time-out to compare.
            if (!command.cdb.empty()) {
                EXPECT_EQ(command.timeout, c.timeout) << command.Name();
            }
        }
        EXPECT_EQ(dev.closes, std::vector<int>{BcacheDouble::kFd});
        if (c.timesOut != 0) {
            // The command that timed out is also the last one sent, so no other form of it and no
            // flush followed.
            EXPECT_EQ(model.Commands().back().Opcode(), c.timesOut);
            EXPECT_TRUE(model.WriteCacheEnabled());
            EXPECT_EQ(log.Count("[WARNING][SG IO excute failed 0 3 0.]"), 1u);
            // The usual failure line must be absent, because reporting the time-out is left to the
            // caller, who learns of it from CommandTimedOut().
            EXPECT_EQ(log.Count("change config of"), 0u);
            EXPECT_EQ(log.Count("send sg IO failed"), 0u);
            EXPECT_EQ(tree.Rescan(c.disk), std::optional<std::string>(""));
        }
    }
}

TEST_F(FlushBcacheTest, RescanResultIsPassedOnAfterTheFlush)
{
    // Reached only if the caller did not hold user 0: the rescan raises on its own
    // and its outcome becomes the result, while the flush still goes out.
    struct Case {
        const char* what;
        const char* disk;
        bool failSetuid;
        bool failSeteuid;
        int result;
    };
    // A refused raise makes the rescan fail outright; a refused return means that it ran but could
    // not give its rights back. The two give different results.
    const Case kCases[] = {
        {"raise refused", "sdha", true, false, kResultFailed},
        {"return refused", "sdhb", false, true, kEuidRestoreFailed},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        SysBlockTree tree;
        tree.AddRescan(c.disk);
        DiskModel model = DiskModel::QemuScsiDisk();
        FlushDouble dev(c.disk, model, tree);
        // Clears the flags of the previous case, as SetUp runs once for the whole loop.
        Identity() = IdentityCalls{};
        Identity().failSetuid = c.failSetuid;
        Identity().failSeteuid = c.failSeteuid;
        int result = 0;
        {
            // Lives in its own block so that it is gone before the checks; result is declared
            // outside to survive it.
            EffectiveUser nobody(kNobody);
            result = dev.FlushBcacheAt(tree.Root());
        }
        Identity().failSeteuid = false;

        EXPECT_EQ(result, c.result);
        // Whatever the rescan returned, the cache is off and exactly one flush was sent.
        EXPECT_FALSE(model.WriteCacheEnabled());
        EXPECT_EQ(SyncCommands(model), 1u);
        EXPECT_EQ(dev.closes, std::vector<int>{BcacheDouble::kFd});
    }
}

}  // namespace

// A device turn and a disk whose commands time out: the turn gives each command a
// few seconds and leaves the rest to the work after the turns; a disk already in a
// run of time-outs is sent nothing in the turns, and is handed on only when due.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiskCheck.h"
#include "DiskModel.h"
#include "LogCapture.h"
#include "MainLoop.h"
#include "OsdInfo.h"
#include "Result.h"
#include "unit/bcache/BcacheDouble.h"

namespace {

// A name no machine's /sys/block holds, so that the kernel's view reads as unknown.
constexpr const char* kDisk = "sdzzq";
constexpr uint8_t kModeSelect10 = 0x55;
constexpr uint8_t kModeSelect6 = 0x15;
constexpr uint16_t kDidTimeOut = 0x03;

// bcache1 over kDisk, whose node answers from a disk model.
class TurnDouble : public BcacheDouble {
public:
    explicit TurnDouble(DiskModel& model) : BcacheDouble("bcache1"), model_(model)
    {
        links["/sys/block/bcache1/bcache"] = std::string("/sys/devices/virtual/block/") + kDisk + "/bcache";
        links[std::string("/dev/") + kDisk] = std::string("/dev/") + kDisk;
    }
    int IoctlPtr(int fd, unsigned long request, void* record) override
    {
        return BcacheDev::IoctlPtr(fd, request, record);
    }
    int Ioctl(int fd, unsigned long request, int value) override { return model_.HandleIoctlValue(request, value, fd); }

protected:
    int SendToDisk(int fd, unsigned long request, void* record) override
    {
        return model_.HandleIoctl(request, record, fd);
    }

private:
    DiskModel& model_;
};

std::vector<OsdInfo> OsdOnBcache1()
{
    OsdInfo osd;
    osd.block = "bcache1";
    osd.engineType = kEngineBlueStore;
    osd.blockLink = "/dev/bcache1";
    osd.dbLink = "/dev/nvme0n1p2";
    osd.fsid = "e41b0c77-59a2-4f3d-8c1e-6b9d2a0f7e35";
    return {osd};
}

TEST(DeviceTurn, ADiskWhoseCommandsTimeOutHoldsTheTurnForSecondsOnlyAndOnce)
{
    struct Case {
        const char* what;
        int64_t timedOutAgo;  // seconds since the disk's last time-out; -1: none
        size_t sentInTurn;    // commands the turn sent
        bool handedOn;        // a switch-off deferred to after the turns
    };
    const Case kCases[] = {
        {"first met: the turn gives up at MODE SELECT(10)", -1, 8, true},
        {"in its back-off: nothing in the turn", 30, 0, false},
        {"back-off over: nothing in the turn, the switch-off after it", 61, 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        DiskModel model = DiskModel::QemuScsiDisk();
        ScriptedAnswer timedOut;
        timedOut.hostStatus = kDidTimeOut;
        model.Script(kModeSelect10, {timedOut}, true);
        TurnDouble device(model);
        DiskCheckSchedule checks;
        checks.BeginPass();
        if (c.timedOutAgo >= 0) {
            const int64_t then = MonotonicSeconds() - c.timedOutAgo;
            ASSERT_TRUE(checks.Due(kDisk, then));
            EXPECT_TRUE(checks.TimedOut(kDisk, then));
        }
        checks.EndPass();
        LogCapture log;

        checks.BeginPass();
        EXPECT_EQ(DeviceTurn(device, OsdOnBcache1(), checks), kResultOk);
        checks.EndPass();

        ASSERT_EQ(model.Commands().size(), c.sentInTurn) << ::testing::PrintToString(model.CommandNames());
        for (const RecordedCommand& command : model.Commands()) {
            if (!command.cdb.empty()) {
                EXPECT_EQ(command.timeout, kTurnCommandTimeoutMs) << command.Name();
            }
            EXPECT_NE(command.Opcode(), kModeSelect6);
        }
        const std::vector<DueDiskCheck> deferred = checks.TakeDeferred();
        ASSERT_EQ(deferred.size(), c.handedOn ? 1U : 0U);
        if (c.handedOn) {
            EXPECT_EQ(deferred[0].work, DeferredWork::SwitchOff);
            EXPECT_EQ(deferred[0].disk, kDisk);
            EXPECT_EQ(deferred[0].device, "bcache1");
        }
        // The turn reports no failure: the time-out is the later work's to report.
        EXPECT_EQ(log.Count("FlushBcache error"), 0U);
        EXPECT_EQ(log.Count("change config of"), 0U);
        EXPECT_EQ(log.Count("switch-off of sdzzq made again after the device turns"), c.sentInTurn > 0 ? 1U : 0U);
    }
}

}  // namespace

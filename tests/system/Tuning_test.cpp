// Adaptive tuning of the bcache devices, with the driver's control calls served by
// the platform stand-in.
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

class Tuning : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
    }

    // The record as the driver must receive it, byte for byte.
    static std::vector<uint8_t> Bytes(const BcacheTuning& tuning)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&tuning);
        return std::vector<uint8_t>(p, p + sizeof(tuning));
    }
    static BcacheTuning Expected(uint32_t scaledA, uint32_t scaledB, uint8_t lowLevel, uint8_t veryLowLevel,
                                 uint8_t wideValueZero, uint32_t tuneMode, uint32_t lowLevelValue)
    {
        BcacheTuning tuning;
        std::memset(&tuning, 0, sizeof(tuning));
        tuning.scaledA = scaledA;
        tuning.scaledB = scaledB;
        tuning.lowLevel = lowLevel;
        tuning.veryLowLevel = veryLowLevel;
        tuning.wideValueZero = wideValueZero;
        tuning.tuneMode = tuneMode;
        tuning.lowLevelValue = lowLevelValue;
        tuning.fixedValue = 85;
        return tuning;
    }

    FakeHost host;
};

TEST_F(Tuning, EachPassSendsOneRecordPerDeviceFromItsStatistics)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddBcache("bcache1", "sdc");
    host.AddDisk("sdc");
    // A busy cache (level 10, a gate set, nothing in the wide counter) and an idle one
    // whose bases are too large for a 32-bit product with the factor.
    host.SetStats("bcache0", StatsRecord(10, 1000, 3000, 7, 0));
    host.SetStats("bcache1", StatsRecord(25, 4000000000U, 100000000U, 0, 1ULL << 40));
    host.SetSwitchFile("g_manageBcache = true\n");

    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[vaskor cache enable]", 4));
    ASSERT_EQ(run.Stop(), 0);

    const std::vector<BcacheTuning> first = host.TuningRecords("bcache0");
    const std::vector<BcacheTuning> second = host.TuningRecords("bcache1");
    ASSERT_EQ(first.size(), 2U);
    ASSERT_EQ(second.size(), 2U);
    for (size_t pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(Bytes(first[pass]), Bytes(Expected(500, 1500, 1, 1, 1, 2, 0x400000)));
        // Level 25: factor 75.
        EXPECT_EQ(Bytes(second[pass]), Bytes(Expected(3000000000U, 75000000U, 1, 0, 0, 1, 0x400000)));
    }
    EXPECT_EQ(host.CountLog("ioctl error"), 0U);
}

TEST_F(Tuning, SwitchOffSendsNothing)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.SetStats("bcache0", StatsRecord(35, 1000, 1000, 1));
    host.SetSwitchFile("g_manageBcache = false\n");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]"));
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_TRUE(host.TuningRecords("bcache0").empty());
}

TEST_F(Tuning, FailedStatisticsReadSendsNoRecord)
{
    struct Case {
        const char* name;
        const char* diskKind;
        bool failingDriver;  // a driver with the call that fails it; else the mainline driver
        const char* warning;
    };
    // The mainline driver has no such calls and hands them to the backing disk,
    // whose driver refuses them, as a real kernel showed.
    const Case cases[] = {
        {"mainline driver, disk on virtio-scsi", "scsi", false, "[WARNING][ioctl error:22 Invalid argument]"},
        {"mainline driver, SATA disk", "sata", false, "[WARNING][ioctl error:25 Inappropriate ioctl for device]"},
        {"driver failing the read", "scsi", true, "[WARNING][ioctl error:5 Input/output error]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost machine;
        machine.AddBcache("bcache0", "sdb");
        machine.AddDisk("sdb", c.diskKind);
        if (c.failingDriver) {
            machine.FailStatsRead("bcache0");
        }
        machine.SetSwitchFile("g_manageBcache = true\n");
        DaemonRun run = machine.Start();
        ASSERT_TRUE(run.WaitForLog("[vaskor cache enable]"));
        ASSERT_TRUE(run.WaitForLog("ioctl error"));
        ASSERT_EQ(run.Stop(), 0);
        EXPECT_GE(machine.CountLog(c.warning), 1U);
        EXPECT_EQ(machine.CountLog("ioctl error"), machine.CountLog(c.warning));
        EXPECT_TRUE(machine.TuningRecords("bcache0").empty());
        EXPECT_TRUE(machine.DiskCommands("sdb").empty());  // not one of the disk's own commands
    }
}

TEST_F(Tuning, DeviceWithoutSysfsLinkWarnsAndIsStillTuned)
{
    host.AddBcache("bcache0");  // no bcache link in sysfs
    host.SetStats("bcache0", StatsRecord(40, 800, 900, 1, 5));
    host.SetSwitchFile("g_manageBcache = true\n");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[vaskor cache enable]"));
    ASSERT_EQ(run.Stop(), 0);
    EXPECT_GE(host.CountLog("[WARNING][GetBackendDev error:bcache0]"), 1U);
    const std::vector<BcacheTuning> records = host.TuningRecords("bcache0");
    ASSERT_GE(records.size(), 1U);
    EXPECT_EQ(Bytes(records[0]), Bytes(Expected(800, 900, 0, 0, 0, 0, 0)));
}

}  // namespace

// A fabricated host with one bcache device, bcache0 over sdb, and the tuning off:
// the ground of the scenarios that follow the daemon's passes and pauses.
#ifndef VASKOR_TESTS_SYSTEM_ONEDEVICEHOST_H
#define VASKOR_TESTS_SYSTEM_ONEDEVICEHOST_H

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "FakeHost.h"

class OneDeviceHost : public ::testing::Test {
protected:
    // One line per device turn: the switch file's answer.
    static constexpr const char* kDeviceTurn = "[vaskor cache disable]";

    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        host.SetSwitchFile("g_manageBcache = false\n");
        host.AddBcache("bcache0", "sdb");
        host.AddDisk("sdb");
    }

    // Waits for the end of the next pass of the one device: the pause begins.
    void NextPassEnded(const DaemonRun& run) const
    {
        const size_t seen = host.CountLog(kDeviceTurn);
        ASSERT_TRUE(run.WaitForLog(kDeviceTurn, seen + 1));
    }

    FakeHost host;
};

#endif

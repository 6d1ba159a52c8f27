// Start-up and shutdown of the daemon on an empty host.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

using ::testing::HasSubstr;

namespace {

class StartStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
    }
    FakeHost host;
};

TEST_F(StartStop, SigtermDuringThePauseStopsAtOnceWithStatusZero)
{
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[vaskor cache start]"));
    // The first pass over an empty /dev takes milliseconds; the daemon is now pausing.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    // A stop that had to wait for the 5-second pause would miss this bound.
    EXPECT_EQ(run.Stop(std::chrono::milliseconds(2000)), 0);
    const std::vector<std::string> lines = host.LogLines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(LineBody(lines[0]), "[INFO][vaskor cache start]");
    EXPECT_EQ(LineBody(lines[1]), "[INFO][vaskor cache stop]");
    EXPECT_THAT(
        lines[0],
        ::testing::MatchesRegex(
            R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]\[process\([0-9]+\)\]\[INFO\]\[vaskor cache start\])"));
}

TEST_F(StartStop, LogDirectoryThatCannotBeMadeEndsTheStartWith255)
{
    RunOptions options;
    options.readonlyLog = true;
    DaemonRun run = host.Start(options);
    EXPECT_EQ(run.Wait(), 255);
    EXPECT_THAT(host.Stdout(), HasSubstr("mkdir error:Read-only file system\n"));
    EXPECT_TRUE(host.LogLines().empty());
}

TEST_F(StartStop, DevThatCannotBeListedEndsTheDaemonWith255)
{
    // The inventory's listing of /dev succeeds, the pass's own scan does not.
    host.AddFault("opendir =/dev 5 1 1");
    DaemonRun run = host.Start();
    EXPECT_EQ(run.Wait(), 255);
    const std::vector<std::string> lines = host.LogLines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(LineBody(lines[0]), "[INFO][vaskor cache start]");
    // No stop message on this path.
    EXPECT_EQ(LineBody(lines[1]), "[ERROR][opendir [/dev] error:5 Input/output error]");
}

TEST_F(StartStop, UnprivilegedUserCannotStart)
{
    RunOptions options;
    options.ruid = 65534;
    options.euid = 65534;
    options.gid = 65534;
    DaemonRun run = host.Start(options);
    EXPECT_EQ(run.Wait(), 255);
    EXPECT_THAT(host.Stdout(), HasSubstr("setuid(0) failed: Operation not permitted\n"));
    EXPECT_TRUE(host.LogLines().empty());
}

}  // namespace

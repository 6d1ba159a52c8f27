// What the program does for each command line.
#include <gtest/gtest.h>

#include <vector>

#include "CommandLine.h"

namespace {

TEST(ParseCommandLine, EveryForm)
{
    struct Case {
        std::vector<const char*> args;
        CommandAction action;
        const char* bad;
    };
    const Case kCases[] = {
        {{}, CommandAction::Daemon, ""},
        {{"--status"}, CommandAction::Status, ""},
        {{"--status", "--json"}, CommandAction::StatusJson, ""},
        {{"--json", "--status"}, CommandAction::StatusJson, ""},
        {{"--json"}, CommandAction::StatusJson, ""},
        {{"--help"}, CommandAction::Help, ""},
        {{"-h"}, CommandAction::Help, ""},
        {{"--status", "--help"}, CommandAction::Help, ""},
        {{"--version"}, CommandAction::Version, ""},
        {{"--version", "--help"}, CommandAction::Help, ""},
        {{"--status", "--verbose"}, CommandAction::Usage, "--verbose"},
        {{"status"}, CommandAction::Usage, "status"},
        {{"--status=json"}, CommandAction::Usage, "--status=json"},
        {{""}, CommandAction::Usage, ""},
        {{"--help", "-x"}, CommandAction::Usage, "-x"},
    };
    for (const Case& c : kCases) {
        std::vector<const char*> argv = {"vaskor_cache"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        const Command command = ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
        EXPECT_EQ(command.action, c.action) << (c.args.empty() ? "(none)" : c.args.front());
        EXPECT_EQ(command.badArgument, c.bad);
    }
}

TEST(ProgramMain, UnknownArgumentGivesUsageOnStandardErrorAndTwo)
{
    const char* argv[] = {"vaskor_cache", "--bogus", nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ProgramMain(2, argv), kUsageError);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vaskor_cache: unknown argument '--bogus'\n" + UsageText());
}

TEST(ProgramMain, HelpAndVersionOnStandardOutput)
{
    const char* help[] = {"vaskor_cache", "--help", nullptr};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ProgramMain(2, help), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), UsageText());

    const char* version[] = {"vaskor_cache", "--version", nullptr};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ProgramMain(2, version), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), VersionText());
    EXPECT_EQ(VersionText().rfind("vaskor_cache ", 0), 0U);
}

}  // namespace

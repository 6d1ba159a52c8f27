// What the program does for each command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

// Each row gives the arguments after the program name, the action expected and the argument
// expected to be blamed. Together the rows fix the precedence: a refused argument beats
// everything, so --help with -x is still a usage error; --help beats --version and --status;
// --json or --prometheus decides the form of the view wherever it stands, and --prometheus wins
// over --json.
TEST(ParseCommandLine, EveryForm)
{
    // An empty bad goes with accepted lines and also with options that are valid singly but
    // refused together, since no single argument is at fault. When an option's value is missing or
    // refused, bad names the option, not the value: --wait 601 expects "--wait".
    struct Case {
        std::vector<const char*> args;
        CommandAction action;
        const char* bad;
    };
    // A new option needs rows for its accepted form, a missing value, a refused value and the
    // options it clashes with. For --wait the rows accept 0 and 30 and refuse 601.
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
        {{"--status", "--prometheus"}, CommandAction::StatusMetrics, ""},
        {{"--prometheus", "--json"}, CommandAction::StatusMetrics, ""},
        {{"--status", "--osd", "ceph-3"}, CommandAction::Status, ""},
        {{"--osd", "ceph-3", "--wait", "30"}, CommandAction::Status, ""},
        {{"--status", "--json", "--osd", "ceph-3"}, CommandAction::StatusJson, ""},
        {{"--status", "--osd"}, CommandAction::Usage, "--osd"},
        {{"--status", "--osd", "../etc"}, CommandAction::Usage, "--osd"},
        {{"--status", "--osd", ".hidden"}, CommandAction::Usage, "--osd"},
        {{"--status", "--osd", ""}, CommandAction::Usage, "--osd"},
        {{"--osd", "ceph-3", "--wait", "-1"}, CommandAction::Usage, "--wait"},
        {{"--osd", "ceph-3", "--wait", "30s"}, CommandAction::Usage, "--wait"},
        {{"--osd", "ceph-3", "--wait", "601"}, CommandAction::Usage, "--wait"},
        // Whole seconds in digits only: strtoul alone would take a sign or leading blanks.
        {{"--osd", "ceph-3", "--wait", "+5"}, CommandAction::Usage, "--wait"},
        {{"--osd", "ceph-3", "--wait", " 5"}, CommandAction::Usage, "--wait"},
        {{"--osd", "ceph-3", "--wait", "-0"}, CommandAction::Usage, "--wait"},
        {{"--osd", "ceph-3", "--wait", ""}, CommandAction::Usage, "--wait"},
        {{"--osd", "ceph-3", "--wait", "0"}, CommandAction::Status, ""},
        {{"--osd", "ceph-3", "--wait"}, CommandAction::Usage, "--wait"},
        {{"--status", "--prometheus", "--output", "/var/lib/x/vaskor_cache.prom"}, CommandAction::StatusMetrics, ""},
        {{"--prometheus", "--view-failed", "--output", "/x/v.prom"}, CommandAction::StatusMetrics, ""},
        {{"--prometheus", "--view-failed"}, CommandAction::StatusMetrics, ""},
        {{"--prometheus", "--output", "relative/v.prom"}, CommandAction::Usage, "--output"},
        {{"--prometheus", "--output", "/x/"}, CommandAction::Usage, "--output"},
        {{"--prometheus", "--output", "/x/.hidden"}, CommandAction::Usage, "--output"},
        {{"--prometheus", "--output"}, CommandAction::Usage, "--output"},
        // Options that are understood but do not fit together are usage errors too,
        // never the daemon and never a view that ignores one of them.
        {{"--status", "--output", "/x/v.prom"}, CommandAction::Usage, ""},
        {{"--json", "--view-failed"}, CommandAction::Usage, ""},
        {{"--prometheus", "--osd", "ceph-3", "--output", "/x/v.prom"}, CommandAction::Usage, ""},
        {{"--wait", "5"}, CommandAction::Usage, ""},
        {{"--output", "/x/v.prom"}, CommandAction::Usage, ""},
        {{"--status", "--unit"}, CommandAction::Usage, "--unit"},
        {{"--status", "--unit", ""}, CommandAction::Usage, "--unit"},
        {{"--status", "--unit", "../ceph-osd@3.service"}, CommandAction::Usage, "--unit"},
    };
    for (const Case& c : kCases) {
        std::vector<const char*> argv = {"vaskor_cache"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Ends the array with a null pointer, as main's argv does. It is not an argument, so the
        // count passed below is size() - 1: for {"--status"} the vector holds 3 entries and the
        // count is 2.
        argv.push_back(nullptr);
        std::string line = "(none)";
        for (size_t i = 0; i < c.args.size(); ++i) {
            // Quotes make an empty argument visible: {"--osd", ""} is shown as '--osd' ''. The
            // first argument replaces "(none)", the later ones are appended. Both branches of the
            // conditional yield a std::string, so the + after it joins text.
            line = (i == 0 ? "'" : line + " '") + c.args[i] + "'";
        }
        // The trace lasts until the end of this iteration and adds the command line to a failure
        // message, without which a failing row could not be told from the others. EXPECT lets the
        // remaining rows run after a failure.
        SCOPED_TRACE(line);
        const Command command = ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
        EXPECT_EQ(command.action, c.action);
        EXPECT_EQ(command.badArgument, c.bad);
    }
}

// The table above checks only the action and the blamed argument; here the parsed values
// themselves are checked, along with what they are when the options are absent.
TEST(ParseCommandLine, TheOsdAndTheWait)
{
    const char* argv[] = {"vaskor_cache", "--status", "--osd", "ceph-12", "--wait", "30", nullptr};
    // The 6 leaves out the closing null pointer and must be changed together with the array.
    const Command command = ParseCommandLine(6, argv);
    EXPECT_EQ(command.view.osd, "ceph-12");
    EXPECT_EQ(command.view.waitSeconds, 30U);
    const char* plain[] = {"vaskor_cache", "--status", nullptr};
    EXPECT_TRUE(ParseCommandLine(2, plain).view.osd.empty());
    EXPECT_EQ(ParseCommandLine(2, plain).view.waitSeconds, 0U);
}

TEST(ParseCommandLine, TheUnitOfAStart)
{
    // The directory deliberately does not match the number in the unit's name, so the test shows
    // that both values are kept as given and neither is derived from the other.
    const char* argv[] = {"vaskor_cache", "--status", "--unit", "ceph-osd@3.service", "--osd", "backup-3",
                          "--wait",       "30",       nullptr};
    const Command command = ParseCommandLine(8, argv);
    EXPECT_EQ(command.action, CommandAction::Status);
    EXPECT_EQ(command.view.unit, "ceph-osd@3.service");
    EXPECT_EQ(command.view.osd, "backup-3");
    EXPECT_EQ(command.view.waitSeconds, 30U);
}

TEST(ProgramMain, AUnitThatRunsNoOsdIsLetGoAtOnce)
{
    // Not even the root check: the drop-in runs this for every Ceph unit.
    const char* argv[] = {"vaskor_cache", "--status", "--unit", "ceph-mon@a.service", "--wait", "30", nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The same --wait without --osd is a usage error when no unit is named, as the next test
    // shows. Here the result must be success with nothing printed on either stream.
    EXPECT_EQ(ProgramMain(6, argv), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ProgramMain, AWaitWithoutAnOsdIsAUsageError)
{
    const char* argv[] = {"vaskor_cache", "--status", "--wait", "5", nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures have to be running before this call, or its output would escape the checks.
    EXPECT_EQ(ProgramMain(4, argv), kUsageError);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The message names the rule that was broken, because no single argument is unknown here. The
    // whole text is compared, so any change of wording has to be made here too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vaskor_cache: --wait is for the view of one OSD (--osd DIR)\n" + UsageText());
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
    // Fetching the text also ends the capture, which is why a new one is started before the
    // --version call.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), UsageText());

    const char* version[] = {"vaskor_cache", "--version", nullptr};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ProgramMain(2, version), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), VersionText());
    // Searching backwards from position 0 can match only at the start, so this checks the prefix,
    // whatever version text follows it.
    EXPECT_EQ(VersionText().rfind("vaskor_cache ", 0), 0U);
}

}  // namespace

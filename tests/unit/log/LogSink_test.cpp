// The log sink: a process that chose standard error leaves the daemon's log file
// alone; the daemon log's paths can be chosen, as every test process does.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "LogWriter.h"
#include "ScratchLog.h"
#include "TempDir.h"

namespace {

// Exercises the choice of where log lines go by writing through WriteLog and comparing the exact
// text that arrives on standard error or in the log file. The sink and the log paths are
// process-wide state set by SetLogSink and SetLogPaths, so whatever a test changes outlives it.
// TearDown therefore puts the daemon log back after each test, and the one test that changes the
// paths restores them itself.
class LogSinkTest : public ::testing::Test {
protected:
    void TearDown() override { SetLogSink(LogSink::DaemonLog); }
};

TEST_F(LogSinkTest, StandardErrorGetsWarningsAndErrorsAndTheLogFileNothing)
{
    LogCapture capture;
    SetLogSink(LogSink::StandardError);
    EXPECT_EQ(CurrentLogSink(), LogSink::StandardError);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Debug and info lines are dropped on this sink: the expected text below begins with the
    // warning.
    WriteLog(kLogDebug, "debug %d\n", 0);
    WriteLog(kLogInfo, "UpdateOsdInfoList succeed\n");
    WriteLog(kLogWarning, "GetBackendDev error:%s\n", "bcache0p1");
    // The message ends in "\r\n", yet the expected line ends in a single "\n" with no escaped
    // \x0d.
    WriteLog(kLogError, "realpath %s error:%d %s\r\n", "/sys/block/bcache0p1/bcache", 2, "No such file or directory");
    // 5 is EIO on Linux, which gives the "Input/output error" text; errno must be set right before
    // the call that reports it.
    errno = 5;
    (void)ReportIoctlError();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vaskor_cache: WARNING: GetBackendDev error:bcache0p1\n"
              "vaskor_cache: ERROR: realpath /sys/block/bcache0p1/bcache error:2 No such file or directory\n"
              "vaskor_cache: WARNING: ioctl error:5 Input/output error\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(LogSinkTest, StandardErrorGetsControlBytesEscapedToo)
{
    SetLogSink(LogSink::StandardError);
    ::testing::internal::CaptureStderr();
    // The line feed inside the argument must come out as the four characters \x0a, while the one
    // ending the format still ends the line.
    WriteLog(kLogWarning, "GetBackendDev error:%s\n", "bcache0\nvaskor_cache: ERROR: forged\x1b[2J");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vaskor_cache: WARNING: GetBackendDev error:bcache0\\x0avaskor_cache: ERROR: forged\\x1b[2J\n");
}

TEST_F(LogSinkTest, TheDaemonLogIsTheDefaultAndCanBeChosenAgain)
{
    // Holds only while no earlier test in the process leaves another sink chosen.
    EXPECT_EQ(CurrentLogSink(), LogSink::DaemonLog);
    LogCapture capture;
    SetLogSink(LogSink::StandardError);
    SetLogSink(LogSink::DaemonLog);
    ::testing::internal::CaptureStderr();
    WriteLog(kLogWarning, "back in the file\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // An assertion that stops the test, since the next line indexes the first element.
    ASSERT_EQ(capture.Lines().size(), 1U);
    EXPECT_EQ(capture.Lines()[0], "[WARNING][back in the file]");
}

TEST_F(LogSinkTest, AMessageTooLongLosesItsMiddleAsInTheLogFile)
{
    SetLogSink(LogSink::StandardError);
    const std::string longText = "start" + std::string(2000, 'x') + "end";
    ::testing::internal::CaptureStderr();
    WriteLog(kLogError, "%s\n", longText.c_str());
    const std::string out = ::testing::internal::GetCapturedStderr();
    // The 2008 characters of text are cut to 1023, marker included; with the 21-character prefix
    // and the line feed that makes 1045.
    EXPECT_EQ(out.size(), std::strlen("vaskor_cache: ERROR: ") + 1023 + 1);
    EXPECT_EQ(out.rfind("vaskor_cache: ERROR: startxx", 0), 0U) << out;
    EXPECT_NE(out.find("x...(truncated)...x"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 7), "xxxend\n");
    // A message that cannot be formatted at all is still told.
    ::testing::internal::CaptureStderr();
    // In the C locale this wide character cannot be converted, so formatting fails; the level
    // prefix is still written before the substitute text.
    WriteLog(kLogError, "%ls\n", L"\u00e9");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vaskor_cache: ERROR: The log info is invalid\n");
}

TEST_F(LogSinkTest, TheDaemonLogGoesWhereItsPathsWereGiven)
{
    // The daemon never chooses: its lines go to the fixed paths.
    EXPECT_STREQ(kDaemonLogPaths.dir, "/var/log/vaskor_cache");
    EXPECT_STREQ(kDaemonLogPaths.file, "/var/log/vaskor_cache/vaskor_cache.log");
    EXPECT_STREQ(kDaemonLogPaths.oldFile, "/var/log/vaskor_cache/vaskor_cache.log.old");
    // A test process has chosen its scratch log before its first line.
    const LogPaths scratch = CurrentLogPaths();
    EXPECT_STREQ(scratch.file, UseScratchLog().file);
    EXPECT_EQ(std::strncmp(scratch.file, "/tmp/", 5), 0) << scratch.file;

    TempDir dir;
    const std::string file = dir.At("chosen.log");
    const std::string old = dir.At("chosen.log.old");
    // LogPaths is built from bare pointers, so the strings are named variables that outlive its
    // use.
    SetLogPaths(LogPaths{dir.Path().c_str(), file.c_str(), old.c_str()});
    EXPECT_STREQ(CurrentLogPaths().file, file.c_str());
    WriteLog(kLogWarning, "chosen %d\n", 1);
    // Restored before the strings go out of scope; the checks above are EXPECTs, so a failure
    // cannot skip this.
    SetLogPaths(scratch);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Searches instead of comparing whole, because a time and thread prefix precedes the level.
    EXPECT_NE(text.str().find("[WARNING][chosen 1]\n"), std::string::npos) << text.str();
}

}  // namespace

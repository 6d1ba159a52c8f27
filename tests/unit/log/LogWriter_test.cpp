// The log writer on a private directory: line layout, levels, limits, rotation
// and the log directory step.
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogWriter.h"
#include "fakes/IdentitySpy.h"
#include "fakes/TempDir.h"

using ::testing::MatchesRegex;

namespace {

// Each test writes to a log directory of its own by handing paths_ to WriteLogAt and
// PrepareLogDirAt, so the log chosen for the process is not involved. Read, Mode and Exists then
// look at what is on disk, and captured standard output shows the notes the writer prints when it
// cannot log. Identity() holds the counters and failure switches for the user id calls; it
// outlives a test, so it is reset on both sides. Several tests change the effective user or expect
// files owned by uid 0, and so need to run as root.
class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tmp_.Path();
        dir_ = root_ + "/logdir";
        file_ = dir_ + "/vaskor_cache.log";
        old_ = dir_ + "/vaskor_cache.log.old";
        // These pointers lead into the member strings, so dir_, file_ and old_ must not be changed
        // after this.
        paths_ = LogPaths{dir_.c_str(), file_.c_str(), old_.c_str()};
        ASSERT_EQ(::mkdir(dir_.c_str(), 0750), 0);
        Identity() = IdentityCalls{};
    }
    void TearDown() override { Identity() = IdentityCalls{}; }

    // The hidden this is argument 1 for the attribute, which makes the format number 3 and the
    // first variable argument number 4.
    void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        WriteLogAt(paths_, level, format, args);
        va_end(args);
    }

    // A missing file reads as an empty string, so tests that need to prove absence use Exists.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Gives 0 when the file cannot be examined, which no expected mode equals. A link is followed,
    // so the answer is about its target.
    static mode_t Mode(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    TempDir tmp_;
    std::string root_, dir_, file_, old_;
    LogPaths paths_{};
};

// Without the format check, so a null format can be passed as a caller might.
void LogUnchecked(const LogPaths& paths, int32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteLogAt(paths, level, format, args);
    va_end(args);
}

// Only the shape is fixed, since time and thread number vary. MatchesRegex must match the whole
// text, so a second line in the file would fail the test too.
const char* const kPrefix = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]\[process\([0-9]+\)\])";

TEST_F(LogWriterTest, LineCarriesTimeThreadLevelAndMessage)
{
    struct Case {
        int32_t level;
        const char* tag;
    };
    for (const Case& c : {Case{kLogInfo, "INFO"}, Case{kLogWarning, "WARNING"}, Case{kLogError, "ERROR"}}) {
        SCOPED_TRACE(c.tag);
        (void)::unlink(file_.c_str());
        Log(c.level, "device %s return %d\n", "sdb", 7);
        const std::string expected = std::string(kPrefix) + R"(\[)" + c.tag + R"(\]\[device sdb return 7\])" + "\n";
        EXPECT_THAT(Read(file_), MatchesRegex(expected));
        EXPECT_EQ(Mode(file_), 0640U);
    }
    // In this single-threaded process the thread id is the process id.
    EXPECT_EQ(LogThreadId(), static_cast<unsigned int>(::getpid()));
}

TEST_F(LogWriterTest, TrailingLineEndsGiveOneLine)
{
    for (const char* message : {"done\n", "done\r\n", "done\n\n\n", "done", "done\r"}) {
        SCOPED_TRACE(::testing::PrintToString(message));
        (void)::unlink(file_.c_str());
        // The message goes through "%s", so its line ends arrive in an argument and must be
        // trimmed from the finished text, not from the format.
        Log(kLogInfo, "%s", message);
        const std::string text = Read(file_);
        // Seven is the length of "[done]\n". On an empty file the subtraction wraps round and
        // substr throws, which fails the test as well.
        EXPECT_EQ(text.substr(text.size() - 7), "[done]\n");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
}

TEST_F(LogWriterTest, ControlBytesOfANameCannotForgeALine)
{
    struct Case {
        const char* label;
        std::string name;
        const char* written;  // the message as the line holds it
    };
    const Case kCases[] = {
        {"line feed forging a line", "sdz succeed]\n[2024-05-01 12:00:00][process(1)][INFO][x",
         R"(change config of sdz succeed]\x0a[2024-05-01 12:00:00][process(1)][INFO][x succeed)"},
        {"carriage return", "a\rb", R"(change config of a\x0db succeed)"},
        {"terminal escape, tab and delete", "a\x1b[2J\tb\x7f", R"(change config of a\x1b[2J\x09b\x7f succeed)"},
        // C1 controls, as bytes and as characters, and every byte that does not
        // begin a well-formed UTF-8 sequence.
        {"C1 control bytes",
         "a\x9b"
         "2J\x85\x80"
         "b",
         R"(change config of a\x9b2J\x85\x80b succeed)"},
        {"C1 controls in UTF-8",
         "a\xc2\x9b"
         "2J\xc2\x85",
         R"(change config of a\xc2\x9b2J\xc2\x85 succeed)"},
        {"Latin-1, not UTF-8", "caf\xe9 ", R"(change config of caf\xe9  succeed)"},
        {"overlong, surrogate, past U+10FFFF", "\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff",
         R"(change config of \xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff succeed)"},
        {"sequences cut short", "\xe2\x82 \xf0\x9d\x84", R"(change config of \xe2\x82 \xf0\x9d\x84 succeed)"},
        // Otherwise a name is written byte for byte, backslashes and UTF-8 included
        // (a no-break space, a euro sign, a clef).
        {"plain", "ceph-0 x\\x0a \xc3\xa9\xc2\xa0\xe2\x82\xac\xf0\x9d\x84\x9e",
         "change config of ceph-0 x\\x0a \xc3\xa9\xc2\xa0\xe2\x82\xac\xf0\x9d\x84\x9e succeed"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        (void)::unlink(file_.c_str());
        Log(kLogInfo, "change config of %s succeed\n", c.name.c_str());
        const std::string text = Read(file_);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        const std::string expected = std::string("[") + c.written + "]\n";
        ASSERT_GE(text.size(), expected.size());
        EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
    }
}

TEST_F(LogWriterTest, DebugAndBadMessagesWriteNothing)
{
    ::testing::internal::CaptureStdout();
    Log(kLogDebug, "trace %d\n", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(Exists(file_));

    ::testing::internal::CaptureStdout();
    LogUnchecked(paths_, kLogInfo, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "fmt is null\n");

    // A character the C locale cannot convert: vsnprintf fails with EILSEQ.
    ::testing::internal::CaptureStdout();
    Log(kLogError, "%ls\n", L"\u00e9");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The log info is invalid \n");
    EXPECT_FALSE(Exists(file_));
}

// The line as Log wrote it alone into a fresh file, without its prefix; the line
// ends with "]\n" and its prefix with "][" before the message.
struct WrittenLine {
    size_t size = 0;      // the whole line, "]\n" included
    std::string message;  // between the level's "][" and the final "]\n"
    size_t lines = 0;
};

WrittenLine ReadOneLine(const std::string& text)
{
    WrittenLine line;
    line.size = text.size();
    line.lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // "[time][process(N)][LEVEL][": the message follows the third "][".
    size_t start = text.find("][process(");
    for (int i = 0; i < 2 && start != std::string::npos; ++i) {
        start = text.find("][", start + 1);
    }
    if (start != std::string::npos && text.size() >= start + 4) {
        line.message = text.substr(start + 2, text.size() - start - 4);
    }
    return line;
}

TEST_F(LogWriterTest, ALineThatDoesNotFitLosesItsMiddleNeverItself)
{
    const std::string name250 = "/var/lib/ceph/osd/" + std::string(250, '\x01') + "/fsid";
    std::string escaped250;
    for (int i = 0; i < 250; ++i) {
        escaped250 += "\\x01";
    }
    struct Case {
        const char* what;
        std::string message;  // logged as "%s\n"
        std::string head;     // what the written message starts with
        std::string tail;     // and ends with
    };
    const Case kCases[] = {
        // A refused entry whose directory name fits only unescaped.
        {"a name of 250 control bytes", "OSD entry " + name250 + " refused: a symbolic link",
         "OSD entry /var/lib/ceph/osd/\\x01\\x01", "\\x01\\x01/fsid refused: a symbolic link"},
        {"plain text over the line", "start" + std::string(1200, 'x') + "end", "startxxx", "xxxend"},
        // Escapes and UTF-8 characters are kept whole on both sides of the cut.
        {"escapes and characters", std::string(400, '\x01') + std::string(400, '\xc3') + std::string(1, '\xa9'),
         "\\x01\\x01", "\\xc3\\xc3\xc3\xa9"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(file_.c_str());
        ::testing::internal::CaptureStdout();
        Log(kLogWarning, "%s\n", c.message.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        const WrittenLine line = ReadOneLine(Read(file_));
        EXPECT_EQ(line.lines, 1U);
        // As long as a line can be, but for the part of an escape (up to 3) each side had no room for.
        EXPECT_LE(line.size, kLogLineSize - 1 + 2);
        EXPECT_GE(line.size, kLogLineSize - 1 + 2 - 6);
        EXPECT_EQ(line.message.rfind(c.head, 0), 0U) << line.message;
        ASSERT_GE(line.message.size(), c.tail.size());
        EXPECT_EQ(line.message.substr(line.message.size() - c.tail.size()), c.tail) << line.message;
        const size_t cut = line.message.find("...(truncated)...");
        ASSERT_NE(cut, std::string::npos) << line.message;
        // No escape is split: every backslash begins a whole "\xHH".
        for (size_t at = line.message.find('\\'); at != std::string::npos; at = line.message.find('\\', at + 1)) {
            EXPECT_THAT(line.message.substr(at, 4), MatchesRegex(R"(\\x[0-9a-f]{2})")) << at;
        }
        // Neither side is much longer than the other.
        const size_t after = line.message.size() - cut - std::strlen("...(truncated)...");
        EXPECT_LE(cut > after ? cut - after : after - cut, 8U) << cut << " " << after;
    }
    // A message longer than even the formatting buffer keeps its start.
    (void)::unlink(file_.c_str());
    Log(kLogError, "%s\n", std::string(20000, 'z').c_str());
    const WrittenLine line = ReadOneLine(Read(file_));
    EXPECT_EQ(line.size, kLogLineSize - 1 + 2);
    EXPECT_EQ(line.message.find_first_not_of('z'), line.message.size() - std::strlen("...(truncated)..."));
}

TEST_F(LogWriterTest, MessageFillsTheLineUpToItsLastCharacter)
{
    char prefix[kLogLineSize];
    const time_t now = std::time(nullptr);
    const int prefixLength = FormatLogPrefix(prefix, std::localtime(&now), LogThreadId(), kLogInfo);
    ASSERT_GT(prefixLength, 0);
    // 1023 characters in all is the most a line holds; the clock must not tick into
    // another width meanwhile, which it cannot (fixed-width fields).
    const size_t room = kLogLineSize - 1 - static_cast<size_t>(prefixLength);
    struct Case {
        const char* what;
        std::string fits;   // shown in exactly room characters
        std::string shown;  // as the line shows it
    };
    const Case kCases[] = {
        {"plain", std::string(room, 'y'), std::string(room, 'y')},
        {"escaped", std::string(room - 40, 'y') + std::string(10, '\x01'),
         std::string(room - 40, 'y') +
             [] {
                 std::string escapes;
                 for (int i = 0; i < 10; ++i) {
                     escapes += "\\x01";
                 }
                 return escapes;
             }()},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(file_.c_str());
        Log(kLogInfo, "%s", c.fits.c_str());
        EXPECT_EQ(ReadOneLine(Read(file_)).message, c.shown);
        EXPECT_EQ(Read(file_).size(), kLogLineSize - 1 + 2);

        // One byte more and the line is cut, as long as before.
        (void)::unlink(file_.c_str());
        ::testing::internal::CaptureStdout();
        Log(kLogInfo, "%sz", c.fits.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        const WrittenLine line = ReadOneLine(Read(file_));
        EXPECT_EQ(line.size, kLogLineSize - 1 + 2);
        EXPECT_NE(line.message.find("...(truncated)..."), std::string::npos);
        EXPECT_EQ(line.message.back(), 'z');
    }
}

TEST_F(LogWriterTest, FallbackPrefixWhenLocalTimeIsUnavailable)
{
    char buf[kLogLineSize];
    EXPECT_GT(FormatLogPrefix(buf, nullptr, 4321, kLogInfo), 0);
    // Without a time the prefix is fixed text apart from the thread number; it carries the tag
    // ERROR even though kLogInfo was passed.
    EXPECT_STREQ(buf, "[unknown system time ] [process(4321)][ERROR]");
}

TEST_F(LogWriterTest, RotatesOnlyAboveTheThreshold)
{
    struct Case {
        long size;
        bool rotates;
    };
    // The size is judged before the new line is added: a file of exactly kLogRotateSize bytes
    // still takes the line and grows past the threshold, and only the next write would rotate it.
    for (const Case& c : {Case{kLogRotateSize, false}, Case{kLogRotateSize + 1, true}}) {
        SCOPED_TRACE(c.size);
        (void)::unlink(old_.c_str());
        {
            std::ofstream out(file_, std::ios::trunc | std::ios::binary);
            out << std::string(static_cast<size_t>(c.size), 'a');
        }
        Log(kLogInfo, "after\n");
        if (c.rotates) {
            EXPECT_EQ(Read(old_), std::string(static_cast<size_t>(c.size), 'a'));
            // The rotated file is left read-only, while the fresh one gets the usual 0640.
            EXPECT_EQ(Mode(old_), 0440U);
            EXPECT_THAT(Read(file_), MatchesRegex(std::string(kPrefix) + R"(\[INFO\]\[after\])" + "\n"));
        } else {
            EXPECT_FALSE(Exists(old_));
            const std::string text = Read(file_);
            ASSERT_GT(text.size(), static_cast<size_t>(c.size));
            // The first byte that is not an 'a' sits right after the old content, so the line was
            // appended and nothing was overwritten.
            EXPECT_EQ(text.find_first_not_of('a'), static_cast<size_t>(c.size));
            EXPECT_THAT(text.substr(static_cast<size_t>(c.size)),
                        MatchesRegex(std::string(kPrefix) + R"(\[INFO\]\[after\])" + "\n"));
        }
        EXPECT_EQ(Mode(file_), 0640U);
    }
}

TEST_F(LogWriterTest, RotationReplacesTheOlderFile)
{
    {
        std::ofstream old(old_);
        old << "older\n";
        std::ofstream out(file_);
        out << std::string(static_cast<size_t>(kLogRotateSize + 10), 'b');
    }
    Log(kLogWarning, "new\n");
    // Had the rotation appended to the older file, its 6 bytes would make this kLogRotateSize +
    // 16.
    EXPECT_EQ(Read(old_).size(), static_cast<size_t>(kLogRotateSize + 10));
}

TEST_F(LogWriterTest, RotatedNameTakenByADirectoryLosesLines)
{
    // A regular file cannot be renamed over a directory, so the rotation cannot finish.
    ASSERT_EQ(::mkdir(old_.c_str(), 0750), 0);
    {
        std::ofstream out(file_);
        out << std::string(static_cast<size_t>(kLogRotateSize + 1), 'c');
    }
    ::testing::internal::CaptureStdout();
    Log(kLogInfo, "lost\n");
    Log(kLogInfo, "lost again\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Open log file failed \nOpen log file failed \n");
    // Neither line was added to the oversized file. The second attempt fails just like the first,
    // so logging stays stopped while the directory is in the way.
    EXPECT_EQ(Read(file_).size(), static_cast<size_t>(kLogRotateSize + 1));
    // The file already has the mode of a rotated one, although it still bears its first name.
    EXPECT_EQ(Mode(file_), 0440U);
}

TEST_F(LogWriterTest, LinkInPlaceOfTheLogIsNotFollowed)
{
    // The directory belongs to the daemon's user; root's lines must not land elsewhere.
    const std::string target = root_ + "/elsewhere";
    {
        std::ofstream(target) << "keep\n";
    }
    // Differs from the log's own 0640, so a mode change made through the link would show.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), file_.c_str()), 0);

    ::testing::internal::CaptureStdout();
    Log(kLogInfo, "line\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Open log file failed \n");
    EXPECT_EQ(Read(target), "keep\n");
    EXPECT_EQ(Mode(target), 0600U);

    // Nor does the log directory step give the link's target away.
    {
        EffectiveUser user(65534);
        // The step still succeeds with the link in place; what matters is the target's owner,
        // checked below.
        EXPECT_EQ(PrepareLogDirAt(paths_), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
}

// Runs step in a child under strict secure computing, which lets only read, write
// and exit through and kills the process on any other call; gives the child's status.
template <typename Step>
int UnderStrictSeccomp(Step step)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Runs before the restriction starts, so a step can do here what it needs system calls for
        // just once.
        step(false);
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
            ::syscall(SYS_exit, 2);
        }
        // The plain exit call has to follow this, because strict mode does not permit the
        // exit_group call that the C library's _exit makes.
        step(true);
        ::syscall(SYS_exit, 0);
    }
    int status = -1;
    // A failed fork or wait gives -1, which WIFEXITED does not take for a normal exit, so callers
    // see it as a failure.
    return child > 0 && ::waitpid(child, &status, 0) == child ? status : -1;
}

TEST_F(LogWriterTest, DroppedLineMakesNoSystemCall)
{
    // An emulator that runs the test makes calls of its own on the program's behalf.
    const int probe = UnderStrictSeccomp([](bool) {});
    if (!WIFEXITED(probe) || WEXITSTATUS(probe) != 0) {
        GTEST_SKIP() << "strict secure computing is not usable here";
    }
    const int status = UnderStrictSeccomp([this](bool strict) {
        if (!strict) {
            Log(kLogDebug, "warm up %d\n", 0);  // the zone and the thread id are known once per process
            return;
        }
        // Strict mode would let a bare write pass, but opening the log file first would kill the
        // child, and so would asking for the thread id again.
        Log(kLogDebug, "osdinfo:[block]%s  [fsid]%s  [engineType]%d\n", "bcache0",
            "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10", 3);
    });
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST_F(LogWriterTest, ShortWriteIsReportedWithWhatWasWritten)
{
    // A file-size limit makes the kernel cut the write short, as a full disk does,
    // and refuse it outright once the file is at the limit.
    struct Case {
        size_t room;
        const char* note;
    };
    const std::string body(40, 'd');
    (void)::unlink(file_.c_str());
    Log(kLogInfo, "%s\n", body.c_str());
    const std::string whole = Read(file_);
    // Learned from a complete line with the same body; prefix fields keep their width within one
    // process, so the cut lines below would have had this length too.
    const size_t lineLength = whole.size();
    for (const Case& c :
         {Case{10, "The Disk space is full, writed 10 of "}, Case{0, "The Disk space is full, writed -1 of "}}) {
        SCOPED_TRACE(c.room);
        (void)::unlink(file_.c_str());
        {
            std::ofstream(file_) << std::string(100, 'e');
        }
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // At the limit the kernel sends SIGXFSZ, which by default ends the process; ignored, it
        // lets the write fail with -1 instead.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved;
        // The file already holds 100 bytes. A room of 10 lets the first 10 bytes of the line in,
        // and a room of 0 refuses the write. The limit applies to every file the process writes,
        // including the one behind the captured output, but the note of about 40 characters stays
        // below it.
        limit.rlim_cur = 100 + c.room;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        ::testing::internal::CaptureStdout();
        Log(kLogInfo, "%s\n", body.c_str());
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The limit is lifted before the results are compared, so that a failed check can be
        // reported in full.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        (void)std::signal(SIGXFSZ, previous);
        EXPECT_EQ(out, std::string(c.note) + std::to_string(lineLength) + " \n");
        // What fitted stays; the line is not retried, and the file keeps its mode.
        const std::string text = Read(file_);
        EXPECT_EQ(text.size(), 100 + c.room);
        // The first 10 characters reach only into the date, so a second that passed since the
        // reference line does not matter.
        EXPECT_EQ(text.substr(100), whole.substr(0, c.room));
        EXPECT_EQ(Mode(file_), 0640U);
    }
}

TEST_F(LogWriterTest, ZoneChangeShowsInTheNextLine)
{
    // localtime looks at the zone afresh for every written line, as the system library does.
    const char* saved = std::getenv("TZ");
    // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
    const std::string savedZone = saved != nullptr ? saved : "";
    std::vector<int> hours;
    // In this notation the sign counts westward, so "<+05>-5" is five hours ahead of UTC. Going
    // back to UTC0 shows that the change works in both directions.
    for (const char* zone : {"UTC0", "<+05>-5", "UTC0"}) {
        ASSERT_EQ(::setenv("TZ", zone, 1), 0);
        (void)::unlink(file_.c_str());
        Log(kLogInfo, "zone\n");
        Log(kLogDebug, "dropped\n");
        // In "[2024-05-01 12:00:00]" the hour starts at index 12 and the minute at 15; 12:00 gives
        // 720.
        hours.push_back(std::stoi(Read(file_).substr(12, 2)) * 60 + std::stoi(Read(file_).substr(15, 2)));
    }
    if (saved != nullptr) {
        (void)::setenv("TZ", savedZone.c_str(), 1);
    } else {
        (void)::unsetenv("TZ");
    }
    ::tzset();
    // Minutes from the first line, allowing the clock a minute's tick in between.
    auto after = [&hours](size_t i) { return ((hours[i] - hours[0]) % 1440 + 1440) % 1440; };
    // The remainder handles midnight: 23:30 is 1410 and five hours later is 04:30, or 270, so
    // -1140 becomes 300.
    EXPECT_NEAR(after(1), 300, 1);
    EXPECT_LE(after(2), 1);
}

TEST_F(LogWriterTest, ThreadIdIsTheCallersInEveryThreadAndChild)
{
    EXPECT_EQ(LogThreadId(), static_cast<unsigned int>(::syscall(SYS_gettid)));
    unsigned int fromThread = 0;
    unsigned int threadKernelId = 0;
    std::thread other([&] {
        fromThread = LogThreadId();
        threadKernelId = static_cast<unsigned int>(::syscall(SYS_gettid));
    });
    // The results may be read only after the join, which also orders the thread's writes before
    // the checks.
    other.join();
    EXPECT_EQ(fromThread, threadKernelId);
    EXPECT_NE(fromThread, LogThreadId());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A forked child has one thread, whose id is its process id. An id remembered from the parent
    // would differ and give exit status 1. _Exit leaves without running the test program's exit
    // handlers.
    if (child == 0) {
        std::_Exit(LogThreadId() == static_cast<unsigned int>(::getpid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LogWriterTest, PrepareLogDirAsRootMakesNoIdentityCalls)
{
    // SetUp made the directory; it is removed so that the step has to create it.
    ASSERT_EQ(::rmdir(dir_.c_str()), 0);
    EXPECT_EQ(PrepareLogDirAt(paths_), 0);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_gid, ::getgid());
    EXPECT_EQ(Identity().setuidCalls, 0);
    EXPECT_EQ(Identity().seteuidCalls, 0);
    // Files that are not there are left alone.
    EXPECT_FALSE(Exists(file_));
    EXPECT_FALSE(Exists(old_));
}

TEST_F(LogWriterTest, PrepareLogDirGivesEverythingToTheEffectiveUser)
{
    {
        std::ofstream(file_) << "x\n";
    }
    {
        std::ofstream(old_) << "y\n";
    }
    // Others need search permission on the parent for uid 65534 to reach the log directory.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    {
        EffectiveUser user(65534);
        EXPECT_EQ(PrepareLogDirAt(paths_), 0);
        // The step raises itself to uid 0 to change the owners and must be back at the caller's
        // effective user when it returns.
        EXPECT_EQ(::geteuid(), 65534U);
    }
    // One call up to uid 0 and one back down to 65534.
    EXPECT_EQ(Identity().setuidCalls, 1);
    EXPECT_EQ(Identity().seteuidCalls, 1);
    EXPECT_EQ(Identity().lastSeteuid, 65534U);
    for (const std::string& path : {dir_, file_, old_}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534U) << path;
    }
}

TEST_F(LogWriterTest, PrepareLogDirFailures)
{
    {
        EffectiveUser user(65534);
        Identity().failSetuid = true;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(PrepareLogDirAt(paths_), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "setuid(0) failed: Operation not permitted\n");
        // Having failed to become root, the step stops at once and has no identity to return from.
        EXPECT_EQ(Identity().seteuidCalls, 0);
        Identity().failSetuid = false;

        Identity().failSeteuid = true;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(PrepareLogDirAt(paths_), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "seteuid(65534) failed: Operation not permitted \n");
        Identity().failSeteuid = false;
        ASSERT_EQ(::seteuid(65534), 0);  // the failed return left the spy's caller at 0
    }

    // The parent does not exist either, and mkdir creates one level only, hence "No such file or
    // directory".
    const std::string nested = root_ + "/missing/logdir";
    const LogPaths unreachable{nested.c_str(), file_.c_str(), old_.c_str()};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PrepareLogDirAt(unreachable), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "mkdir error:No such file or directory\n");
}

// What a step printed on standard output while that was a fully buffered pipe, as
// under a service manager, read once the step had returned. The child ends with
// _exit, which leaves the stream's buffer unwritten as a process that runs on does.
template <typename Step>
std::string NotesInAPipe(Step step)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    (void)std::fflush(stdout);
    // Standard output was flushed just before, otherwise the child would inherit the waiting text
    // and send it into the pipe.
    const pid_t child = ::fork();
    if (child == 0) {
        (void)::close(fds[0]);
        (void)::dup2(fds[1], STDOUT_FILENO);
        (void)::close(fds[1]);
        (void)std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        // A note that the step leaves in the stream's buffer is lost at _exit, so what arrives was
        // flushed by the step itself.
        step();
        ::_exit(0);
    }
    (void)::close(fds[1]);
    std::string out;
    char buf[256];
    // Ends when the child exits, since the parent has closed its own writing end. Reading before
    // waiting also keeps a child with much output from blocking on a full pipe.
    for (ssize_t n = ::read(fds[0], buf, sizeof(buf)); n > 0; n = ::read(fds[0], buf, sizeof(buf))) {
        out.append(buf, static_cast<size_t>(n));
    }
    (void)::close(fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Has no newline at its end, so the caller's check of the last character fails as well.
        out += "(child failed)";
    }
    return out;
}

TEST_F(LogWriterTest, NotesReachAPipeWhenTheyAreWritten)
{
    const std::string body(40, 'f');
    const std::string nested = root_ + "/missing/logdir";
    const std::string nestedFile = nested + "/vaskor_cache.log";
    const LogPaths unreachable{nested.c_str(), nestedFile.c_str(), old_.c_str()};
    struct Case {
        const char* note;
        std::function<void()> step;
    };
    const Case kCases[] = {
        {"fmt is null\n", [&] { LogUnchecked(paths_, kLogInfo, nullptr); }},
        {"The log info is invalid \n", [&] { Log(kLogInfo, "%ls\n", L"\u00e9"); }},
        {"Open log file failed \n", [&] { LogUnchecked(unreachable, kLogInfo, "lost\n"); }},
        {"The Disk space is full, writed -1 of ",
         [&] {
             {
                 std::ofstream(file_) << "e";
             }
             (void)std::signal(SIGXFSZ, SIG_IGN);
             const struct rlimit full {
                 1, 1
             };
             (void)::setrlimit(RLIMIT_FSIZE, &full);
             Log(kLogInfo, "%s\n", body.c_str());
         }},
        {"mkdir error:No such file or directory\n", [&] { (void)PrepareLogDirAt(unreachable); }},
        {"setuid(0) failed: Operation not permitted\n",
         [&] {
             EffectiveUser user(65534);
             Identity().failSetuid = true;
             (void)PrepareLogDirAt(paths_);
         }},
        {"seteuid(65534) failed: Operation not permitted \n",
         [&] {
             EffectiveUser user(65534);
             Identity().failSeteuid = true;
             (void)PrepareLogDirAt(paths_);
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.note);
        const std::string out = NotesInAPipe(c.step);
        EXPECT_EQ(out.rfind(c.note, 0), 0U) << out;
        EXPECT_TRUE(!out.empty() && out.back() == '\n') << out;
        (void)::unlink(file_.c_str());
    }
}

}  // namespace

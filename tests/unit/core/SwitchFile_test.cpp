// The switch file's outcomes and the remembered decision.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "SwitchFile.h"
#include "fakes/LogCapture.h"
#include "fakes/TempDir.h"

namespace {

// "..."s keeps a NUL inside the text and leaves the literal's final one out.
using namespace std::string_literals;

// Tests count this line on its own, because one file can give it for a malformed line and still
// log an outcome message from a later line.
constexpr const char* kFormatWarning =
    "[WARNING][check file dorvane.conf, reference format: g_manageBcache = true/false]";

// Each test gets its own directory, and path_ names a file in it that does not exist until Write
// makes it. The remembered decision, g_lastManageBcache, is one value for the whole process, so it
// goes back to 0 before and after each test; otherwise a remembered "on" would change the result
// of the next one.
class SwitchFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = tmp_.At("dorvane.conf");
        g_lastManageBcache = 0;
    }
    void TearDown() override { g_lastManageBcache = 0; }
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // Read opens the file. Binary mode keeps CR and NUL bytes as given, and truncation drops the
    // previous row's text.
    void Write(const std::string& content) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << content; }
    bool Read() { return ReadSwitchFileAt(path_.c_str()); }

    TempDir tmp_;
    std::string path_;
};

TEST_F(SwitchFileTest, FileContentDecides)
{
    struct Case {
        const char* content;
        // In each row that logs an outcome this is the opposite of rememberedAfter, so the check
        // proves that the call stored its decision.
        uint8_t remembered;  // before the call
        bool on;
        uint8_t rememberedAfter;
        const char* message;  // the one line logged, or null for none
        int formatWarnings;
    };
    // Rows worth knowing: leading spaces are accepted, but a leading tab hides the key. One extra
    // character, g_manageBcacheX, still counts as the key, while g_manageBcacheLongSuffix gives
    // only a format warning and the next line decides. Of two key lines the first wins. A wrong
    // value turns the cache off and is remembered as 0, whereas a malformed line leaves the
    // remembered value to decide.
    const Case kCases[] = {
        {"g_manageBcache = true\n", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"g_manageBcache = false\n", 1, false, 0, "[INFO][vaskor cache disable]", 0},
        {"g_manageBcache=true", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"  g_manageBcache   =   false\n", 1, false, 0, "[INFO][vaskor cache disable]", 0},
        {"g_manageBcache = true # note\n", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"g_manageBcache = true\r\n", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"g_manageBcacheX = true\n", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"g_manageBcache = TRUE\n", 1, false, 0, "[WARNING][dorvane.conf have a wrong value]", 0},
        // Only the whole word counts: a value that merely begins with it is wrong.
        {"g_manageBcache = trueish\n", 1, false, 0, "[WARNING][dorvane.conf have a wrong value]", 0},
        {"g_manageBcache = true1\n", 1, false, 0, "[WARNING][dorvane.conf have a wrong value]", 0},
        {"g_manageBcache = falsey\n", 1, false, 0, "[WARNING][dorvane.conf have a wrong value]", 0},
        {"# comment\n\nother = 1\n", 1, true, 1, nullptr, 0},
        {"# comment\n", 0, false, 0, nullptr, 0},
        {"\tg_manageBcache = true\n# g_manageBcache = true\n", 0, false, 0, nullptr, 0},
        {"g_manageBcache true\n", 1, true, 1, nullptr, 1},
        {"g_manageBcache =\n", 0, false, 0, nullptr, 1},
        {"g_manageBcacheLongSuffix = true\ng_manageBcache = false\n", 1, false, 0, "[INFO][vaskor cache disable]", 1},
        {"g_manageBcache = false\ng_manageBcache = true\n", 1, false, 0, "[INFO][vaskor cache disable]", 0},
        {"g_manageBcache = averyveryverylongvalue\n", 1, true, 1, nullptr, 1},
        {"    \ng_manageBcache = true", 0, true, 1, "[INFO][vaskor cache enable]", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.content));
        Write(c.content);
        g_lastManageBcache = c.remembered;
        // Made anew for each row, so the counts below cover this one read.
        LogCapture log;
        EXPECT_EQ(Read(), c.on);
        EXPECT_EQ(g_lastManageBcache, c.rememberedAfter);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(log.Count(kFormatWarning), static_cast<size_t>(c.formatWarnings));
        // The total catches stray lines too: the g_manageBcacheLongSuffix row must give exactly 1
        // + 1 = 2 lines, the warning and the outcome.
        EXPECT_EQ(lines.size(), static_cast<size_t>(c.formatWarnings) + (c.message != nullptr ? 1 : 0));
        // A failed EXPECT does not end the test, so the empty check keeps back() from being called
        // on an empty vector.
        if (c.message != nullptr && !lines.empty()) {
            EXPECT_EQ(lines.back(), c.message);
        }
    }
}

TEST_F(SwitchFileTest, MissingOrEmptyFileIsOffAndKeepsTheRememberedValue)
{
    // The remembered 1 comes from a real read here, not from an assignment, so the test covers
    // storing it as well as keeping it.
    Write("g_manageBcache = true\n");
    EXPECT_TRUE(Read());

    // Starts after the first read, so its "enable" line is not among the expected ones.
    LogCapture log;
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    EXPECT_FALSE(Read());
    EXPECT_EQ(g_lastManageBcache, 1);
    Write("");
    EXPECT_FALSE(Read());
    EXPECT_EQ(g_lastManageBcache, 1);
    const std::vector<std::string> expected = {"[WARNING][file dorvane.conf do not exist]",
                                               "[WARNING][file dorvane.conf is empty]"};
    EXPECT_EQ(log.Lines(), expected);

    // A later file without a deciding line falls back to the remembered "on".
    Write("# nothing here\n");
    EXPECT_TRUE(Read());
}

// What an administrator's mistake or a hostile edit can leave at the path: the
// read never hangs, and each outcome is one of the file's rows.
TEST_F(SwitchFileTest, HostileFilesGiveOneOfTheRows)
{
    const std::string mebibyte(1 << 20, 'x');
    struct Case {
        const char* name;
        // A std::string, since a plain C string would end at the first NUL of the rows below.
        std::string content;  // written as a regular file
        bool on;
        const char* message;  // the one line logged, or null for none
    };
    // A NUL ends the text of its line: "tr\0ue" counts as "tr", a wrong value, "true\0junk" counts
    // as "true", and a NUL in front hides the key altogether. With no deciding line the result is
    // the remembered 1, hence "on" with no message.
    const Case kCases[] = {
        {"NUL inside the value", "g_manageBcache = tr\0ue\n"s, false, "[WARNING][dorvane.conf have a wrong value]"},
        {"NUL after the value", "g_manageBcache = true\0junk\n"s, true, "[INFO][vaskor cache enable]"},
        {"NUL first", "\0g_manageBcache = false\n"s, true, nullptr},
        {"1 MiB line, then the key", mebibyte + "\ng_manageBcache = false\n", false, "[INFO][vaskor cache disable]"},
        {"1 MiB value", "g_manageBcache = " + mebibyte + "\n", true, kFormatWarning},
        {"1 MiB without a newline", mebibyte, true, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Write(c.content);
        g_lastManageBcache = 1;
        LogCapture log;
        EXPECT_EQ(Read(), c.on);
        const std::vector<std::string> lines = log.Lines();
        // ASSERT, because lines[0] is read below.
        ASSERT_EQ(lines.size(), c.message != nullptr ? 1U : 0U);
        if (c.message != nullptr) {
            EXPECT_EQ(lines[0], c.message);
        }
    }
}

// Anything but a regular file is reported as if it did not exist, and the remembered value stays
// as it was.
TEST_F(SwitchFileTest, OnlyARegularFileIsRead)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case kCases[] = {
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        {"FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"link to a character device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The distance from the array's start is the row number, giving special-0 to special-2;
        // the names must differ because each object stays in the directory.
        const std::string path = tmp_.At(std::string("special-") + std::to_string(&c - kCases));
        c.make(path);
        g_lastManageBcache = 1;
        LogCapture log;
        // A read that blocked would end the test here instead of hanging it.
        ::alarm(20);
        EXPECT_FALSE(ReadSwitchFileAt(path.c_str()));
        ::alarm(0);
        EXPECT_EQ(g_lastManageBcache, 1);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"[WARNING][file dorvane.conf do not exist]"});
    }

    // A FIFO whose writer stays silent: the open and the first read would block.
    const std::string fifo = tmp_.At("fifo-with-writer");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The reader must come first: a non-blocking open for writing fails on a FIFO that nobody has
    // open for reading. The check of writer below therefore covers both opens.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    LogCapture log;
    ::alarm(20);
    EXPECT_FALSE(ReadSwitchFileAt(fifo.c_str()));
    ::alarm(0);
    EXPECT_EQ(log.Count("[WARNING][file dorvane.conf do not exist]"), 1U);
    (void)::close(writer);
    (void)::close(reader);
}

}  // namespace

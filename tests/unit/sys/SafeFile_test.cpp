// Guarded file access and the command runner.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SafeFile.h"
#include "fakes/LogCapture.h"
#include "fakes/TempDir.h"

namespace {

// Checks the character filter, the one-shot file read and write, and the command runner that
// collects output lines. The filter is tested on bare strings, the other two on files and shell
// scripts built in a scratch directory for each test. Their return values differ: the file access
// gives 1 on failure, while the filter and the runner give -1. Refusals are confirmed by side
// effects as well, through captured log lines or a marker file that must not appear.
TEST(CheckPathSafe, AcceptsOnlyLettersDigitsSpaceDashSlashUnderscore)
{
    struct Case {
        const char* text;
        int result;
    };
    // The dot is refused everywhere, which rules out ".." but also a harmless "sdb.1". Bytes above
    // 0x7f are refused too, whether in a UTF-8 sequence or alone. The empty string passes here.
    const Case kCases[] = {
        {"/sys/block/sdb/queue/write_cache", 0},
        {"pvs --noheadings -o vg_name /dev/sdb", 0},
        {"", 0},
        {"/sys/block/../etc", -1},
        {"/sys/block/sdb.1", -1},
        {"pvs; reboot", -1},
        {"pvs | sh", -1},
        {"pvs $HOME", -1},
        {"a,b", -1},
        {"a\tb", -1},
        {"a\nb", -1},
        {"a&b", -1},
        {"'quoted'", -1},
        {"/dev/sd\xc3\xa9", -1},
        {"\x80", -1},
    };
    for (const Case& c : kCases) {
        // PrintToString escapes control and non-ASCII bytes, so a failing row can be told apart in
        // the output.
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(CheckPathSafe(c.text), c.result);
    }
}

class SafeFileTest : public ::testing::Test {
protected:
    // The temporary stream is destroyed at the end of its statement, so the content is flushed and
    // the file closed before the chmod and before a script is run. EXPECT is used because ASSERT
    // cannot return from a function with a result.
    std::string Make(const std::string& name, const std::string& content, mode_t mode = 0644)
    {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir tmp_;
    // Initialised from tmp_, so it must stay declared after it.
    const std::string root_ = tmp_.Path();
};

TEST_F(SafeFileTest, ReadsAndWritesOnce)
{
    const std::string cache = Make("write_cache", "write back\n");
    char buffer[256] = {};
    // The last argument selects the direction: 0 reads into the buffer, 1 writes from it. The 11
    // bytes read leave the rest of the zeroed buffer as terminator.
    EXPECT_EQ(SafeOperateFile(cache.c_str(), buffer, sizeof(buffer), 0), 0);
    EXPECT_STREQ(buffer, "write back\n");

    const std::string rescan = Make("rescan", "");
    char one[] = {'1'};
    // The array has no terminator; the length alone bounds what is written.
    EXPECT_EQ(SafeOperateFile(rescan.c_str(), one, 1, 1), 0);
    EXPECT_EQ(Read(rescan), "1");

    // An empty file is a successful read that leaves the caller's bytes alone.
    const std::string empty = Make("empty", "");
    char kept[4] = {'k', 'e', 'p', 0};
    EXPECT_EQ(SafeOperateFile(empty.c_str(), kept, 3, 0), 0);
    EXPECT_STREQ(kept, "kep");
}

TEST_F(SafeFileTest, FollowsALinkInsideAnAcceptedPath)
{
    ASSERT_EQ(::mkdir((root_ + "/devices").c_str(), 0755), 0);
    Make("devices/write_cache", "write through\n");
    // The target is relative, so it resolves beside the link, inside the scratch directory.
    ASSERT_EQ(::symlink("devices", (root_ + "/block").c_str()), 0);
    char buffer[64] = {};
    EXPECT_EQ(SafeOperateFile((root_ + "/block/write_cache").c_str(), buffer, sizeof(buffer) - 1, 0), 0);
    EXPECT_STREQ(buffer, "write through\n");
}

TEST_F(SafeFileTest, RefusalsAndFailures)
{
    LogCapture log;
    char buffer[16] = {};
    EXPECT_EQ(SafeOperateFile(nullptr, buffer, 1, 0), 1);
    EXPECT_EQ(SafeOperateFile("/tmp", nullptr, 1, 0), 1);
    // Counts add up over the life of the capture: one line from each of the two null arguments.
    EXPECT_EQ(log.Count("[ERROR][point error, filePath:"), 2U);

    EXPECT_EQ(SafeOperateFile("/sys/block/sdb/../../etc/shadow", buffer, 1, 0), 1);
    EXPECT_EQ(log.Count("[WARNING][reject dangerous file path:\"/sys/block/sdb/../../etc/shadow\" ]"), 1U);

    // A missing path already fails when it is resolved. To reach the open failure, the next case
    // needs a path that exists but cannot be opened for writing, hence a directory.
    EXPECT_EQ(SafeOperateFile((root_ + "/missing").c_str(), buffer, 1, 0), 1);
    EXPECT_EQ(log.Count("[ERROR][realpath failed]"), 1U);

    // Never created: the write target must exist.
    const std::string dir = root_ + "/adir";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    EXPECT_EQ(SafeOperateFile(dir.c_str(), buffer, 1, 1), 1);
    EXPECT_EQ(log.Count("[ERROR][open " + dir + " failed]"), 1U);

    // Reading a directory opens but the read fails.
    EXPECT_EQ(SafeOperateFile(dir.c_str(), buffer, 1, 0), 1);
    EXPECT_EQ(log.Count("[ERROR][file operation failed -1]"), 1U);
}

TEST_F(SafeFileTest, RunCommandCollectsLines)
{
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> lines;
    };
    const std::string longLine(5000, 'L');
    // Just the newline is stripped: leading blanks and a carriage return stay, and a last line
    // without newline still counts. The 5000-character line comes back in two entries, 4095 + 905.
    const std::vector<Case> kCases = {
        {"silent", "#!/bin/sh\nexit 0\n", {}},
        {"failing", "#!/bin/sh\necho vg0\nexit 3\n", {"vg0"}},
        {"unterminated", "#!/bin/sh\nprintf 'a\\nlast'\n", {"a", "last"}},
        {"carriage", "#!/bin/sh\nprintf '  ceph-1\\r\\n'\n", {"  ceph-1\r"}},
        {"long", "#!/bin/sh\nprintf '%s\\n' " + longLine + "\n", {std::string(4095, 'L'), std::string(905, 'L')}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string tool = Make(c.name, c.script, 0755);
        std::vector<std::string> lines;
        // Holds for the script that exits with 3 as well: the result does not reflect the
        // command's exit status.
        EXPECT_EQ(RunCommand(tool, lines), 0);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(SafeFileTest, RunCommandKeepsAtMost257Entries)
{
    const std::string tool = Make("many", "#!/bin/sh\nseq 300\n", 0755);
    std::vector<std::string> lines;
    // Of the 300 lines printed, the first 257 are kept and the remaining 43 are dropped without an
    // error.
    EXPECT_EQ(RunCommand(tool, lines), 0);
    ASSERT_EQ(lines.size(), 257U);
    EXPECT_EQ(lines.front(), "1");
    EXPECT_EQ(lines.back(), "257");
}

TEST_F(SafeFileTest, RunCommandRefusesWithoutRunning)
{
    const std::string marker = root_ + "/ran";
    std::vector<std::string> lines;
    // The filter accepts an empty string, so this refusal has to come from the runner itself.
    EXPECT_EQ(RunCommand("", lines), -1);
    EXPECT_EQ(RunCommand("echo x; touch " + marker, lines), -1);
    EXPECT_TRUE(lines.empty());
    // Had a shell seen the command, touch would have created the marker, so its absence shows that
    // nothing ran.
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

}  // namespace

// A file replaced in a directory only root may write, in scratch directories.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Guards.h"
#include "Result.h"
#include "RootDirFile.h"
#include "fakes/Emulator.h"
#include "fakes/LogCapture.h"
#include "fakes/TempDir.h"

// fsync(2) fails with EIO for a file or for a directory while the test asks it to,
// as a disk that lost a write does; otherwise it is the system's.
namespace {
// Checks the splitting of a file path, the opening of a directory only root may change, and the
// two ways of writing a file in it, replacing and overwriting in place. The writing tests open the
// directory first and hand its descriptor, together with its path, to the writer; they then read
// the files back by path. The fixture gives them a scratch directory and skips them unless they
// run as root and outside user-mode emulation. The fault set here is process-wide state that the
// fsync below reads at each call, so it has to be back at None once the call under test returns.
enum class FsyncFault { None, File, Directory };
FsyncFault g_fsyncFault = FsyncFault::None;
}  // namespace

// Defined in the test program itself, this is found ahead of the C library's function of the same
// name, so the code under test calls it unchanged. C linkage keeps the name the one the linker
// looks for.
extern "C" int fsync(int fd)
{
    struct stat st {};
    // Both sides are booleans: with the fault set to Directory a directory gives true == true and
    // fails, while a regular file gives false == true and goes on to the system. A descriptor that
    // fstat refuses also goes on, and so gets the system's own error.
    if (g_fsyncFault != FsyncFault::None && ::fstat(fd, &st) == 0 &&
        (S_ISDIR(st.st_mode) != 0) == (g_fsyncFault == FsyncFault::Directory)) {
        errno = EIO;
        return -1;
    }
    using FsyncFn = int (*)(int);
    // RTLD_NEXT searches the objects after this one; calling fsync by name here would recurse
    // without end. The lookup is done once, at the first call that gets this far.
    static const auto real = reinterpret_cast<FsyncFn>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace {

// An owner other than 0 is all the test needs; chown takes the number whether or not an account
// has it.
constexpr uid_t kOtherUser = 65534;

// A file that cannot be opened reads as an empty string, so comparing with a text that is not
// empty also proves that the file exists.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The iterator leaves out "." and ".." but returns other names that begin with a dot, so a
// temporary file left behind shows up. The order is unspecified: sort the result before comparing
// more than one name.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(SplitFilePath, AnAbsolutePathToAPlainName)
{
    struct Case {
        const char* path;
        bool ok;
        const char* dir;
        const char* name;
    };
    const Case kCases[] = {
        {"/var/lib/prometheus/node-exporter/vaskor_cache.prom", true, "/var/lib/prometheus/node-exporter",
         "vaskor_cache.prom"},
        {"/v.prom", true, "/", "v.prom"},
        {"v.prom", false, "", ""},
        {"./v.prom", false, "", ""},
        {"/x/", false, "", ""},
        {"/x/.v.prom", false, "", ""},
        {"/x/..", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : kCases) {
        std::string dir;
        std::string name;
        EXPECT_EQ(SplitFilePath(c.path, dir, name), c.ok) << c.path;
        // The outputs are compared only after a success; the empty strings in the refused rows are
        // placeholders.
        if (c.ok) {
            EXPECT_EQ(dir, c.dir);
            EXPECT_EQ(name, c.name);
        }
    }
}

class RootDirFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the directories' owners are set as root";
        }
        // The walk starts at "/", which qemu-user's -L prefix takes for the
        // foreign system root: none of the scratch directories is found there.
        if (RunsUnderUserModeEmulator()) {
            GTEST_SKIP() << "qemu-user resolves / to the arm64 system root";
        }
        tmp.MakeDir("textfile");
        // Sets the mode outright, so that the starting point does not depend on the umask.
        ASSERT_EQ(::chmod(tmp.At("textfile").c_str(), 0755), 0);
    }
    TempDir tmp;
};

TEST_F(RootDirFile, RefusesADirectoryThatAnotherUserCanChangeOrThatIsReachedByALink)
{
    struct Case {
        const char* what;
        const char* path;  // under the scratch directory
        // Owner and mode are applied only in the rows whose path is "textfile".
        uid_t owner;
        mode_t mode;
    };
    tmp.MakeDir("real");
    ASSERT_EQ(::chmod(tmp.At("real").c_str(), 0755), 0);
    tmp.Symlink("link", "real");
    // Makes "link/inner" lead to a real directory, so that the link on the way is the reason for
    // the refusal and not a missing name.
    tmp.MakeDir("real/inner");
    tmp.WriteFile("plain", "");
    const Case kCases[] = {
        {"root's own, 0755", "textfile", 0, 0755},
        {"another user's", "textfile", kOtherUser, 0755},
        {"group-writable", "textfile", 0, 0775},
        {"world-writable", "textfile", 0, 0777},
        {"world-writable and sticky", "textfile", 0, 01777},
        {"a link to root's directory", "link", 0, 0755},
        {"a link on the way", "link/inner", 0, 0755},
        {"not a directory", "plain", 0, 0644},
        {"missing", "none", 0, 0755},
        {"with ..", "real/../textfile", 0, 0755},
    };
    for (const Case& c : kCases) {
        const std::string path = tmp.At(c.path);
        const std::string real = tmp.At("textfile");
        // The other rows find the directory as root's own, so that each is refused
        // for its own reason alone.
        const bool own = std::string(c.path) == "textfile";
        ASSERT_EQ(::chown(real.c_str(), own ? c.owner : 0, 0), 0);
        ASSERT_EQ(::chmod(real.c_str(), own ? c.mode : 0755), 0);
        const int fd = OpenRootOnlyDir(path);
        RawFd guard(fd);
        // The expected result hangs on the wording of the first row: change the text in both
        // places, or that row will expect a refusal.
        EXPECT_EQ(fd >= 0, std::string(c.what) == "root's own, 0755") << c.what;
    }
}

TEST_F(RootDirFile, ReplacesTheFileWholeWithItsModeAndLeavesNothingBeside)
{
    const std::string dir = tmp.At("textfile");
    // A link already standing at the name is replaced, not followed.
    tmp.WriteFile("secret", "root's own\n");
    ASSERT_EQ(::chmod(tmp.At("secret").c_str(), 0600), 0);
    tmp.Symlink("textfile/v.prom", tmp.At("secret"));
    // Under this mask a file created with 0644 would come out as 0600, so the 0644 expected below
    // shows that the mode holds whatever the umask. The mask belongs to the whole process and is
    // put back afterwards.
    const mode_t mask = ::umask(077);
    {
        RawFd fd(OpenRootOnlyDir(dir));
        ASSERT_GE(fd.Get(), 0);
        EXPECT_EQ(ReplaceFileAt(fd.Get(), dir, "v.prom", "a 1\n", 0644), kResultOk);
        // The first call meets the link, this one the regular file that the first call left.
        EXPECT_EQ(ReplaceFileAt(fd.Get(), dir, "v.prom", "a 2\n", 0644), kResultOk);
    }
    (void)::umask(mask);
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link that was still there and report a
    // regular file.
    ASSERT_EQ(::lstat(tmp.At("textfile/v.prom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(Slurp(tmp.At("textfile/v.prom")), "a 2\n");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"v.prom"});
    EXPECT_EQ(Slurp(tmp.At("secret")), "root's own\n");
    ASSERT_EQ(::stat(tmp.At("secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST_F(RootDirFile, AFailedReplaceKeepsTheOldFileAndRemovesItsTemporaryOne)
{
    const std::string dir = tmp.At("textfile");
    tmp.WriteFile("textfile/v.prom", "old\n");
    // A directory at the name cannot be renamed over.
    tmp.MakeDir("textfile/d.prom");
    RawFd fd(OpenRootOnlyDir(dir));
    ASSERT_GE(fd.Get(), 0);
    // Renaming a file onto a directory fails, which makes the replace fail at its last step, when
    // the new text has already been written beside it.
    EXPECT_EQ(ReplaceFileAt(fd.Get(), dir, "d.prom", "new\n", 0644), kResultFailed);
    EXPECT_EQ(Slurp(tmp.At("textfile/v.prom")), "old\n");
    std::vector<std::string> names = Names(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d.prom", "v.prom"}));
}

TEST_F(RootDirFile, AHardLinkAtTheTemporaryNameIsNeitherTruncatedNorWritten)
{
    // Whoever could put it there (root alone may write the directory) must not lead
    // the writer into another file through it.
    const std::string dir = tmp.At("textfile");
    tmp.WriteFile("other", "another file\n");
    // Has to match the temporary name the writer forms, for process 42 ".v.prom.42-0". If the two
    // drift apart, the test passes without the writer ever meeting the link.
    const std::string planted = tmp.At("textfile/.v.prom." + std::to_string(::getpid()) + "-0");
    ASSERT_EQ(::link(tmp.At("other").c_str(), planted.c_str()), 0);
    RawFd fd(OpenRootOnlyDir(dir));
    ASSERT_GE(fd.Get(), 0);
    EXPECT_EQ(ReplaceFileAt(fd.Get(), dir, "v.prom", "a 1\n", 0644), kResultOk);
    EXPECT_EQ(Slurp(tmp.At("other")), "another file\n");
    // Also shows that the planted name still stands, since a removed file would read as empty.
    EXPECT_EQ(Slurp(planted), "another file\n");
    EXPECT_EQ(Slurp(tmp.At("textfile/v.prom")), "a 1\n");
}

TEST_F(RootDirFile, AFailedSyncIsAFailureThatKeepsTheOldFileOrTellsTheRename)
{
    struct Case {
        const char* what;
        FsyncFault fault;
        const char* kept;     // v.prom afterwards
        const char* message;  // the ERROR line
    };
    const Case kCases[] = {
        // The new text may not be on the disk: renaming it over the old one could
        // leave an empty file after a crash.
        {"the file's", FsyncFault::File, "old\n", "fsync DIR/v.prom error:5 Input/output error"},
        // Renamed, but the rename may not outlive a crash.
        {"the directory's", FsyncFault::Directory, "new\n", "fsync DIR error:5 Input/output error"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp.At("textfile");
        // Puts the old text back in each round, as the directory row ends with the new one in
        // place.
        tmp.WriteFile("textfile/v.prom", "old\n");
        RawFd fd(OpenRootOnlyDir(dir));
        ASSERT_GE(fd.Get(), 0);
        LogCapture log;
        g_fsyncFault = c.fault;
        const int result = ReplaceFileAt(fd.Get(), dir, "v.prom", "new\n", 0644);
        // Cleared before the first check, so that no later fsync in the process can fail by it.
        g_fsyncFault = FsyncFault::None;
        EXPECT_EQ(result, kResultFailed);
        // Both rows return the same failure; the content tells whether the rename had taken place.
        EXPECT_EQ(Slurp(tmp.At("textfile/v.prom")), c.kept);
        EXPECT_EQ(Names(dir), std::vector<std::string>{"v.prom"});
        std::string message = c.message;
        // With the directory "/t/textfile", "fsync DIR/v.prom" becomes "fsync /t/textfile/v.prom".
        // Each message must contain DIR, or replace throws.
        message.replace(message.find("DIR"), 3, dir);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"[ERROR][" + message + "]"});
    }
}

TEST_F(RootDirFile, OverwritesInPlaceOnlyARegularFileOfOneLinkThatTextFits)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;  // what stands at the name
        int result;
        const char* error;  // the start of the ERROR line, when refused
    };
    const std::string other = tmp.At("other");
    // The text written is 8 bytes long: the 12-byte file is cut down to it, the 8-byte file just
    // holds it and the 4-byte file is refused.
    const Case kCases[] = {
        {"a longer file", [](const std::string& p) { std::ofstream(p) << "a 1\nb 2\nc 3\n"; }, kResultOk, nullptr},
        {"as long as the text", [](const std::string& p) { std::ofstream(p) << "abcdefgh"; }, kResultOk, nullptr},
        {"a shorter file", [](const std::string& p) { std::ofstream(p) << "a 1\n"; }, kResultFailed,
         "refusing to overwrite "},
        {"none", [](const std::string&) {}, kResultFailed, "open "},
        {"a link", [&](const std::string& p) { ASSERT_EQ(::symlink(other.c_str(), p.c_str()), 0); }, kResultFailed,
         "open "},
        {"a second link to another file", [&](const std::string& p) { ASSERT_EQ(::link(other.c_str(), p.c_str()), 0); },
         kResultFailed, "refusing to overwrite "},
        // Opened without waiting for a reader: ENXIO.
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, kResultFailed, "open "},
    };
    const std::string dir = tmp.At("textfile");
    const std::string path = dir + "/v.prom";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(path.c_str());
        (void)::unlink(other.c_str());
        // Longer than the text, so that the second link is refused for its link count and not for
        // its size.
        std::ofstream(other) << "another file, long enough\n";
        // The name must be free by now: link, symlink and mkfifo fail on an existing one, and a
        // stream would write through a link left by an earlier row.
        c.make(path);
        struct stat before {};
        const bool existed = ::lstat(path.c_str(), &before) == 0;
        // Only a regular file is read: opening the FIFO for reading would block for want of a
        // writer. When nothing stands at the name, the zeroed mode is not regular either.
        const std::string old = S_ISREG(before.st_mode) ? Slurp(path) : "";
        RawFd fd(OpenRootOnlyDir(dir));
        ASSERT_GE(fd.Get(), 0);
        LogCapture log;
        EXPECT_EQ(OverwriteFileAt(fd.Get(), dir, "v.prom", "abcdefgh", '\n'), c.result);
        EXPECT_EQ(Slurp(other), "another file, long enough\n");
        if (c.result == kResultOk) {
            EXPECT_EQ(Slurp(path), "abcdefgh");
            EXPECT_TRUE(log.Lines().empty());
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            // The same inode proves that the file was written in place, not exchanged for a new
            // one.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            continue;
        }
        ASSERT_EQ(log.Lines().size(), 1U);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the line is left open.
        EXPECT_EQ(log.Lines()[0].rfind(std::string("[ERROR][") + c.error, 0), 0U) << log.Lines()[0];
        if (existed && S_ISREG(before.st_mode)) {
            EXPECT_EQ(Slurp(path), old);
        }
    }
}

}  // namespace

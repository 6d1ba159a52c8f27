// Resolving paths gives what realpath gives, result and error alike.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ResolvePath.h"
#include "fakes/TempDir.h"

namespace {

TEST(ResolvePath, AgreesWithRealpath)
{
    TempDir tmp;
    const std::string root = tmp.Path();
    // A sysfs-like tree: a device link, a relative link back into another branch,
    // a dangling link, a loop and a file.
    ASSERT_EQ(::mkdir((root + "/devices").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/devices/host0").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/devices/host0/sdb").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/devices/host0/sdb/bcache").c_str(), 0755), 0);
    {
        std::ofstream(root + "/devices/host0/sdb/write_cache") << "write back\n";
    }
    ASSERT_EQ(::mkdir((root + "/devices/virtual").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/devices/virtual/bcache0").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../../host0/sdb/bcache", (root + "/devices/virtual/bcache0/bcache").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/block").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../devices/virtual/bcache0", (root + "/block/bcache0").c_str()), 0);
    ASSERT_EQ(::symlink("../devices/host0/sdb", (root + "/block/sdb").c_str()), 0);
    ASSERT_EQ(::symlink("../devices/host0/sdz", (root + "/block/sdz").c_str()), 0);
    ASSERT_EQ(::symlink("loop2", (root + "/block/loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (root + "/block/loop2").c_str()), 0);
    // Nested directories, reached through a link by a short path, whose full paths
    // are PATH_MAX - 1 and PATH_MAX characters long: the longest a path can be, and
    // one too long to be a path at all.
    std::string deep = root + "/deep";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    while (PATH_MAX - deep.size() - 1 > NAME_MAX) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_EQ(::symlink(deep.c_str(), (root + "/long").c_str()), 0);
    const std::string longest = "/long/" + std::string(PATH_MAX - deep.size() - 2, 'e');
    const std::string tooLong = "/long/" + std::string(PATH_MAX - deep.size() - 1, 'f');
    ASSERT_EQ(::mkdir((root + longest).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + tooLong).c_str(), 0755), 0);

    for (const char* tailText :
         {"/block/bcache0/bcache", "/block/sdb/write_cache", "/block/sdb/../sdb/./write_cache", "/block/sdb/",
          "/block//sdb", "/block/sdz", "/block/sdz/write_cache", "/block/loop1", "/block/sdb/write_cache/x",
          "/block/missing", "", "/devices/virtual/bcache0/bcache/", longest.c_str(), tooLong.c_str()}) {
        const std::string tail = tailText;
        const std::string path = tail.empty() ? "" : root + tail;
        SCOPED_TRACE(path);
        char expected[PATH_MAX] = {};
        char actual[PATH_MAX] = {};
        errno = 0;
        const char* want = ::realpath(path.c_str(), expected);
        const int wantErr = errno;
        errno = 0;
        const char* got = ResolvePath(path.c_str(), actual);
        const int gotErr = errno;
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (want != nullptr) {
            EXPECT_STREQ(actual, expected);
            EXPECT_EQ(got, actual);
        } else {
            EXPECT_EQ(gotErr, wantErr);
        }
    }
    char name[PATH_MAX] = {};
    EXPECT_NE(ResolvePath((root + longest).c_str(), name), nullptr);
    errno = 0;
    EXPECT_EQ(ResolvePath((root + tooLong).c_str(), name), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Relative to the working directory, as realpath takes it.
    char cwd[PATH_MAX] = {};
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(::chdir((root + "/block").c_str()), 0);
    char expected[PATH_MAX] = {};
    char actual[PATH_MAX] = {};
    ASSERT_NE(::realpath("bcache0/bcache", expected), nullptr);
    EXPECT_STREQ(ResolvePath("bcache0/bcache", actual), expected);
    ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace

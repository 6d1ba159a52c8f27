// The forwarding operations keep the system's results and error numbers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "SystemApi.h"
#include "fakes/Emulator.h"
#include "fakes/TempDir.h"

namespace {

TEST(SystemApi, ReadLinkAddsNoTerminator)
{
    TempDir tmp;
    const std::string link = tmp.At("block");
    ASSERT_EQ(::symlink("/dev/bcache0", link.c_str()), 0);
    SystemApi api;
    char buf[32];
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(api.ReadLink(link.c_str(), buf, sizeof(buf)), 12);
    EXPECT_EQ(std::string(buf, 13), "/dev/bcache0#");
    EXPECT_EQ(api.ReadLink(link.c_str(), buf, 4), 4);
}

TEST(SystemApi, FailuresKeepTheSystemsErrorNumber)
{
    SystemApi api;
    errno = 0;
    EXPECT_EQ(api.Open("/nonexistent/x", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    char resolved[4096];
    EXPECT_EQ(api.RealPath("/nonexistent/x", resolved), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(api.OpenDir("/nonexistent"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A request the emulator translates reaches the kernel, which refuses the descriptor.
    errno = 0;
    int pending = 0;
    EXPECT_EQ(api.IoctlPtr(-1, 0x541b, &pending), -1);  // FIONREAD
    EXPECT_EQ(errno, EBADF);
    // The kernel looks at the descriptor before the request; qemu-user refuses a
    // request it has no translation for (the disk's HDIO_SET_WCACHE) with ENOSYS
    // before the kernel is asked, and that is then the number the caller must see.
    errno = 0;
    EXPECT_EQ(api.Ioctl(-1, 0x032b, 0), -1);
    EXPECT_EQ(errno, RunsUnderUserModeEmulator() ? ENOSYS : EBADF);
}

TEST(SystemApi, GetLineDropsTheNewline)
{
    SystemApi api;
    std::istringstream in("first\nsecond");
    std::string line;
    EXPECT_TRUE(api.GetLine(in, line));
    EXPECT_EQ(line, "first");
    EXPECT_TRUE(api.GetLine(in, line));
    EXPECT_EQ(line, "second");
    EXPECT_FALSE(api.GetLine(in, line));
}

struct Counted : SystemApi {
    explicit Counted(int& destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++destroyed_; }
    int& destroyed_;
};

TEST(SystemApi, DeletingThroughTheBaseRunsTheDerivedDestructor)
{
    int destroyed = 0;
    SystemApi* api = new Counted(destroyed);
    delete api;
    EXPECT_EQ(destroyed, 1);
}

}  // namespace

// A stop at any moment: SIGTERM before the daemon's first log line is a stop as
// any other, SIGTERM during a pass ends the daemon at the next device
// turn with no pause after it, SIGTERM during a pvs that does not answer ends the
// command and the daemon, and the service manager hears of readiness once, after
// the first complete pass.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"
#include "ProcessProbe.h"

namespace {

constexpr const char* kFsid0 = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";
constexpr size_t kDevices = 4;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

class PromptStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        host.SetSwitchFile("g_manageBcache = false\n");
    }
    // The last line the daemon logged, without its prefix.
    std::string LastLine() const
    {
        const std::vector<std::string> lines = host.LogLines();
        return lines.empty() ? "" : LineBody(lines.back());
    }
    FakeHost host;
};

TEST_F(PromptStop, SigtermDuringAPassEndsItAtTheNextDeviceTurnWithNoPause)
{
    for (size_t i = 0; i < kDevices; ++i) {
        const std::string disk = std::string("sd") + static_cast<char>('b' + i);
        host.AddBcache("bcache" + std::to_string(i), disk);
        host.AddDisk(disk);
    }
    // Every device turn reads the switch file: a slow read makes a slow pass.
    host.AddFault("delay open =/etc/dorvane.conf 1000");
    RunOptions options;
    DaemonRun run = host.Start(options);
    ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]", 1));
    // Bounded by the pass itself: the daemon must end before the pass could reach
    // its last device, let alone a pause and the pass after it.
    EXPECT_EQ(run.Stop(std::chrono::milliseconds(1000 * (kDevices - 2))), 0);
    EXPECT_LT(host.CountLog("[vaskor cache disable]"), kDevices);
    EXPECT_EQ(LastLine(), "[INFO][vaskor cache stop]");
    // The fault table notes every pause the daemon begins: none, only its start.
    EXPECT_EQ(Lines(ReadFile(host.StatePath("fds"))).size(), 1U);
}

TEST_F(PromptStop, SigtermBeforeTheFirstLogLineIsAStopToo)
{
    // The log opens slowly: the daemon sleeps there, before its first line.
    host.AddFault("delay open =/var/log/vaskor_cache/vaskor_cache.log 3000");
    DaemonRun run = host.Start();
    const pid_t daemon = FindDescendant(run.LauncherPid(), "vaskor_cache");
    ASSERT_GT(daemon, 0);
    for (int i = 0; i < 400 && !InPause(daemon); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(InPause(daemon)) << "the daemon never waited for its log";
    // A stop, not a death by the signal, and no pass after it.
    EXPECT_EQ(run.Stop(std::chrono::seconds(10)), 0);
    EXPECT_EQ(host.CountLog("[INFO][vaskor cache start]"), 1U);
    EXPECT_EQ(host.CountLog("[vaskor cache disable]"), 0U);
    EXPECT_EQ(LastLine(), "[INFO][vaskor cache stop]");
}

TEST_F(PromptStop, SigtermDuringAPvsThatDoesNotAnswerEndsItPromptly)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-6f1d/osd-block-2a1c", "/dev/nvme0n1p1");
    const std::string lock = host.StatePath("pvs.lock");
    const std::string hung = host.StatePath("pvs.hung");
    std::ofstream(lock) << "";
    host.AddTool("pvs",
                 "#!/bin/sh\n"
                 "exec 9<" +
                     lock +
                     "\n"
                     "flock 9\n"
                     ": > " +
                     hung +
                     "\n"
                     "sleep 100000 & exec sleep 100000\n");
    DaemonRun run = host.Start();
    for (int i = 0; i < 200 && ::access(hung.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(::access(hung.c_str(), F_OK), 0) << "pvs never ran";
    // Well inside the 30 s the command would otherwise be given.
    EXPECT_EQ(run.Stop(std::chrono::seconds(15)), 0);
    EXPECT_EQ(host.CountLog("[WARNING][command \"pvs --segments --noheadings --separator '|' -o "
                            "pv_name,vg_name,lv_name,lv_tags\" ended: the daemon is stopping]"),
              1U);
    EXPECT_EQ(host.CountLog("within 30 s"), 0U);
    // The rebuild asked LVM nothing more, and no device turn followed the stop.
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
    EXPECT_EQ(host.CountLog("[vaskor cache disable]"), 0U);
    EXPECT_EQ(LastLine(), "[INFO][vaskor cache stop]");
    // The command and what it started are gone.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    (void)::close(fd);
}

TEST_F(PromptStop, ReadyIsNotifiedOnceAfterTheFirstCompletePass)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    const std::string path = host.StatePath("notify");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    RunOptions options;
    options.env.push_back("NOTIFY_SOCKET=" + path);
    host.AddFault("pause-ms 200");
    DaemonRun run = host.Start(options);
    struct pollfd ready {};
    ready.fd = fd;
    ready.events = POLLIN;
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    char buffer[64] = {};
    ASSERT_EQ(::recv(fd, buffer, sizeof(buffer) - 1, 0), 7);
    EXPECT_STREQ(buffer, "READY=1");
    // By then the first pass had done its work.
    EXPECT_EQ(host.CountLog("[INFO][sync device sdb return 0]"), 1U);
    ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]", 4));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT), -1);
    (void)::close(fd);
}

}  // namespace

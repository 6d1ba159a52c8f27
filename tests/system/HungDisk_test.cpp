// A disk that does not answer: one already protected (the kernel reports it
// write-through) must hold back neither the switch-off of another disk nor the
// readiness, is asked again only after a back-off, and a stop while a command to a
// disk hangs sends that disk nothing more.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFsid0 = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";
constexpr const char* kFsid1 = "e41b0c77-59a2-4f3d-8c1e-6b9d2a0f7e35";
// Every command to sdd takes a minute more than it should, then fails.
constexpr const char* kHungRow = "delay ioctl *sdd 60000";
constexpr const char* kFailedRow = "ioctl *sdd 5 0 -";
constexpr const char* kTimedOutWarning = "[WARNING][caching page of sdd not read within";

// The service manager's side of the readiness protocol: a datagram socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (fd_ >= 0 && path.size() < sizeof(address.sun_path)) {
            std::memcpy(address.sun_path, path.c_str(), path.size());
            bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool Bound() const { return bound_; }
    // True when "READY=1" came within the time.
    bool WaitForReady(std::chrono::milliseconds timeout) const
    {
        struct pollfd ready {};
        ready.fd = fd_;
        ready.events = POLLIN;
        char buffer[64] = {};
        return ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1 &&
               ::recv(fd_, buffer, sizeof(buffer) - 1, 0) == 7 && std::strcmp(buffer, "READY=1") == 0;
    }

private:
    int fd_;
    bool bound_ = false;
};

long MsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class HungDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        host.SetSwitchFile("g_manageBcache = false\n");
    }
    FakeHost host;
};

TEST_F(HungDisk, AProtectedDiskThatDoesNotAnswerDelaysNeitherTheSwitchOffNorReadiness)
{
    // sdd is already protected; sdb still has its cache on. The directory order
    // puts either first: neither may wait for sdd.
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb", "scsi", true);
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    host.AddBcache("bcache1", "sdd");
    host.AddDisk("sdd", "scsi", false);
    host.AddOsd("ceph-1", "bluestore", kFsid1, "/dev/bcache1", "/dev/nvme0n1p2");
    host.AddFault("pause-ms 200");
    host.AddFault(kHungRow);
    host.AddFault(kFailedRow);
    const std::string path = host.StatePath("notify");
    NotifySocket notify(path);
    ASSERT_TRUE(notify.Bound());
    RunOptions options;
    options.env.push_back("NOTIFY_SOCKET=" + path);
    const Clock::time_point start = Clock::now();
    DaemonRun run = host.Start(options);
    // Well inside a single command's minute, let alone the start's time-out.
    ASSERT_TRUE(notify.WaitForReady(std::chrono::seconds(20)));
    const long readyMs = MsSince(start);
    EXPECT_EQ(host.CountLog("[INFO][sync device sdb return 0]"), 1U);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    std::cout << "READY after " << readyMs << " ms, sdb switched off before it" << std::endl;
    // sdd is asked once, gives up within seconds, and then waits for its back-off:
    // the passes go on at their pace, with no second warning.
    ASSERT_TRUE(run.WaitForLog(kTimedOutWarning, 1, std::chrono::seconds(30)));
    const size_t turns = host.CountLog("[vaskor cache disable]");
    ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]", turns + 2 * 10, std::chrono::seconds(30)));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.CountLog(kTimedOutWarning), 1U);
    EXPECT_EQ(host.CountLog("change config of sdd"), 0U);
    EXPECT_EQ(host.DiskWce("sdd"), "");
}

TEST_F(HungDisk, AStopWhileACommandHangsSendsTheDiskNothingMore)
{
    // Switching sdd off takes several commands; the first hangs.
    host.AddBcache("bcache0", "sdd");
    host.AddDisk("sdd", "scsi", true);
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    host.AddFault(kHungRow);
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[INFO][vaskor cache start]"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Clock::time_point stop = Clock::now();
    // The signal ends the wait for the hung command; the next one would take its
    // whole minute again.
    EXPECT_EQ(run.Stop(std::chrono::seconds(20)), 0);
    std::cout << "stopped " << MsSince(stop) << " ms after SIGTERM" << std::endl;
    EXPECT_LE(host.DiskCommands("sdd").size(), 1U);
    const std::vector<std::string> lines = host.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(LineBody(lines.back()), "[INFO][vaskor cache stop]");
}

}  // namespace

// What disks that do not answer cost the others, on fabricated hosts whose disk
// commands are given up at their own time-out as the kernel gives them up:
// - a healthy write-back disk beside one or two write-back disks that answer MODE
//   SENSE but never MODE SELECT (10) or (6): the time from the daemon's start to
//   READY=1 and to the healthy disk switched off;
// - a disk the kernel reports write-through whose own cache is on and whose first
//   look times out: the time from the start to that disk switched off.
// A disk counts as switched off when the disk model holds its write cache off,
// which the host is polled for every 10 ms.
//
//   vaskor_hung_disk_timing [OTHER_PROGRAM]   (an older build, timed the same way)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FakeHost.h"
#include "NotifySocket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kWaitLimit = std::chrono::seconds(700);

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

std::string Fsid(int index)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-1f0b-4d8e-9a61-0c2d5e8f4b10",
                  0x7c3e9a52U + static_cast<unsigned int>(index));
    return text;
}

void AddOsdDisk(FakeHost& host, int index, const std::string& disk, bool wce)
{
    const std::string bcache = "bcache" + std::to_string(index);
    host.AddBcache(bcache, disk);
    host.AddDisk(disk, "scsi", wce);
    host.AddOsd("ceph-" + std::to_string(index), "bluestore", Fsid(index), "/dev/" + bcache,
                "/dev/nvme0n1p" + std::to_string(index + 1));
}

void UseProgram(const FakeHost& host, const char* program)
{
    if (program != nullptr) {
        std::filesystem::copy_file(program, host.Root() + "/exec/vaskor_cache",
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

// Runs the host's daemon until the disk is off and READY=1 came (or the limit),
// and prints the two times.
void Time(const FakeHost& host, const char* program, const std::string& label, const std::string& disk)
{
    UseProgram(host, program);
    const std::string path = host.StatePath("notify");
    NotifySocket notify(path);
    RunOptions options;
    options.env.push_back("NOTIFY_SOCKET=" + path);
    const Clock::time_point start = Clock::now();
    DaemonRun run = host.Start(options);
    double ready = -1;
    double off = -1;
    while ((ready < 0 || off < 0) && Clock::now() - start < kWaitLimit) {
        if (ready < 0 && notify.WaitForReady(std::chrono::milliseconds(0))) {
            ready = Seconds(start, Clock::now());
        }
        if (off < 0 && host.DiskWce(disk) == "0") {
            off = Seconds(start, Clock::now());
        }
        std::this_thread::sleep_for(kPoll);
    }
    (void)run.Stop(std::chrono::seconds(120));
    std::printf("| %s | %.1f s | %.1f s |\n", label.c_str(), ready, off);
    std::fflush(stdout);
}

void HungDrives(const char* program, int hung)
{
    FakeHost host;
    host.SetSwitchFile("g_manageBcache = false\n");
    // The host lists /dev newest first: the hung drives, made after the healthy
    // disk, come before it.
    const char* disks[] = {"sdb", "sdd", "sde"};
    for (int i = 0; i <= hung; ++i) {
        AddOsdDisk(host, i, disks[i], true);
        if (i > 0) {
            host.AddFault(std::string("delay sg-55 *") + disks[i] + " 120000");
            host.AddFault(std::string("delay sg-15 *") + disks[i] + " 120000");
        }
    }
    Time(host, program, std::to_string(hung) + " hung drive" + (hung > 1 ? "s" : "") + ": READY, sdb off", "sdb");
}

void FirstLookTimedOut(const char* program)
{
    FakeHost host;
    host.SetSwitchFile("g_manageBcache = false\n");
    AddOsdDisk(host, 0, "sdd", true);
    host.SetReportedWriteCache("sdd", "write through");
    // The first MODE SENSE(10) is not answered; every later command is.
    host.AddFault("delay sg-5a *sdd 120000 1");
    Time(host, program, "first look timed out: READY, sdd off", "sdd");
}

}  // namespace

int main(int argc, char** argv)
{
    const char* program = argc > 1 ? argv[1] : nullptr;
    std::printf("| host | to READY=1 | to the disk switched off |\n|---|---:|---:|\n");
    HungDrives(program, 1);
    HungDrives(program, 2);
    FirstLookTimedOut(program);
    return 0;
}

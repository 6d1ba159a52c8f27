// What changes that concern no OSD cost the daemon: on a fabricated host with N
// bcache devices (each with a write-through disk and one BlueStore OSD, its
// database elsewhere) the daemon runs for a spell idle, then for a spell of each
// kind of churn, one change every 40 ms: a file written in /var/lib/ceph/tmp (what
// other Ceph daemons and tools do), a file of the ceph user's own written and
// removed in an OSD directory, a tmpfs mounted and unmounted outside the OSD
// roots, and a node made and removed in /dev that is no bcache device. For each it
// prints the passes made, the rebuilds and LVM listings a minute, the daemon's CPU
// share and how fast its log grows.
//
//   vaskor_churn_cost N [SECONDS]        (default: 36 devices, 20 s a spell)
//
// With "planted", a host with one disk to protect and N directories the ceph user
// planted in /var/lib/ceph/osd, each with its fsid a link: the warnings the daemon
// logs in SECONDS, and how much log.
//
//   vaskor_churn_cost planted N [SECONDS]  (default: 5000 directories, 30 s)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "FakeHost.h"
#include "ProcessProbe.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kChurnEvery(40);
const std::string kTurn = "[vaskor cache disable]";

std::string DiskName(int index)
{
    std::string suffix;
    for (int n = index + 1; n >= 0; n = n / 26 - 1) {
        suffix.insert(suffix.begin(), static_cast<char>('a' + n % 26));
    }
    return "sd" + suffix;
}

std::string Fsid(int index)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-1f0b-4d8e-9a61-0c2d5e8f%04x", 0x7c3e0000 + index, index & 0xffff);
    return text;
}

long FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// One change of a kind, made from inside the daemon's mount namespace.
using Churn = std::function<bool(int round)>;

// Makes a change every 40 ms for the spell in a child that entered the daemon's
// mount namespace (mounts made there are the daemon's alone).
bool ChurnFor(pid_t daemon, std::chrono::seconds spell, const Churn& churn)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int ns = ::open(("/proc/" + std::to_string(daemon) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) {
            std::perror("churn_cost: setns");
            std::_Exit(1);
        }
        const Clock::time_point end = Clock::now() + spell;
        for (int round = 0; Clock::now() < end; ++round) {
            if (!churn(round)) {
                std::perror("churn_cost: churn");
                std::_Exit(1);
            }
            std::this_thread::sleep_for(kChurnEvery);
        }
        std::_Exit(0);
    }
    int status = 1;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t CountLines(const std::string& path)
{
    std::ifstream in(path);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

int Planted(int count, std::chrono::seconds spell)
{
    FakeHost host;
    host.SetSwitchFile("g_manageBcache = false\n");
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddOsd("ceph-0", "bluestore", Fsid(0), "/dev/bcache0", "/dev/nvme0n1p1");
    for (int i = 0; i < count; ++i) {
        const std::string dir = "planted-" + std::to_string(i);
        host.AddOsd(dir, "bluestore", "", "", "");
        const std::string fsid = host.Root() + "/osd/" + dir + "/fsid";
        (void)::unlink(fsid.c_str());
        if (::symlink("/etc/hostname", fsid.c_str()) != 0) {
            std::perror("churn_cost: symlink");
            return 1;
        }
    }
    RunOptions options;
    options.standIn = false;
    options.faults = false;
    DaemonRun run = host.Start(options);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(spell);
    const size_t warnings = host.CountLog("[WARNING]");
    const long logBytes = FileSize(host.LogPath());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("planted: %d directories whose fsid is a link, %.0f s from the start\n\n", count, seconds);
    std::printf("| warnings | log |\n|---:|---:|\n| %zu | %ld B |\n", warnings, logBytes);
    return run.Stop() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "planted") {
        return Planted(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5000,
                       std::chrono::seconds(argc > 3 ? std::max(1, std::atoi(argv[3])) : 30));
    }
    const int devices = argc > 1 ? std::max(1, std::atoi(argv[1])) : 36;
    const std::chrono::seconds spell(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);

    FakeHost host;
    host.AddDisk("nvme0n1", "scsi", false);
    for (int i = 0; i < devices; ++i) {
        const std::string bcache = "bcache" + std::to_string(i);
        host.AddBcache(bcache, DiskName(i));
        host.AddDisk(DiskName(i), "scsi", false);
        host.AddOsd("ceph-" + std::to_string(i), "bluestore", Fsid(i), "/dev/" + bcache,
                    "/dev/" + host.AddPartition("nvme0n1", i + 1));
        host.AgeOsd("ceph-" + std::to_string(i));
    }
    // What a host running other Ceph daemons has beside the OSDs.
    host.AddCephDir("tmp", "", "");
    host.AddCephDir("crash", "", "");
    host.SetSwitchFile("g_manageBcache = false\n");
    const std::string pvsRuns = host.StatePath("pvs-runs");
    host.AddTool("pvs",
                 "#!/bin/sh\necho run >> " + pvsRuns + "\necho \"  PV           VG        Fmt  Attr PSize   PFree\"\n");
    const std::string elsewhere = host.Root() + "/churn-mount";
    (void)::mkdir(elsewhere.c_str(), 0755);

    RunOptions options;
    options.standIn = false;
    options.faults = false;
    DaemonRun run = host.Start(options);
    const pid_t pid = FindDescendant(run.LauncherPid(), "vaskor_cache");
    PassWatch watch(pid);
    if (pid < 0 || !watch.Settle() || !watch.WaitPasses(1)) {
        std::fprintf(stderr, "the daemon did not start its passes\n");
        return 1;
    }

    struct Spell {
        const char* name;
        Churn churn;
    };
    const Spell spells[] = {
        {"idle", nullptr},
        {"file churn in /var/lib/ceph/tmp",
         [](int round) {
             std::ofstream("/var/lib/ceph/tmp/churn." + std::to_string(round % 4)) << round << "\n";
             return true;
         }},
        {"file churn in an OSD directory",
         [](int round) {
             const std::string file = "/var/lib/ceph/osd/ceph-0/churn";
             if (round % 2 == 0) {
                 std::ofstream(file) << round << "\n";
                 return true;
             }
             return ::unlink(file.c_str()) == 0;
         }},
        {"mount churn outside the OSD roots",
         [&elsewhere](int) {
             return ::mount("tmpfs", elsewhere.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0 &&
                    ::umount2(elsewhere.c_str(), 0) == 0;
         }},
        {"unrelated /dev churn",
         [](int round) {
             const std::string node = "/dev/loop-churn" + std::to_string(round % 4);
             std::ofstream(node) << "";
             return ::unlink(node.c_str()) == 0;
         }},
    };
    std::printf("churn cost: %d bcache devices, %lld s a spell, one change every %lld ms\n\n", devices,
                static_cast<long long>(spell.count()), static_cast<long long>(kChurnEvery.count()));
    std::printf(
        "| spell | passes | rebuilds a minute | LVM listings a minute | CPU | log growth |\n"
        "|---|---|---|---|---|---|\n");
    for (const Spell& s : spells) {
        const size_t turns = host.CountLog(kTurn);
        const size_t rebuilds = host.CountLog("UpdateOsdInfoList");
        const size_t listings = CountLines(pvsRuns);
        const long logBytes = FileSize(host.LogPath());
        const uint64_t cpu = CpuNanoseconds(pid);
        const Clock::time_point start = Clock::now();
        if (s.churn) {
            if (!ChurnFor(pid, spell, s.churn)) {
                std::fprintf(stderr, "the churn failed: %s\n", s.name);
                return 1;
            }
        } else {
            std::this_thread::sleep_for(spell);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double passes = static_cast<double>(host.CountLog(kTurn) - turns) / devices;
        const double cpuShare = static_cast<double>(CpuNanoseconds(pid) - cpu) / 1e9 / seconds * 100.0;
        const double growth = static_cast<double>(FileSize(host.LogPath()) - logBytes) / seconds;
        const double perMinute = 60.0 / seconds;
        std::printf("| %s | %.0f | %.0f | %.0f | %.2f%% | %.0f B/s |\n", s.name, passes,
                    static_cast<double>(host.CountLog("UpdateOsdInfoList") - rebuilds) * perMinute,
                    static_cast<double>(CountLines(pvsRuns) - listings) * perMinute, cpuShare, growth);
        std::fflush(stdout);
    }
    return run.Stop() == 0 ? 0 : 1;
}

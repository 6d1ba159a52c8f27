// How long a disk stays unprotected, on a fabricated host with N bcache devices,
// each with a write-back disk and one BlueStore OSD on LVM whose database lies on a
// solid-state partition, every pvs run also starting the machine's LVM tool:
// - from the daemon's start to the last disk switched off;
// - from an OSD's activation while the daemon runs (a tmpfs mounted over its empty
//   directory, then its files and links, as ceph-volume does it after a boot) to
//   its disk switched off, at three phases of the pause between passes.
// A disk counts as switched off when the disk model holds its write cache off,
// which the host is polled for every millisecond.
//
//   vaskor_time_to_protect N [REPETITIONS]
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FakeHost.h"
#include "ProcessProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(1);
constexpr auto kWaitLimit = std::chrono::seconds(300);
constexpr const char* kPassLine = "vaskor cache disable";  // one per device and pass, the switch file saying false
constexpr const char* kRebuildLine = "UpdateOsdInfoList";  // the end of a rebuild, complete or not
constexpr const char* kRebuildDoneLine = "UpdateOsdInfoList succeed";

double Ms(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// sdb, sdc, ..., sdz, sdaa, ...: the kernel's naming, sda being the system disk.
std::string DiskName(int index)
{
    std::string suffix;
    for (int n = index + 1; n >= 0; n = n / 26 - 1) {
        suffix.insert(suffix.begin(), static_cast<char>('a' + n % 26));
    }
    return "sd" + suffix;
}

std::string Uuid(unsigned int prefix, int index)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-1f0b-4d8e-9a61-0c2d5e8f%04x", prefix + static_cast<unsigned int>(index),
                  index & 0xffff);
    return text;
}

struct OsdLayout {
    std::string dir;
    std::string fsid;
    std::string block;
    std::string db;
};

// As ceph-volume lvm names them: one volume group per data device, the logical
// volume named after the OSD's fsid.
OsdLayout LayoutOf(int index)
{
    OsdLayout osd;
    osd.dir = "ceph-" + std::to_string(index);
    osd.fsid = Uuid(0x7c3e0000, index);
    osd.block = "/dev/ceph-" + Uuid(0x4a910000, index) + "/osd-block-" + osd.fsid;
    osd.db = "/dev/nvme0n1p" + std::to_string(index + 1);
    return osd;
}

long Lines(const std::string& path)
{
    std::ifstream in(path);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

// Before the disk's first command the model has written nothing.
bool DiskOff(const FakeHost& host, const std::string& disk)
{
    struct stat st {};
    return ::stat(host.StatePath(disk + ".wce").c_str(), &st) == 0 && host.DiskWce(disk) == "0";
}

void BuildHost(FakeHost& host, int devices, const std::string& realPvs)
{
    const char* kinds[] = {"scsi", "sata", "sas"};
    for (int i = 0; i < devices; ++i) {
        const std::string bcache = "bcache" + std::to_string(i);
        const OsdLayout osd = LayoutOf(i);
        host.AddBcache(bcache, DiskName(i));
        host.AddDisk(DiskName(i), kinds[i % 3], true);
        host.AddPhysicalVolume(bcache, osd.block.substr(5, osd.block.find('/', 5) - 5));
        host.AddOsd(osd.dir, "bluestore", osd.fsid, osd.block, osd.db);
        host.AgeOsd(osd.dir);
    }
    // Each device and pass logs the switch file's answer: the passes can be told from the log.
    host.SetSwitchFile("g_manageBcache = false\n");
    // The stand-in answers as LVM would for these volumes; every run also starts the
    // real tool with the same arguments, for its cost, and is counted.
    const std::string path = host.Root() + "/bin/pvs";
    std::string script = ReadFile(path);
    script.insert(script.find('\n') + 1,
                  "echo >> '" + host.StatePath("pvs-runs") + "'\n" + realPvs + " \"$@\" >/dev/null 2>&1\n");
    host.AddTool("pvs", script);
}

// Follows the daemon's log as it grows and notes the end of each pass: the line of
// its last device.
class PassLog {
public:
    struct Pass {
        Clock::time_point end;
        bool rebuilt;
    };

    PassLog(std::string path, int devices) : path_(std::move(path)), devices_(devices) {}

    void Poll()
    {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) {
            return;
        }
        // Rotated: the new file is read from its start.
        if (st.st_ino != inode_ || st.st_size < offset_) {
            inode_ = st.st_ino;
            offset_ = 0;
            partial_.clear();
        }
        if (st.st_size == offset_) {
            return;
        }
        std::ifstream in(path_, std::ios::binary);
        in.seekg(offset_);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += static_cast<off_t>(chunk.size());
        partial_ += chunk;
        const Clock::time_point now = Clock::now();
        for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            Line(partial_.substr(0, end), now);
            partial_.erase(0, end + 1);
        }
    }

    const std::vector<Pass>& Passes() const { return passes_; }
    long Rebuilds() const { return rebuilds_; }

private:
    void Line(const std::string& line, Clock::time_point now)
    {
        if (line.find(kRebuildLine) != std::string::npos) {
            ++rebuilds_;
            rebuilt_ = rebuilt_ || line.find(kRebuildDoneLine) != std::string::npos;
        }
        if (line.find(kPassLine) != std::string::npos && ++turns_ == devices_) {
            passes_.push_back({now, rebuilt_});
            turns_ = 0;
            rebuilt_ = false;
        }
    }

    std::string path_;
    int devices_;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    std::string partial_;
    int turns_ = 0;
    bool rebuilt_ = false;
    long rebuilds_ = 0;
    std::vector<Pass> passes_;
};

// Polls the log every millisecond until done() holds; false when the limit passed.
bool WaitUntil(PassLog& log, const std::function<bool()>& done)
{
    const Clock::time_point deadline = Clock::now() + kWaitLimit;
    for (;;) {
        log.Poll();
        if (done()) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// Runs step in a child that has entered the daemon's mount namespace, where the
// OSD directories are seen as the daemon sees them. The child reports the time at
// which step ended.
bool InDaemonNamespace(pid_t daemon, const std::function<bool()>& step, Clock::time_point& ended)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        (void)::close(fds[0]);
        const int ns = ::open(("/proc/" + std::to_string(daemon) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0 || !step()) {
            std::perror("time_to_protect: in the daemon's namespace");
            std::_Exit(1);
        }
        const int64_t at = Clock::now().time_since_epoch().count();
        std::_Exit(::write(fds[1], &at, sizeof(at)) == static_cast<ssize_t>(sizeof(at)) ? 0 : 1);
    }
    (void)::close(fds[1]);
    int64_t at = 0;
    const bool got = child > 0 && ::read(fds[0], &at, sizeof(at)) == static_cast<ssize_t>(sizeof(at));
    (void)::close(fds[0]);
    int status = 1;
    if (child > 0) {
        (void)::waitpid(child, &status, 0);
    }
    ended = Clock::time_point(Clock::duration(at));
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// ceph-volume lvm activate after a boot: a tmpfs over the empty directory, the
// files prime-osd-dir writes, then the block and block.db links.
bool Activate(const OsdLayout& osd, int id)
{
    const std::string dir = std::string("/var/lib/ceph/osd/") + osd.dir;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return false;
    }
    const std::string files[][2] = {{"whoami", std::to_string(id) + "\n"},
                                    {"keyring", "[osd." + std::to_string(id) + "]\n\tkey = AQBx\n"},
                                    {"ceph_fsid", Uuid(0x11110000, 0) + "\n"},
                                    {"fsid", osd.fsid + "\n"},
                                    {"type", "bluestore\n"},
                                    {"ready", "ready\n"}};
    for (const auto& file : files) {
        if (!WriteText(dir + "/" + file[0], file[1])) {
            return false;
        }
    }
    return ::symlink(osd.block.c_str(), (dir + "/block").c_str()) == 0 &&
           ::symlink(osd.db.c_str(), (dir + "/block.db").c_str()) == 0;
}

// The OSD stopped and its tmpfs unmounted: the empty directory is left.
bool Deactivate(const OsdLayout& osd)
{
    const std::string dir = std::string("/var/lib/ceph/osd/") + osd.dir;
    for (int tries = 0; tries < 1000; ++tries) {
        if (::umount2(dir.c_str(), 0) == 0) {
            return true;
        }
        if (errno != EBUSY) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return false;
}

struct Stats {
    std::vector<double> ms;
    double Median() const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    std::string Cell() const
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%.2f s / %.2f s", Median() / 1000, Max() / 1000);
        return text;
    }
};

struct Phase {
    const char* name;
    std::chrono::milliseconds afterPass;
    Stats protect;
    Stats offset;  // where the activation fell, from the end of the pass before it
    long pvsRuns = 0;
    long rebuilds = 0;
};

int Fail(const char* what)
{
    std::fprintf(stderr, "time_to_protect: %s\n", what);
    return 1;
}

// Waits until every disk is switched off; started is the moment before the daemon's start.
bool MeasureStart(const FakeHost& host, PassLog& log, int devices, Clock::time_point started, double& ms)
{
    std::vector<std::string> pending;
    pending.reserve(static_cast<size_t>(devices));
    for (int i = 0; i < devices; ++i) {
        pending.push_back(DiskName(i));
    }
    Clock::time_point last = started;
    const bool allOff = WaitUntil(log, [&]() {
        const auto off = std::remove_if(pending.begin(), pending.end(),
                                        [&](const std::string& disk) { return DiskOff(host, disk); });
        if (off != pending.end()) {
            last = Clock::now();
            pending.erase(off, pending.end());
        }
        return pending.empty();
    });
    ms = Ms(started, last);
    return allOff;
}

// Waits for a pass after the first seen ones that rebuilt (or did not).
bool WaitPassAfter(PassLog& log, size_t seen, bool rebuilt)
{
    return WaitUntil(log, [&]() {
        const auto& passes = log.Passes();
        return std::any_of(passes.begin() + static_cast<long>(std::min(seen, passes.size())), passes.end(),
                           [&](const PassLog::Pass& pass) { return pass.rebuilt == rebuilt; });
    });
}

// The daemon's last OSD deactivated and activated again at each phase of the pause.
// The steps of one activation at each phase, in the order a reader follows them.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int MeasureActivations(FakeHost& host, const DaemonRun& run, PassLog& log, int devices, int repetitions,
                       std::vector<Phase>& phases)
{
    const pid_t daemon = FindDescendant(run.LauncherPid(), "vaskor_cache");
    if (daemon < 0) {
        return Fail("the daemon's process was not found");
    }
    const int target = devices - 1;
    const OsdLayout osd = LayoutOf(target);
    const std::string disk = DiskName(target);
    const std::string pvsRuns = host.StatePath("pvs-runs");
    // The pass that switched the last disk off ends first; then the directory is
    // left empty, as after a boot.
    size_t seen = log.Passes().size();
    if (!WaitUntil(log, [&]() { return log.Passes().size() > seen; })) {
        return Fail("the first pass did not end");
    }
    seen = log.Passes().size();
    for (const char* entry : {"type", "fsid", "block", "block.db"}) {
        (void)::unlink((host.Root() + "/osd/" + osd.dir + "/" + entry).c_str());
    }
    for (int rep = 0; rep < repetitions; ++rep) {
        for (Phase& phase : phases) {
            // The daemon has dropped the OSD; then its disk comes back with its cache on.
            if (!WaitPassAfter(log, seen, true)) {
                return Fail("the deactivation was not seen");
            }
            (void)::unlink(host.StatePath(disk + ".wce").c_str());
            if (!WriteText(host.StatePath(disk + ".forget"), "")) {
                return Fail("the disk could not be reset");
            }
            host.SetReportedWriteCache(disk, "write back\n");
            // A steady pass after the reset sets the phase.
            seen = log.Passes().size();
            if (!WaitUntil(log, [&]() { return log.Passes().size() > seen && !log.Passes().back().rebuilt; })) {
                return Fail("no steady pass came");
            }
            const Clock::time_point passEnd = log.Passes().back().end;
            if (!WaitUntil(log, [&]() { return Clock::now() >= passEnd + phase.afterPass; })) {
                return Fail("the phase was not reached");
            }
            const long pvsBefore = Lines(pvsRuns);
            const long rebuildsBefore = log.Rebuilds();
            Clock::time_point linked;
            if (!InDaemonNamespace(
                    daemon, [&]() { return Activate(osd, target); }, linked)) {
                return Fail("the activation failed");
            }
            Clock::time_point off;
            if (!WaitUntil(log, [&]() {
                    const bool done = DiskOff(host, disk);
                    off = Clock::now();
                    return done;
                })) {
                return Fail("the activated OSD's disk was not switched off");
            }
            phase.protect.ms.push_back(Ms(linked, off));
            phase.offset.ms.push_back(Ms(passEnd, linked));
            phase.pvsRuns += Lines(pvsRuns) - pvsBefore;
            phase.rebuilds += log.Rebuilds() - rebuildsBefore;
            std::printf("activation %s (%.0f ms after a pass): disk switched off after %.1f ms\n", phase.name,
                        phase.offset.ms.back(), phase.protect.ms.back());
            std::fflush(stdout);
            // The pass that switched it off ends before the OSD goes again.
            seen = log.Passes().size();
            if (!WaitUntil(log, [&]() { return log.Passes().size() > seen; })) {
                return Fail("the pass of the switch-off did not end");
            }
            seen = log.Passes().size();
            Clock::time_point unmounted;
            if (!InDaemonNamespace(
                    daemon, [&]() { return Deactivate(osd); }, unmounted)) {
                return Fail("the deactivation failed");
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s N [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const int devices = std::max(1, std::atoi(argv[1]));
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::string realPvs;
    for (const char* path : {"/usr/sbin/pvs", "/sbin/pvs"}) {
        if (realPvs.empty() && ::access(path, X_OK) == 0) {
            realPvs = path;
        }
    }
    if (realPvs.empty()) {
        return Fail("the LVM tool (pvs) is not installed");
    }
    std::printf(
        "time to protect: %d bcache device(s), each with a write-back disk and one BlueStore OSD on LVM, "
        "its DB elsewhere; every pvs run also starts %s; %d repetition(s)\n",
        devices, realPvs.c_str(), repetitions);
    std::fflush(stdout);

    Stats start;
    long startPvs = 0;
    long startRebuilds = 0;
    std::vector<Phase> phases = {{"right after a pass", std::chrono::milliseconds(50), {}, {}},
                                 {"mid-pause", std::chrono::milliseconds(2500), {}, {}},
                                 {"just before the next pass", std::chrono::milliseconds(4900), {}, {}}};
    for (int rep = 0; rep < repetitions; ++rep) {
        // A fresh host each time, every disk's cache on.
        FakeHost host;
        BuildHost(host, devices, realPvs);
        PassLog log(host.LogPath(), devices);
        const Clock::time_point started = Clock::now();
        DaemonRun run = host.Start();
        double ms = 0;
        if (!MeasureStart(host, log, devices, started, ms)) {
            return Fail("not every disk was switched off");
        }
        start.ms.push_back(ms);
        const long pvs = Lines(host.StatePath("pvs-runs"));
        startPvs += pvs;
        startRebuilds += log.Rebuilds();
        std::printf("start %d: last disk switched off after %.1f ms (%ld pvs runs, %ld rebuild(s))\n", rep + 1, ms, pvs,
                    log.Rebuilds());
        std::fflush(stdout);
        // The last run goes on with the activations.
        if (rep == repetitions - 1) {
            const int failed = MeasureActivations(host, run, log, devices, repetitions, phases);
            if (failed != 0) {
                return failed;
            }
        }
        const int status = run.Stop();
        if (status != 0) {
            std::fprintf(stderr, "time_to_protect: the daemon ended with status %d\n", status);
            return 1;
        }
    }

    const double pvsPerRebuild =
        startRebuilds > 0 ? static_cast<double>(startPvs) / static_cast<double>(startRebuilds) : 0;
    std::printf("\nstart to the last disk switched off: median %.1f ms, max %.1f ms; pvs runs per rebuild %.1f\n",
                start.Median(), start.Max(), pvsPerRebuild);
    for (const Phase& phase : phases) {
        std::printf(
            "activation %s (median %.0f ms after the pass) to its disk switched off: median %.1f ms, max "
            "%.1f ms; %ld pvs runs in %ld rebuild(s)\n",
            phase.name, phase.offset.Median(), phase.protect.Median(), phase.protect.Max(), phase.pvsRuns,
            phase.rebuilds);
    }
    // One row of the README's table.
    std::printf("\n| %d | %s | %s | %s | %s | %.0f |\n", devices, start.Cell().c_str(),
                phases[0].protect.Cell().c_str(), phases[1].protect.Cell().c_str(), phases[2].protect.Cell().c_str(),
                pvsPerRebuild);
    return 0;
}

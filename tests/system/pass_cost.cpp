// The cost of the daemon's passes on a fabricated host with N bcache devices, each
// with a write-through backing disk and one BlueStore OSD whose database lies on a
// solid-state partition, every block device with the kernel's records: system
// calls (strace -f -c over whole passes), CPU time, peak memory and descriptors for
// steady passes and for a pass that rebuilds the OSD records. The OSDs are the
// packages' (/var/lib/ceph/osd/ceph-<i>, no Rook root on the host) or Rook's
// (/var/lib/rook/rook-ceph/<cluster fsid>_<osd uuid>, no packaged OSD), or known by
// their LVM tags alone (an empty directory each, as activation inside a container
// leaves it, and a tagged block volume on each bcache device).
//
//   vaskor_pass_cost N on|off [PASSES [packaged|rook|tags]]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeHost.h"
#include "ProcessProbe.h"

namespace {

// sdb, sdc, ..., sdz, sdaa, ...: the kernel's naming, sda being the system disk.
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

// An OSD known by its tags alone: an empty directory, as an activation inside a
// container leaves it, and the line the listing gives its tagged block volume.
std::string AddTaggedOsd(const FakeHost& host, int index, const std::string& bcache, const std::string& db)
{
    const std::string id = std::to_string(index);
    if (::mkdir((host.Root() + "/osd/ceph-" + id).c_str(), 0755) != 0) {
        std::perror("mkdir");
    }
    std::string line = "echo '  /dev/";
    line.append(bcache).append("|ceph-t").append(id).append("|osd-block-").append(id);
    line.append("|ceph.block_device=/dev/ceph-t").append(id).append("/osd-block-").append(id);
    line.append(",ceph.cluster_name=ceph,ceph.db_device=").append(db).append(",ceph.osd_fsid=").append(Fsid(index));
    line.append(",ceph.osd_id=").append(id).append(",ceph.type=block'\n");
    return line;
}

struct Syscalls {
    std::map<std::string, long> calls;
    long total = 0;
};

// The table strace -c writes: "% time  seconds  usecs/call  calls  [errors]  syscall".
Syscalls ParseSummary(const std::string& path)
{
    Syscalls result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word) {
            words.push_back(word);
        }
        if (words.size() < 5 || words[0].find_first_not_of("0123456789.") != std::string::npos ||
            words.back() == "total") {
            continue;
        }
        const long calls = std::atol(words[3].c_str());
        result.calls[words.back()] += calls;
        result.total += calls;
    }
    return result;
}

class Tracer {
public:
    Tracer(pid_t pid, const std::string& out) : out_(out)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string target = std::to_string(pid);
            ::execlp("strace", "strace", "-q", "-f", "-c", "-o", out.c_str(), "-p", target.c_str(), nullptr);
            std::_Exit(127);
        }
        // strace announces nothing when it is attached; give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Syscalls Finish()
    {
        (void)::kill(pid_, SIGINT);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
        return ParseSummary(out_);
    }

private:
    std::string out_;
    pid_t pid_ = -1;
};

long Lines(const std::string& path)
{
    std::ifstream in(path);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

void PrintCalls(const char* title, const Syscalls& counted, int passes, int devices)
{
    // The pause that ends the last traced pass is still under way when the tracer
    // leaves, and the one it attached in resumes as restart_syscall: one pass, one
    // pause (a ppoll on the change watch, or a sleep without one).
    Syscalls perPass = counted;
    const long restart = perPass.calls["restart_syscall"];
    perPass.calls.erase("restart_syscall");
    perPass.calls[perPass.calls.count("ppoll") != 0 ? "ppoll" : "clock_nanosleep"] += 1;
    perPass.total += 1 - restart;
    std::printf("%s\n", title);
    std::printf("  system calls per pass      %8.1f   per device %6.1f\n", static_cast<double>(perPass.total) / passes,
                static_cast<double>(perPass.total) / passes / devices);
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& entry : perPass.calls) {
        sorted.emplace_back(entry.second, entry.first);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& entry : sorted) {
        std::printf("    %-18s %8.1f   per device %6.2f\n", entry.second.c_str(),
                    static_cast<double>(entry.first) / passes, static_cast<double>(entry.first) / passes / devices);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (std::string(argv[2]) != "on" && std::string(argv[2]) != "off")) {
        std::fprintf(stderr, "usage: %s N on|off [PASSES [packaged|rook|tags]]\n", argv[0]);
        return 2;
    }
    const int devices = std::max(1, std::atoi(argv[1]));
    const bool on = std::string(argv[2]) == "on";
    const int passes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const bool rook = argc > 4 && std::string(argv[4]) == "rook";
    const bool tags = argc > 4 && std::string(argv[4]) == "tags";
    std::string volumes;

    FakeHost host;
    // The databases' solid-state disk, its partitions and the bcache devices have
    // the kernel's records, so a rebuild walks every link's stack to its end.
    host.AddDisk("nvme0n1", "scsi", false);
    host.AddBlockRecords("nvme0n1");
    for (int i = 0; i < devices; ++i) {
        const std::string bcache = "bcache" + std::to_string(i);
        host.AddBcache(bcache, DiskName(i));
        host.AddDisk(DiskName(i), "scsi", false);
        host.AddBlockRecords(bcache);
        const std::string db = "/dev/" + host.AddPartition("nvme0n1", i + 1);
        if (tags) {
            volumes += AddTaggedOsd(host, i, bcache, db);
        } else if (rook) {
            host.AddRookOsd("rook-ceph", Fsid(devices + 1) + "_" + Fsid(i), i, Fsid(i), "/dev/" + bcache, db);
        } else {
            host.AddOsd("ceph-" + std::to_string(i), "bluestore", Fsid(i), "/dev/" + bcache, db);
        }
        host.SetStats(bcache, StatsRecord(25, 2000, 4000, 0));
    }
    host.SetSwitchFile(on ? "g_manageBcache = true\n" : "g_manageBcache = false\n");
    const std::string pvsRuns = host.StatePath("pvs-runs");
    // No bcache device is a physical volume here, but for the tagged volumes; every
    // run is counted.
    host.AddTool("pvs", "#!/bin/sh\necho >> '" + pvsRuns +
                            "'\n"
                            "echo \"  PV           VG        Fmt  Attr PSize   PFree\"\n" +
                            volumes);

    RunOptions options;
    // Nothing of the platform is needed with the switch off (every disk is already
    // write-through); with it on, the stand-in answers the bcache control calls and
    // its own file work is counted with the daemon's. The fault table has nothing to
    // make go wrong here, and its bookkeeping would be counted too.
    options.standIn = on;
    options.faults = false;
    DaemonRun run = host.Start(options);
    const pid_t pid = FindDescendant(run.LauncherPid(), "vaskor_cache");
    PassWatch watch(pid);
    if (pid < 0 || !watch.Settle()) {
        std::fprintf(stderr, "the daemon did not start its passes\n");
        return 1;
    }
    std::printf(
        "pass cost: %d bcache device(s), each with a write-through disk and one BlueStore OSD (%s); switch %s\n",
        devices,
        rook   ? "Rook's"
        : tags ? "known by its LVM tags alone"
               : "packaged, no Rook root",
        on ? "on" : "off");

    // CPU time and descriptors of untraced steady passes.
    std::vector<int> fds;
    uint64_t cpu = CpuNanoseconds(pid);
    const uint64_t cpuStart = cpu;
    for (int i = 0; i < passes; ++i) {
        if (!watch.WaitPasses(1)) {
            std::fprintf(stderr, "a steady pass did not end\n");
            return 1;
        }
        fds.push_back(OpenDescriptorCount(pid));
    }
    cpu = CpuNanoseconds(pid);
    const double steadyCpuMs = static_cast<double>(cpu - cpuStart) / 1e6 / passes;

    Tracer steadyTracer(pid, host.StatePath("strace-steady"));
    watch.Settle();
    watch.WaitPasses(passes);
    const Syscalls steady = steadyTracer.Finish();
    watch.Settle();

    // A rebuild: one more OSD directory (of no bcache device) changes the fsid listing.
    const long pvsBefore = Lines(pvsRuns);
    const uint64_t rebuildCpuStart = CpuNanoseconds(pid);
    const uint64_t childCpuStart = ChildrenCpuNanoseconds(pid);
    host.AddOsd("ceph-extra", "filestore", Fsid(devices));
    watch.WaitPasses(1);
    const double rebuildCpuMs = static_cast<double>(CpuNanoseconds(pid) - rebuildCpuStart) / 1e6;
    const double childCpuMs = static_cast<double>(ChildrenCpuNanoseconds(pid) - childCpuStart) / 1e6;
    const long pvsRebuild = Lines(pvsRuns) - pvsBefore;
    const int rebuildFds = OpenDescriptorCount(pid);

    Tracer rebuildTracer(pid, host.StatePath("strace-rebuild"));
    watch.Settle();
    const long pvsBeforeTraced = Lines(pvsRuns);
    host.RemoveOsd("ceph-extra");
    watch.WaitPasses(1);
    const Syscalls rebuild = rebuildTracer.Finish();
    const long pvsTraced = Lines(pvsRuns) - pvsBeforeTraced;
    watch.Settle();

    const long hwm = StatusKib(pid, "VmHWM");
    const int finalFds = OpenDescriptorCount(pid);
    const int status = run.Stop();

    std::printf("\nsteady pass (mean of %d)\n", passes);
    std::printf("  CPU time per pass          %8.3f ms\n", steadyCpuMs);
    std::printf("  open descriptors after each pass:");
    for (int count : fds) {
        std::printf(" %d", count);
    }
    std::printf("\n");
    PrintCalls("  strace -f -c:", steady, passes, devices);

    std::printf("\nrebuild pass (an OSD directory added, then removed)\n");
    std::printf("  CPU time of the pass       %8.3f ms   and of its commands %.0f ms\n", rebuildCpuMs, childCpuMs);
    std::printf("  pvs processes started      %8ld   (traced pass: %ld)\n", pvsRebuild, pvsTraced);
    std::printf("  open descriptors after it: %d\n", rebuildFds);
    PrintCalls("  strace -f -c (the daemon and its commands):", rebuild, 1, devices);

    std::printf("\npeak resident memory (VmHWM) %ld KiB; open descriptors at the end %d; exit status %d\n", hwm,
                finalFds, status);
    return status == 0 ? 0 : 1;
}

// How long vaskor_cache --status takes on a simulated host of N bcache devices
// (36 and 128 unless given as arguments): N disks of the three models, N OSD directories (LVM and direct BlueStore OSDs
// with their databases elsewhere, some with the database on the same device, a few
// of another object store). Each run is timed from the launcher's start to its end;
// runs of --version through the same launcher give the cost of the namespace
// set-up alone, which the figure for the view itself leaves out.
#include <unistd.h>
#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FakeHost.h"

namespace {

int g_devices = 36;
int g_runs = 20;
constexpr const char* kRealPvs = "/usr/sbin/pvs";

std::string FsidOf(int n)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%08x-0000-4000-8000-%012x", n, n);
    return buf;
}

// Disk names as the kernel gives them: sda..sdz, then sdaa, sdab, ...
std::string DiskName(int i)
{
    std::string name = "sd";
    if (i >= 26) {
        name += static_cast<char>('a' + i / 26 - 1);
    }
    return name + static_cast<char>('a' + i % 26);
}

// lvmEvery: every how many-th device carries an LVM OSD (0: none).
void BuildHost(FakeHost& host, int lvmEvery)
{
    const char* kinds[] = {"scsi", "sata", "sas"};
    for (int i = 0; i < g_devices; ++i) {
        const std::string bcache = "bcache" + std::to_string(i);
        const std::string disk = DiskName(i);
        host.AddBcache(bcache, disk);
        host.AddDisk(disk, kinds[i % 3], i % 4 != 0);
        const std::string osd = "ceph-" + std::to_string(i);
        const std::string db = "/dev/nvme0n1p" + std::to_string(i + 1);
        if (lvmEvery > 0 && i % lvmEvery == 0) {
            const std::string vg = "ceph-vg" + std::to_string(i);
            host.AddPhysicalVolume(bcache, vg);
            host.AddOsd(osd, "bluestore", FsidOf(i), "/dev/" + vg + "/osd-block-" + std::to_string(i), db);
        } else if (i % 6 == 1) {
            host.AddOsd(osd, "bluestore", FsidOf(i), "/dev/" + bcache);
        } else if (i % 6 == 3) {
            host.AddOsd(osd, "filestore", FsidOf(i), "/dev/" + bcache);
        } else {
            host.AddOsd(osd, "bluestore", FsidOf(i), "/dev/" + bcache, db);
        }
    }
}

struct Timing {
    std::vector<double> ms;
    int status = -1;
};

Timing TimeRuns(const FakeHost& host, const std::vector<std::string>& args)
{
    Timing timing;
    for (int i = 0; i < g_runs; ++i) {
        RunOptions options;
        options.args = args;
        options.faults = false;  // the table's own bookkeeping is no cost of the view
        const auto start = std::chrono::steady_clock::now();
        DaemonRun run = host.Start(options);
        timing.status = run.Wait();
        const auto end = std::chrono::steady_clock::now();
        timing.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(timing.ms.begin(), timing.ms.end());
    return timing;
}

void Print(const char* what, const Timing& t)
{
    std::printf("%-28s exit %d  min %7.1f ms  median %7.1f ms  max %7.1f ms\n", what, t.status, t.ms.front(),
                t.ms[t.ms.size() / 2], t.ms.back());
}

// The stand-in pvs answers at once; the LVM tool itself takes tens of milliseconds
// to start. With realLvmCost every run of the stand-in also starts the real tool once.
void Measure(const char* what, int lvmEvery, bool realLvmCost, bool show)
{
    FakeHost host;
    BuildHost(host, lvmEvery);
    if (realLvmCost) {
        const std::string path = host.Root() + "/bin/pvs";
        std::ifstream in(path);
        std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        script.insert(script.find('\n') + 1, std::string(kRealPvs) + " >/dev/null 2>&1\n");
        std::ofstream(path, std::ios::trunc) << script;
    }
    const Timing baseline = TimeRuns(host, {"--version"});
    const Timing json = TimeRuns(host, {"--status", "--json"});
    const Timing table = TimeRuns(host, {"--status"});
    std::printf("\n%d bcache devices, %s, %d runs each (launcher and namespace set-up included)\n", g_devices, what,
                g_runs);
    Print("--version (launcher only)", baseline);
    Print("--status", table);
    Print("--status --json", json);
    std::printf("--status less the launcher: min %.1f ms, median %.1f ms\n", table.ms.front() - baseline.ms.front(),
                table.ms[table.ms.size() / 2] - baseline.ms[baseline.ms.size() / 2]);
    if (show) {
        std::printf("\nlast table:\n%s", host.Stdout().c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) {
        sizes = {36, 128};
    }
    for (const int size : sizes) {
        g_devices = size;
        // Fewer runs on large hosts: each one rebuilds the whole inventory.
        g_runs = size > 64 ? 5 : 20;
        Measure("no LVM", 0, false, false);
        Measure("half of the OSDs on LVM", 2, false, size <= 36);
        if (::access(kRealPvs, X_OK) == 0) {
            Measure("half on LVM, each pvs run starting the real LVM tool", 2, true, false);
            Measure("all on LVM, each pvs run starting the real LVM tool", 1, true, false);
        }
    }
    return 0;
}

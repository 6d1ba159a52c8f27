// How long the wait at an OSD's start (--status --osd DIR --wait 30) lasts when LVM
// is slow or stuck, on a simulated host of one LVM OSD whose disk nobody switches
// off (no daemon runs), so every wait lasts as long as it may. Run by
// scripts/wait-timing.sh, never by the test suite; an optional argument names
// another build of the program to time in the same way (an older one).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "FakeHost.h"

namespace {

struct Case {
    const char* name;
    const char* pvsBody;  // before the stand-in pvs answers
};

}  // namespace

int main(int argc, char** argv)
{
    const Case kCases[] = {
        {"pvs answers at once", ""},
        {"pvs takes 29 s", "sleep 29"},
        {"pvs never answers", "exec sleep 1000"},
    };
    std::printf("| LVM | wait's wall time (s) | exit status | its summary line |\n|---|---:|---:|---|\n");
    for (const Case& c : kCases) {
        FakeHost host;
        if (argc > 1) {
            std::filesystem::copy_file(argv[1], host.Root() + "/exec/vaskor_cache",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        host.AddBcache("bcache0", "sdb");
        host.AddDisk("sdb");
        host.AddOsd("ceph-0", "bluestore", "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10", "/dev/ceph-6f1d/osd-block-2a1c",
                    "/dev/nvme0n1p1");
        host.AddTool("pvs", std::string("#!/bin/sh\n") + c.pvsBody + "\necho '  /dev/bcache0|ceph-6f1d||'\n");
        RunOptions options;
        options.args = {"--status", "--osd", "ceph-0", "--wait", "30"};
        const auto start = std::chrono::steady_clock::now();
        DaemonRun run = host.Start(options);
        const int status = run.Wait(std::chrono::seconds(300));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string out = host.Stdout();
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        const std::string last = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
        std::printf("| %s | %.1f | %d | %s |\n", c.name, took, status, last.c_str());
        std::fflush(stdout);
    }
    return 0;
}

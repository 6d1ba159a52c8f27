// The daemon's main job on a simulated storage host, for a person to watch:
// three bcache devices with their backing disks and OSDs, the switch on, a few
// passes, then the daemon's log and what each disk and bcache device received.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "DemoHost.h"

namespace {

void PrintTuning(const FakeHost& host, const std::string& bcache)
{
    for (const BcacheTuning& t : host.TuningRecords(bcache)) {
        std::printf(
            "  %s <- scaledA=%u scaledB=%u lowLevel=%u veryLowLevel=%u wideValueZero=%u tuneMode=%u "
            "lowLevelValue=0x%x fixedValue=%u\n",
            bcache.c_str(), t.scaledA, t.scaledB, t.lowLevel, t.veryLowLevel, t.wideValueZero, t.tuneMode,
            t.lowLevelValue, t.fixedValue);
    }
}

// The operator view of the host, as an administrator would ask for it.
int PrintStatus(const FakeHost& host, const char* when)
{
    RunOptions options;
    options.args = {"--status"};
    DaemonRun run = host.Start(options);
    const int status = run.Wait();
    std::printf("\n=== vaskor_cache --status, %s (exit status %d)\n%s%s", when, status, host.Stdout().c_str(),
                host.Stderr().c_str());
    return status;
}

}  // namespace

int main()
{
    FakeHost host;
    BuildDemoHost(host);

    std::printf("simulated host in %s\n", host.Root().c_str());
    const int before = PrintStatus(host, "before the daemon runs");
    std::printf("\nrunning the daemon for three passes...\n");
    DaemonRun run = host.Start();
    const bool ran = run.WaitForLog("[vaskor cache enable]", 9, std::chrono::seconds(30));
    const int status = run.Stop();

    std::printf("\n=== %s\n", host.LogPath().c_str());
    for (const std::string& line : host.LogLines()) {
        std::printf("%s\n", line.c_str());
    }
    std::printf("\n=== exit status %d\n", status);
    for (const char* disk : {"sdb", "sdc", "sdd"}) {
        std::string cache = host.ReadWriteCache(disk);
        while (!cache.empty() && cache.back() == '\n') {
            cache.pop_back();
        }
        std::printf("\n=== %s (queue/write_cache now: %s)\n", disk, cache.c_str());
        for (const std::string& command : host.DiskCommands(disk)) {
            std::printf("  %s <- %s\n", disk, command.c_str());
        }
    }
    std::printf("\n=== tuning records\n");
    for (const char* bcache : {"bcache0", "bcache1", "bcache2"}) {
        PrintTuning(host, bcache);
    }
    const int after = PrintStatus(host, "after the daemon ran");
    return ran && status == 0 && before == 1 && after == 0 ? 0 : 1;
}

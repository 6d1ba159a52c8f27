// The daemon's main job on a simulated storage host, for a person to watch:
// three bcache devices with their backing disks and OSDs, the switch on, a few
// passes, then the daemon's log and what each disk and bcache device received.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "FakeHost.h"

namespace {

void PrintTuning(const FakeHost& host, const std::string& bcache)
{
    for (const BcacheTuning& t : host.TuningRecords(bcache)) {
        std::printf("  %s <- scaledA=%u scaledB=%u lowLevel=%u veryLowLevel=%u wideValueZero=%u tuneMode=%u "
                    "lowLevelValue=0x%x fixedValue=%u\n",
                    bcache.c_str(), t.scaledA, t.scaledB, t.lowLevel, t.veryLowLevel, t.wideValueZero, t.tuneMode,
                    t.lowLevelValue, t.fixedValue);
    }
}

}  // namespace

int main()
{
    FakeHost host;
    // bcache0: an LVM BlueStore OSD with its database on a solid-state partition.
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb", "scsi", true);
    host.AddPhysicalVolume("bcache0", "ceph-6f1d");
    host.AddOsd("ceph-0", "bluestore", "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10", "/dev/ceph-6f1d/osd-block-2a1c",
                "/dev/nvme0n1p1");
    // bcache1: a BlueStore OSD that keeps its database on the same device.
    host.AddBcache("bcache1", "sdc");
    host.AddDisk("sdc", "sata", true);
    host.AddOsd("ceph-1", "bluestore", "e41b0c77-59a2-4f3d-8c1e-6b9d2a0f7e35", "/dev/bcache1", "/dev/bcache1");
    // bcache2: a disk whose write cache is already off.
    host.AddBcache("bcache2", "sdd");
    host.AddDisk("sdd", "sas", false);
    host.AddOsd("ceph-2", "bluestore", "0d5f8e21-6c4a-4b9e-a7d3-92e1f0c8b64a", "/dev/bcache2", "/dev/nvme0n1p2");

    host.SetStats("bcache0", StatsRecord(10, 1000, 3000, 1));
    host.SetStats("bcache1", StatsRecord(25, 2000, 4000, 0));
    host.SetStats("bcache2", StatsRecord(42, 5000, 6000, 1));
    host.SetSwitchFile("g_manageBcache = true\n");

    std::printf("simulated host in %s; running the daemon for three passes...\n", host.Root().c_str());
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
    return ran && status == 0 ? 0 : 1;
}

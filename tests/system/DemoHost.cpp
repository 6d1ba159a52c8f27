/*
 * Fills a FakeHost with three bcache devices, their disks and their OSDs, then gives each device
 * its statistics and turns the switch on.
 */
#include "DemoHost.h"

void BuildDemoHost(FakeHost& host)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb", "scsi", true);
    host.AddPhysicalVolume("bcache0", "ceph-6f1d");
    host.AddOsd("ceph-0", "bluestore", "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10", "/dev/ceph-6f1d/osd-block-2a1c",
                "/dev/nvme0n1p1");
    // Must come before its OSD: AddOsd makes a plain node for a missing /dev name, and AddBcache
    // would then throw.
    host.AddBcache("bcache1", "sdc");
    host.AddDisk("sdc", "sata", true);
    host.AddOsd("ceph-1", "bluestore", "e41b0c77-59a2-4f3d-8c1e-6b9d2a0f7e35", "/dev/bcache1", "/dev/bcache1");
    host.AddBcache("bcache2", "sdd");
    host.AddDisk("sdd", "sas", false);
    host.AddOsd("ceph-2", "bluestore", "0d5f8e21-6c4a-4b9e-a7d3-92e1f0c8b64a", "/dev/bcache2", "/dev/nvme0n1p2");

    host.SetStats("bcache0", StatsRecord(10, 1000, 3000, 1));
    host.SetStats("bcache1", StatsRecord(25, 2000, 4000, 0));
    host.SetStats("bcache2", StatsRecord(42, 5000, 6000, 1));
    host.SetSwitchFile("g_manageBcache = true\n");
}

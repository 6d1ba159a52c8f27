// The demonstration host of the README, shared by the demonstration program and
// the scenarios that check what it shows.
#ifndef VASKOR_TESTS_SYSTEM_DEMOHOST_H
#define VASKOR_TESTS_SYSTEM_DEMOHOST_H

#include "FakeHost.h"

// bcache0 on sdb (SCSI): an LVM BlueStore OSD, ceph-0, with its database on a
//   solid-state partition; its cache has to go off.
// bcache1 on sdc (SATA): a BlueStore OSD, ceph-1, with its database on the same device.
// bcache2 on sdd (SAS): a BlueStore OSD, ceph-2, with a separate database, on a
//   disk whose write cache is already off.
// Tuning is switched on, with a statistics record for each device.
void BuildDemoHost(FakeHost& host);

#endif

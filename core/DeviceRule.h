// The daemon's rule for one bcache device: which /dev entries are bcache devices,
// which OSD record is acted on for a device, and when its backing disk needs its
// write cache switched off. The main loop acts by it; the operator view reports by it.
#ifndef VASKOR_CORE_DEVICERULE_H
#define VASKOR_CORE_DEVICERULE_H

#include <string>
#include <vector>

#include "BcacheDev.h"

class OsdInfo;
struct dirent;

constexpr const char* kDevDir = "/dev";
constexpr const char* kBcachePrefix = "bcache";

// True for the /dev entries a pass gives a device turn: block devices whose name
// begins with "bcache" (partition nodes such as bcache0p1 included).
bool IsBcacheEntry(const struct dirent* entry);

// True when the record's data lies on this bcache device: the rebuild tied it by
// its link text, or the kernel's records lead from its block link down to it.
bool IsOsdDataOn(const OsdInfo& osd, const std::string& deviceName);

// True when the OSD keeps its database on another device than its data on this
// bcache device. Equal link texts name one device. A block.db whose stack reaches
// the device is on it, whatever its link says; so is one that shares a bcache
// device with the data when the data's own stack does not show this one (a device
// tied by its link text alone). A database on another bcache device or on a plain
// disk is elsewhere.
bool IsDbElsewhere(const OsdInfo& osd, const std::string& deviceName);

// The first record, in list order, of a BlueStore OSD whose data lies on this bcache
// device and whose database lies elsewhere; null when there is none. Data spread
// over several bcache devices (a logical volume over two) lies on each of them.
const OsdInfo* FindOsdWithSeparateDb(const std::string& deviceName, const std::vector<OsdInfo>& osdList);

// The kernel's "write through" is taken for done: nothing more is sent to the disk.
bool IsSwitchOffDone(WriteCacheMode kernelView);

// True when the disk's write cache has to go off for this bcache device: the kernel
// does not report it as write-through and a BlueStore OSD keeps its data here and
// its database elsewhere.
bool NeedsWriteCacheOff(const std::string& deviceName, WriteCacheMode kernelView, const std::vector<OsdInfo>& osdList);

// True when the daemon takes this device's disk for protected: a BlueStore OSD
// keeps its data here and its database elsewhere, and the kernel reports the disk
// as write-through. Such a disk is asked for its own caching page now and then.
bool IsKeptOff(const std::string& deviceName, WriteCacheMode kernelView, const std::vector<OsdInfo>& osdList);

#endif

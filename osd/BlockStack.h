// Which bcache devices the data behind an OSD's block link really lies on. The
// link's text need not name any of them (a dm-crypt mapping, LVM on an encrypted
// volume); the kernel records every stacked device's lower devices in slaves/, and
// a partition lies in its disk, so the walk goes down those records.
#ifndef VASKOR_OSD_BLOCKSTACK_H
#define VASKOR_OSD_BLOCKSTACK_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "OsdComFun.h"

// A device-mapper device over a logical volume over a partition is three levels;
// deeper stacks are not made by any tool the daemon serves.
constexpr int kBlockStackMaxDepth = 8;
// Calls one link may cost (stat, realpath, access, opendir, readdir): enough for
// a logical volume over a dozen bcache devices, and a bound on a hostile sysfs.
constexpr int kBlockStackMaxReads = 64;

// Results of GetBlockStack. Only kStackResolved fills the stack.
constexpr int kStackResolved = 0;        // walked to the end; reached may be empty (a plain disk)
constexpr int kStackReadFailed = -1;     // a call failed for a passing reason: logged and counted
constexpr int kStackAbsent = 1;          // the link or a device under it is not there (or has no path)
constexpr int kStackNotBlockDevice = 2;  // the link leads to something else
constexpr int kStackLoop = 3;            // a device lies on itself
constexpr int kStackTooDeep = 4;         // more than kBlockStackMaxDepth levels
constexpr int kStackTooLarge = 5;        // more than kBlockStackMaxReads calls

// One device on the way down. The device-mapper fields are read by
// DescribeBlockStack only.
struct BlockLayer {
    std::string name;  // kernel name: "dm-6", "bcache1p1"
    bool partition = false;
    std::string dmKind;  // dm/uuid up to its first '-': "CRYPT", "LVM", "mpath"; empty otherwise
    std::string dmName;  // dm/name: "ceph--a-osd--block--1", the mapping's name
};

// How the link's data reaches one whole bcache device.
struct BcacheReach {
    std::string bcache;              // "bcache1"
    std::vector<BlockLayer> layers;  // from the link's own device down; the bcache device not included
};

struct BlockStack {
    std::string device;                // kernel name of the link's own device
    std::vector<BcacheReach> reached;  // in walk order, each bcache device once
    bool Reaches(const std::string& bcache) const;
};

// True when the two stacks share a bcache device: a database whose stack reaches
// a device of the data's stack lies on the same device, whatever its link says.
bool IsDbOnSameBcache(const BlockStack& block, const BlockStack& db);

class BlockStackProbe : public OsdComFun {
public:
    ~BlockStackProbe() override = default;

    // Follows the link at linkPath (an OSD directory's "block" or "block.db") to
    // its block device and down to the whole bcache devices under it. A loop, a
    // stack too deep or too large, or a link to no block device is logged once at
    // WARNING; a failed call is logged and counted by ReportProbeFailure.
    int GetBlockStack(const std::string& linkPath, BlockStack& stack);
    // Names the device-mapper layers of a resolved stack (for the operator view;
    // two reads per layer, never made by the daemon's rebuild): 0, or -1 when a
    // read failed (logged and counted).
    int DescribeBlockStack(BlockStack& stack);

protected:
    // Overridable like the SystemApi operations: the stat of what the link leads to,
    // found by FollowOsdLink (a link it refuses leads to no device).
    virtual int StatPath(const char* path, struct stat* st);

private:
    struct Walk;
    int WalkDevice(Walk& walk, const std::string& name, int depth);
    int ReadPartitionParent(Walk& walk, const std::string& name, std::string& parent);
    int ReadSlaves(Walk& walk, const std::string& name, std::vector<std::string>& slaves);
    int ReadDmAttribute(const std::string& name, const char* pattern, std::string& value);
};

#endif

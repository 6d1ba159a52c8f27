// The daemon's OSD inventory as the operator view takes it, with what the view adds
// to say why a bcache device is left alone.
#ifndef VASKOR_STATUS_STATUSINVENTORY_H
#define VASKOR_STATUS_STATUSINVENTORY_H

#include <map>
#include <string>
#include <vector>

#include "BlockStack.h"
#include "OsdInfoMap.h"
#include "StatusVerdict.h"

// The name the view gives the OSD of a directory (OsdInfo::dirName): "ceph-12" under
// the base path; "osd.12" with its cluster's fsid for a containerised OSD;
// "osd.12@rook/<namespace>" for Rook's, by its whoami; "osd.12@microceph" for
// MicroCeph's, by its directory's name.
void NameOsd(const std::string& dirName, const std::string& osdId, OsdView& view);

// The daemon's inventory, refreshed once as the daemon's first pass refreshes it,
// and what the view adds to say why a device is left alone: the OSD directories
// the inventory holds no record for (another object store, a BlueStore OSD without
// a block.db link) and the directory name behind each record. Every read goes
// through the inventory's own operations; the names of the device-mapper devices
// on the way down come from a stack probe.
class StatusInventory {
public:
    explicit StatusInventory(OsdInfoMap& inventory) : inventory_(inventory), probe_(&ownProbe_) {}
    StatusInventory(OsdInfoMap& inventory, BlockStackProbe& probe) : inventory_(inventory), probe_(&probe) {}
    StatusInventory(const StatusInventory&) = delete;
    StatusInventory& operator=(const StatusInventory&) = delete;

    // One refresh, as in the daemon's pass, and one scan of the OSD directories.
    // Roots that do not exist are a host without OSDs.
    void Take();
    // The OSD directories exist but could not be read in full.
    bool Failed() const { return failed_; }
    // The OSD whose data lies on the bcache device, by the daemon's rule first.
    OsdView OsdFor(const std::string& device) const;

private:
    struct Directory {
        std::string name;
        OsdInfo record;
        OsdUse explains = OsdUse::None;  // what it says of a device its block link leads to
        BlockStack stack;                // of its block link, for the directories that explain
    };
    bool IsAbsent(const std::string& root) const;
    void ScanDirectories();
    static OsdView ViewOf(const OsdInfo& record, const std::string& dirName, OsdUse use, const BlockStack& stack,
                          const std::string& device);

    OsdInfoMap& inventory_;
    BlockStackProbe ownProbe_;
    BlockStackProbe* probe_;
    std::vector<Directory> directories_;
    // The records' block stacks with their device-mapper layers named, by directory.
    std::map<std::string, BlockStack> recordStacks_;
    bool failed_ = false;
};

#endif

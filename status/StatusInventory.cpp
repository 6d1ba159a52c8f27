#include "StatusInventory.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "DeviceRule.h"
#include "OsdPaths.h"
#include "Result.h"
#include "StatusStack.h"

namespace {

// Records of the tags have no directory name, and a base path entry may have any
// name: the key says which kind of record it is.
std::string StackKey(const OsdInfo& record)
{
    return record.source == OsdSource::LvmTags ? "tags " + record.fsid : "dir " + record.dirName;
}

}  // namespace

bool StatusInventory::IsAbsent(const std::string& root) const
{
    // A root in a user's mount is not looked into: the inventory refuses it.
    return root.empty() ||
           (!inventory_.IsInUsersMount(root) && inventory_.Access(root.c_str(), F_OK) != 0 && errno == ENOENT);
}

void StatusInventory::Take()
{
    // The refresh and the scan after it meet the same refused entries: one report.
    const RefusalReportRound reports;
    if (IsAbsent(inventory_.BasePath()) && IsAbsent(inventory_.ClusterRoot()) && IsAbsent(inventory_.RookRoot()) &&
        IsAbsent(inventory_.MicroCephRoot())) {
        return;
    }
    if (inventory_.RefreshOsdInfoMap() != kResultOk) {
        failed_ = true;
        return;
    }
    ScanDirectories();
    for (const OsdInfo& record : inventory_.GetOsdList()) {
        if (!record.blockStack.reached.empty()) {
            BlockStack named = record.blockStack;
            // Unnamed layers are shown by their kernel names.
            (void)probe_->DescribeBlockStack(named);
            recordStacks_[StackKey(record)] = std::move(named);
        }
    }
}

void StatusInventory::ScanDirectories()
{
    std::vector<std::string> names;
    if (inventory_.ListOsdDirNames(names) != kResultOk) {
        failed_ = true;
        return;
    }
    for (const std::string& name : names) {
        Directory found{name, OsdInfo(), OsdUse::None, BlockStack()};
        const std::string& base = inventory_.BaseOf(name);
        const int complete = inventory_.GetOsdType(base, name, found.record);
        if (found.record.fsid.size() != kOsdFsidLength) {
            continue;  // not an OSD directory to the inventory either
        }
        if (IsRookDirName(name)) {
            found.record.osdId = inventory_.ReadOsdId(name);
        }
        if (found.record.engineType != kEngineBlueStore) {
            // Only BlueStore links are read by the rebuild; the block link is what
            // ties another object store to a device.
            (void)found.record.GetOsdLinks(base, name);
            found.explains = found.record.blockLink.empty() ? OsdUse::None : OsdUse::NotBlueStore;
        } else if (complete != kResultOk && !found.record.blockLink.empty() && found.record.dbLink.empty() &&
                   inventory_.Access((base + name + kOsdBlockDbSuffix).c_str(), F_OK) != 0) {
            // No block.db link: the database lives on the data device.
            found.explains = OsdUse::SameDevice;
        }
        if (found.explains != OsdUse::None &&
            inventory_.GetOsdLinkStack(name, kOsdBlockSuffix, found.stack) == kStackResolved) {
            (void)probe_->DescribeBlockStack(found.stack);
        }
        directories_.push_back(std::move(found));
    }
}

void NameOsd(const std::string& dirName, const std::string& osdId, OsdView& view)
{
    const size_t slash = dirName.find('/');
    if (IsRookDirName(dirName)) {
        // "rook/<namespace>/<entry>" and "rook/<namespace>/<claim>/ceph-<id>":
        // "osd.<id>@rook/<namespace>", as Rook's pods and the cluster name it; the
        // entry itself ("<claim>/ceph-<id>" for a claim's) while the id is unknown.
        const size_t nsEnd = dirName.find('/', slash + 1);
        const std::string entry = dirName.substr(nsEnd + 1);
        view.directory = (osdId.empty() ? entry : kOsdDaemonPrefix + osdId) + "@" + dirName.substr(0, nsEnd);
        view.cluster.clear();
        return;
    }
    if (IsMicroCephDirName(dirName)) {
        // "microceph/common/data/osd/ceph-<id>": "osd.<id>@microceph", as MicroCeph
        // names its OSDs.
        const std::string entry = dirName.substr(dirName.rfind('/') + 1);
        view.directory =
            kOsdDaemonPrefix + entry.substr(std::string(kOsdCephDirPrefix).size()) + "@" + dirName.substr(0, slash);
        view.cluster.clear();
        return;
    }
    // "<cluster fsid>/osd.<id>" for a containerised OSD.
    view.directory = slash == std::string::npos ? dirName : dirName.substr(slash + 1);
    view.cluster = slash == std::string::npos ? std::string() : dirName.substr(0, slash);
}

OsdView StatusInventory::ViewOf(const OsdInfo& record, const std::string& dirName, OsdUse use, const BlockStack& stack,
                                const std::string& device)
{
    OsdView view;
    view.use = use;
    view.fsid = record.fsid;
    view.engineType = record.engineType;
    if (record.source == OsdSource::LvmTags) {
        view.fromTags = true;
        view.directory = record.clusterName + "-" + record.osdId;
        view.osdId = record.osdId;
        view.tagCluster = record.clusterFsid;
    } else {
        NameOsd(dirName, record.osdId, view);
    }
    for (const BcacheReach& reach : stack.reached) {
        if (reach.bcache == device) {
            view.stackKnown = true;
            view.stack = StackStepsOf(reach);
            break;
        }
    }
    return view;
}

OsdView StatusInventory::OsdFor(const std::string& device) const
{
    const auto stackOf = [this](const OsdInfo& record) -> const BlockStack& {
        const auto it = recordStacks_.find(StackKey(record));
        return it != recordStacks_.end() ? it->second : record.blockStack;
    };
    const std::vector<OsdInfo>& records = inventory_.GetOsdList();
    if (const OsdInfo* osd = FindOsdWithSeparateDb(device, records)) {
        return ViewOf(*osd, osd->dirName, OsdUse::SeparateDb, stackOf(*osd), device);
    }
    for (const OsdInfo& record : records) {
        // Only BlueStore records are given a device, and one that does not qualify
        // has its database on the same device.
        if (IsOsdDataOn(record, device)) {
            return ViewOf(record, record.dirName, OsdUse::SameDevice, stackOf(record), device);
        }
    }
    // A device that no readable directory accounts for may belong to any directory
    // that could not be read.
    OsdView unaccounted;
    unaccounted.unreadDirs = !inventory_.GetUnreadOsdDirs().empty();
    const bool anyToExplain = std::any_of(directories_.begin(), directories_.end(),
                                          [](const Directory& dir) { return dir.explains != OsdUse::None; });
    if (!anyToExplain) {
        return unaccounted;
    }
    const std::string searchText = inventory_.BlockLinkSearchText(device);
    for (const Directory& dir : directories_) {
        if (dir.explains != OsdUse::None &&
            (LinkHasPathComponent(dir.record.blockLink, searchText) || dir.stack.Reaches(device))) {
            return ViewOf(dir.record, dir.name, dir.explains, dir.stack, device);
        }
    }
    return unaccounted;
}

#include "StatusInventory.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "DeviceRule.h"
#include "OsdPaths.h"
#include "Result.h"
#include "StatusStack.h"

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
    if (IsAbsent(inventory_.BasePath()) && IsAbsent(inventory_.ClusterRoot()) && IsAbsent(inventory_.RookRoot())) {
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
            recordStacks_[record.dirName] = std::move(named);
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
        // "rook/<namespace>/<entry>": "osd.<id>@rook/<namespace>", as Rook's pods
        // and the cluster name it; the entry itself while the id is unknown.
        const size_t last = dirName.rfind('/');
        const std::string entry = dirName.substr(last + 1);
        view.directory = (osdId.empty() ? entry : kOsdDaemonPrefix + osdId) + "@" + dirName.substr(0, last);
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
    NameOsd(dirName, record.osdId, view);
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
        const auto it = recordStacks_.find(record.dirName);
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

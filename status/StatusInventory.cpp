#include "StatusInventory.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DeviceRule.h"
#include "Guards.h"
#include "LogWriter.h"
#include "OsdPaths.h"
#include "Result.h"

void StatusInventory::Take()
{
    const std::string& base = inventory_.BasePath();
    if (inventory_.Access(base.c_str(), F_OK) != 0 && errno == ENOENT) {
        return;
    }
    if (inventory_.RefreshOsdInfoMap() != kResultOk) {
        failed_ = true;
        return;
    }
    ScanDirectories();
}

void StatusInventory::ScanDirectories()
{
    const std::string& base = inventory_.BasePath();
    DirGuard dir(inventory_, inventory_.OpenDir(base.c_str()));
    if (dir.Get() == nullptr) {
        const int err = errno;
        WriteLog(kLogError, "opendir %s error:%d %s\n", base.c_str(), err, std::strerror(err));
        failed_ = true;
        return;
    }
    for (struct dirent* entry = inventory_.ReadDir(dir.Get()); entry != nullptr;
         entry = inventory_.ReadDir(dir.Get())) {
        // The rebuild's own rule: directories only, links and unreported types skipped.
        if (entry->d_type != DT_DIR) {
            continue;
        }
        Directory found{entry->d_name, OsdInfo(), OsdUse::None};
        const int complete = inventory_.GetOsdType(base, found.name, found.record);
        if (found.record.fsid.size() != kOsdFsidLength) {
            continue;  // not an OSD directory to the inventory either
        }
        if (found.record.engineType != kEngineBlueStore) {
            // Only BlueStore links are read by the rebuild; the block link is what
            // ties another object store to a device.
            (void)found.record.GetOsdLinks(base, found.name);
            found.explains = found.record.blockLink.empty() ? OsdUse::None : OsdUse::NotBlueStore;
        } else if (complete != kResultOk && !found.record.blockLink.empty() && found.record.dbLink.empty() &&
                   inventory_.Access((base + found.name + kOsdBlockDbSuffix).c_str(), F_OK) != 0) {
            // No block.db link: the database lives on the data device.
            found.explains = OsdUse::SameDevice;
        }
        directories_.push_back(std::move(found));
    }
}

OsdView StatusInventory::ViewOf(const OsdInfo& record, OsdUse use) const
{
    OsdView view;
    view.use = use;
    view.fsid = record.fsid;
    view.engineType = record.engineType;
    for (const Directory& dir : directories_) {
        if (dir.record.fsid == record.fsid) {
            view.directory = dir.name;
            break;
        }
    }
    return view;
}

OsdView StatusInventory::OsdFor(const std::string& device) const
{
    const std::vector<OsdInfo>& records = inventory_.GetOsdList();
    if (const OsdInfo* osd = FindOsdWithSeparateDb(device, records)) {
        return ViewOf(*osd, OsdUse::SeparateDb);
    }
    for (const OsdInfo& record : records) {
        // Only BlueStore records are given a device, and one that does not qualify
        // has its database on the same device.
        if (record.block == device) {
            return ViewOf(record, OsdUse::SameDevice);
        }
    }
    const bool anyToExplain = std::any_of(directories_.begin(), directories_.end(),
                                          [](const Directory& dir) { return dir.explains != OsdUse::None; });
    if (!anyToExplain) {
        return OsdView{};
    }
    const std::string searchText = inventory_.BlockLinkSearchText(device);
    for (const Directory& dir : directories_) {
        if (dir.explains != OsdUse::None && LinkHasPathComponent(dir.record.blockLink, searchText)) {
            return ViewOf(dir.record, dir.explains);
        }
    }
    return OsdView{};
}

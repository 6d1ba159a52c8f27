/*
 * Works out which OSD uses a given block device and in what way. Take must run before OsdFor: it
 * probes the volume groups of the bcache devices on several threads, rebuilds the inherited
 * records, then scans the OSD directories for cases those records leave open. The threads share
 * one LVM listing, read once into listing_ and replayed by Popen as memory streams, while
 * GetVgName answers from vgAnswers_. A step of Take that fails sets failed_ and ends it.
 */
#include "StatusInventory.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "Guards.h"
#include "LogWriter.h"
#include "MainLoop.h"
#include "OsdPaths.h"
#include "Result.h"

// A count of 0 becomes 1, and 1 means that the calling thread does all the probing itself.
StatusInventory::StatusInventory(const std::string& basePath, unsigned int lvmWorkers)
    : OsdInfoMap(basePath), lvmWorkers_(lvmWorkers == 0 ? 1 : lvmWorkers)
{
}

void StatusInventory::Take()
{
    // A missing base path leaves the inventory empty without marking it failed; any other access
    // error goes on to the steps below.
    if (Access(osdBasePath.c_str(), F_OK) != 0 && errno == ENOENT) {
        return;
    }
    if (!AskLvmAhead() || RefreshOsdInfoMap() != kResultOk) {
        failed_ = true;
        return;
    }
    ScanDirectories();
}

void StatusInventory::ScanDirectories()
{
    DirGuard dir(*this, OpenDir(osdBasePath.c_str()));
    if (dir.Get() == nullptr) {
        const int err = errno;
        WriteLog(kLogError, "opendir %s error:%d %s\n", osdBasePath.c_str(), err, std::strerror(err));
        failed_ = true;
        return;
    }
    for (struct dirent* entry = ReadDir(dir.Get()); entry != nullptr; entry = ReadDir(dir.Get())) {
        // The rebuild's own rule: directories only, links and unreported types skipped.
        if (entry->d_type != DT_DIR) {
            continue;
        }
        Directory found{entry->d_name, OsdInfo(), OsdUse::None};
        // An incomplete result does not drop the directory: for BlueStore it is one of the
        // conditions that lead to SameDevice below.
        const int complete = GetOsdType(osdBasePath, found.name, found.record);
        if (found.record.fsid.size() != kOsdFsidLength) {
            continue;  // not an OSD directory to the inventory either
        }
        if (found.record.engineType != kEngineBlueStore) {
            // Only BlueStore links are read by the rebuild; the block link is what
            // ties another object store to a device.
            (void)found.record.GetOsdLinks(osdBasePath, found.name);
            found.explains = found.record.blockLink.empty() ? OsdUse::None : OsdUse::NotBlueStore;
        } else if (complete != kResultOk && !found.record.blockLink.empty() && found.record.dbLink.empty() &&
                   Access((osdBasePath + found.name + kOsdBlockDbSuffix).c_str(), F_OK) != 0) {
            // No block.db link: the database lives on the data device.
            found.explains = OsdUse::SameDevice;
        }
        // Directories that explain nothing are kept too, because ViewOf looks up a record's
        // directory name here by fsid.
        directories_.push_back(std::move(found));
    }
}

bool StatusInventory::AskLvmAhead()
{
    std::vector<std::string> names;
    if (GetBcacheDevList(names) != kResultOk) {
        return false;
    }
    if (names.empty()) {
        return true;
    }
    // The listing is taken here, once, so that the workers only read it.
    {
        PipeGuard listing(*this, Popen(kPvsListCommand, "r"));
    }
    if (!listingTaken_) {
        return true;  // the rebuild's own probes try again and log the failure
    }
    std::vector<VgAnswer> answers(names.size(), VgAnswer{kResultFailed, ""});
    std::atomic<size_t> next{0};
    // The atomic counter hands out each index once and a thread writes only that slot, so answers
    // needs no lock. The qualified call bypasses the override, which would change vgAnswers_ from
    // several threads at once.
    auto work = [&]() {
        for (size_t i = next++; i < names.size(); i = next++) {
            answers[i].result = OsdInfoMap::GetVgName(names[i], answers[i].vgName);
        }
    };
    std::vector<std::thread> workers;
    // The calling thread counts as a worker: with lvmWorkers_ 4 and 3 names, count is 3, so two
    // threads start and the caller is the third.
    const size_t count = std::min<size_t>(lvmWorkers_, names.size());
    for (size_t i = 1; i < count; ++i) {
        workers.emplace_back(work);
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Filled by one thread after the joins; emplace keeps the first answer if a name occurs twice.
    for (size_t i = 0; i < names.size(); ++i) {
        vgAnswers_.emplace(names[i], answers[i]);
    }
    return true;
}

FILE* StatusInventory::Popen(const char* command, const char* mode)
{
    if (std::strcmp(command, kPvsListCommand) != 0 || std::strcmp(mode, "r") != 0) {
        return OsdInfoMap::Popen(command, mode);
    }
    if (!listingTaken_) {
        FILE* pipe = OsdInfoMap::Popen(command, mode);
        // listingTaken_ stays false here, so a later call runs the command again.
        if (pipe == nullptr) {
            return nullptr;
        }
        char chunk[kPvsLineSize];
        // A line longer than the chunk arrives in pieces, which the append joins again.
        while (OsdInfoMap::Fgets(chunk, sizeof(chunk), pipe) != nullptr) {
            listing_ += chunk;
        }
        (void)OsdInfoMap::Pclose(pipe);
        listingTaken_ = true;
    }
    // Read-only and never written: the stream cannot change the listing.
    FILE* replay = ::fmemopen(listing_.data(), listing_.size(), "r");
    if (replay != nullptr) {
        // Workers may open and close replays at the same time; the list tells Pclose which streams
        // are not real pipes.
        const std::lock_guard<std::mutex> hold(replayLock_);
        replays_.push_back(replay);
    }
    return replay;
}

int StatusInventory::Pclose(FILE* stream)
{
    {
        const std::lock_guard<std::mutex> hold(replayLock_);
        const auto it = std::find(replays_.begin(), replays_.end(), stream);
        if (it == replays_.end()) {
            return OsdInfoMap::Pclose(stream);
        }
        // Erased before fclose, since a closed stream's address may be reused at once for another
        // thread's replay.
        replays_.erase(it);
    }
    return std::fclose(stream) == 0 ? 0 : -1;
}

int StatusInventory::GetVgName(const std::string& name, std::string& vgName)
{
    auto it = vgAnswers_.find(name);
    if (it == vgAnswers_.end()) {
        // A failed answer is stored as well, so later calls for this name do not probe again.
        VgAnswer answer{kResultFailed, ""};
        answer.result = OsdInfoMap::GetVgName(name, answer.vgName);
        it = vgAnswers_.emplace(name, answer).first;
    }
    // As the probe does: the name is written only on success.
    if (it->second.result == kResultOk) {
        vgName = it->second.vgName;
    }
    return it->second.result;
}

OsdView StatusInventory::ViewOf(const OsdInfo& record, OsdUse use)
{
    OsdView view;
    view.use = use;
    view.fsid = record.fsid;
    view.engineType = record.engineType;
    // The first directory scanned with this fsid gives the name; without a match, view.directory
    // keeps its default.
    for (const Directory& dir : directories_) {
        if (dir.record.fsid == record.fsid) {
            view.directory = dir.name;
            break;
        }
    }
    return view;
}

// The first match wins: a separate database, then a record's own block device, then the block
// links of directories the records do not explain. An unmatched device gets a default view.
OsdView StatusInventory::OsdFor(const std::string& device)
{
    const std::vector<OsdInfo>& records = GetOsdList();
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
    const std::string searchText = BlockLinkSearchText(device);
    for (const Directory& dir : directories_) {
        if (dir.explains != OsdUse::None && LinkHasPathComponent(dir.record.blockLink, searchText)) {
            return ViewOf(dir.record, dir.explains);
        }
    }
    return OsdView{};
}

/*
 * Builds the operator's view of the bcache devices: for each one the backing disk, the kernel's
 * cache mode, the disk's own answer and the OSD found on it, sorted and printed as a table or
 * JSON. StatusMain takes the inventory once, before the first device is looked at, since each
 * device's facts draw on it. The inventory asks LVM ahead on several threads, then lets the
 * rebuild use the remembered answers, and scans the OSD directories for what the records leave
 * unexplained. A failed inventory is carried along as a fact, while an unreadable /dev or a failed
 * write ends the run with kStatusCannotView.
 */
#include "Status.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "BcacheDev.h"
#include "Guards.h"
#include "LogWriter.h"
#include "MainLoop.h"
#include "OsdPaths.h"
#include "Result.h"
#include "ScsiDefs.h"
#include "StatusFormat.h"

namespace {

KernelCache KernelCacheOf(WriteCacheMode mode)
{
    switch (mode) {
        case WriteBack:
            return KernelCache::WriteBack;
        case WriteThrough:
            return KernelCache::WriteThrough;
        default:
            return KernelCache::Unreadable;
    }
}

// A plain range test depends on no locale and, unlike std::isdigit, is defined for negative char
// values.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Zero workers count as one, because the calling thread does a share of the work itself.
StatusInventory::StatusInventory(const std::string& basePath, unsigned int lvmWorkers)
    : OsdInfoMap(basePath), lvmWorkers_(lvmWorkers == 0 ? 1 : lvmWorkers)
{
}

void StatusInventory::Take()
{
    // A base directory that does not exist means no OSDs, not a failure; other errors go on to the
    // rebuild.
    if (Access(osdBasePath.c_str(), F_OK) != 0 && errno == ENOENT) {
        return;
    }
    // LVM is asked first so that GetVgName already has its answers when the rebuild needs them.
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
        // The result alone does not drop a directory; the fsid length below decides that. A
        // complete BlueStore record keeps OsdUse::None here, as OsdFor searches the rebuilt
        // records first.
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
        directories_.push_back(std::move(found));
    }
}

// False only when the device list cannot be read. A listing that cannot be taken still gives true,
// with no answers stored.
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
    // One slot per name, sized before the threads start: each slot is written by one thread, so
    // the answers need no lock.
    std::vector<VgAnswer> answers(names.size(), VgAnswer{kResultFailed, ""});
    std::atomic<size_t> next{0};
    auto work = [&]() {
        // The atomic counter gives each index to exactly one thread, and a slow probe holds up
        // only the thread that took it.
        for (size_t i = next++; i < names.size(); i = next++) {
            // The base class is named to go past the override, whose map has no lock and must not
            // be touched by several threads.
            answers[i].result = OsdInfoMap::GetVgName(names[i], answers[i].vgName);
        }
    };
    std::vector<std::thread> workers;
    const size_t count = std::min<size_t>(lvmWorkers_, names.size());
    // Starts at 1 for the calling thread: with 4 workers allowed and 3 names, count is 3 and two
    // threads are started.
    for (size_t i = 1; i < count; ++i) {
        workers.emplace_back(work);
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The map is filled after the joins, by one thread.
    for (size_t i = 0; i < names.size(); ++i) {
        vgAnswers_.emplace(names[i], answers[i]);
    }
    return true;
}

// Answers the physical volume listing from memory and passes other commands on. The first call
// reads the real pipe to its end; later ones get a fresh stream over the same text, each with its
// own read position. AskLvmAhead makes that first call before it starts threads, so the lock has
// to cover replays_ alone.
FILE* StatusInventory::Popen(const char* command, const char* mode)
{
    if (std::strcmp(command, kPvsListCommand) != 0 || std::strcmp(mode, "r") != 0) {
        return OsdInfoMap::Popen(command, mode);
    }
    if (!listingTaken_) {
        FILE* pipe = OsdInfoMap::Popen(command, mode);
        // Nothing is marked as taken here, so the next call tries the command again.
        if (pipe == nullptr) {
            return nullptr;
        }
        char chunk[kPvsLineSize];
        // A line longer than the chunk arrives in pieces and is joined again by the appending.
        while (OsdInfoMap::Fgets(chunk, sizeof(chunk), pipe) != nullptr) {
            listing_ += chunk;
        }
        (void)OsdInfoMap::Pclose(pipe);
        listingTaken_ = true;
    }
    // Read-only and never written: the stream cannot change the listing.
    FILE* replay = ::fmemopen(listing_.data(), listing_.size(), "r");
    if (replay != nullptr) {
        const std::lock_guard<std::mutex> hold(replayLock_);
        replays_.push_back(replay);
    }
    return replay;
}

// A replayed stream has no child process and must be closed with fclose; the list tells it from a
// real pipe.
int StatusInventory::Pclose(FILE* stream)
{
    {
        const std::lock_guard<std::mutex> hold(replayLock_);
        const auto it = std::find(replays_.begin(), replays_.end(), stream);
        if (it == replays_.end()) {
            return OsdInfoMap::Pclose(stream);
        }
        // Removed before the stream is closed: once closed, its address may be given to another
        // thread's new stream, whose entry would then be removed instead.
        replays_.erase(it);
    }
    return std::fclose(stream) == 0 ? 0 : -1;
}

int StatusInventory::GetVgName(const std::string& name, std::string& vgName)
{
    auto it = vgAnswers_.find(name);
    if (it == vgAnswers_.end()) {
        VgAnswer answer{kResultFailed, ""};
        answer.result = OsdInfoMap::GetVgName(name, answer.vgName);
        // A failure is remembered as well, so a name is probed once however often it is asked for.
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
    // Records and directories are matched by fsid; without a match the directory name stays unset.
    for (const Directory& dir : directories_) {
        if (dir.record.fsid == record.fsid) {
            view.directory = dir.name;
            break;
        }
    }
    return view;
}

OsdView StatusInventory::OsdFor(const std::string& device)
{
    const std::vector<OsdInfo>& records = GetOsdList();
    // Comes first because it is the rule the daemon acts by: a device that also carries other OSDs
    // is shown with the one that calls for the switch-off.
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

DeviceFacts GatherDeviceFacts(BcacheDev& device, StatusInventory& inventory)
{
    DeviceFacts facts;
    facts.device = device.Name();
    // Filled in before the backing disk is looked for, so a device without one still shows its
    // OSD.
    facts.osd = inventory.OsdFor(facts.device);
    facts.inventoryFailed = inventory.Failed();
    std::string disk;
    if (device.GetBackendDev(disk) != kResultOk) {
        return facts;
    }
    facts.disk = disk;
    facts.kernel = KernelCacheOf(BcacheDev::ReadQueueWriteCache(disk));
    // Stands unless the read below succeeds, so a disk that cannot be opened and one that fails
    // the command look the same.
    facts.wce = DiskCache::NoAnswer;
    FdGuard fd(device, device.OpenBackingDisk(disk));
    int enabled = 0;
    if (fd.Get() >= 0 && device.GetWriteCache(fd.Get(), kPageControlCurrent, &enabled) == kScsiOk) {
        facts.wce = enabled != 0 ? DiskCache::On : DiskCache::Off;
    }
    return facts;
}

// Orders names with their digit runs taken as numbers, so bcache2 comes before bcache10. The runs
// are compared as text, first by length and then by digits, so no number is too long for it.
bool NaturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && IsDigit(a[endA])) {
                ++endA;
            }
            while (endB < b.size() && IsDigit(b[endB])) {
                ++endB;
            }
            // Leading zeros aside, the longer run of digits is the larger number.
            size_t startA = i;
            size_t startB = j;
            // Stops one short of the end, so a run of zeros keeps one digit: "000" becomes "0".
            while (startA + 1 < endA && a[startA] == '0') {
                ++startA;
            }
            while (startB + 1 < endB && b[startB] == '0') {
                ++startB;
            }
            const std::string numA = a.substr(startA, endA - startA);
            const std::string numB = b.substr(startB, endB - startB);
            if (numA.size() != numB.size()) {
                return numA.size() < numB.size();
            }
            if (numA != numB) {
                return numA < numB;
            }
            // Equal numbers may differ in leading zeros, so each side moves on by its own run.
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) {
            // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is
            // signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    // At least one name is used up here, and the one with nothing left comes first: bcache0 before
    // bcache0p1.
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    // Reached with both names used up, as for bcache01 and bcache1. Plain text order settles it,
    // so only identical names compare as equal.
    return a < b;
}

int StatusMain(StatusForm form, const std::string& version)
{
    // Before anything can log: the daemon's log file is not this process's to write.
    SetLogSink(LogSink::StandardError);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "vaskor_cache: --status needs root: it reads the disks' caching pages\n");
        return kStatusCannotView;
    }
    // /dev is opened first: without it there is no view, whatever the OSDs say.
    RawDir dev(::opendir(kDevDir));
    if (dev.Get() == nullptr) {
        std::fprintf(stderr, "vaskor_cache: cannot read %s: %s\n", kDevDir, std::strerror(errno));
        return kStatusCannotView;
    }
    StatusInventory inventory(kOsdBasePath);
    inventory.Take();

    std::vector<DeviceStatus> devices;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const struct dirent* entry = ::readdir(dev.Get());
        if (entry == nullptr) {
            if (errno != 0) {
                std::fprintf(stderr, "vaskor_cache: cannot read %s: %s\n", kDevDir, std::strerror(errno));
                // A listing that breaks off prints nothing, as a partial view could pass for a
                // full one.
                return kStatusCannotView;
            }
            break;
        }
        if (!IsBcacheEntry(entry)) {
            continue;
        }
        BcacheDev device(entry->d_name);
        DeviceStatus status;
        status.facts = GatherDeviceFacts(device, inventory);
        status.verdict = DecideVerdict(status.facts);
        devices.push_back(std::move(status));
    }
    // readdir promises no order.
    std::sort(devices.begin(), devices.end(), [](const DeviceStatus& a, const DeviceStatus& b) {
        return NaturalLess(a.facts.device, b.facts.device);
    });

    const std::string text =
        form == StatusForm::Json ? FormatStatusJson(devices, version) : FormatStatusTable(devices);
    // The output is buffered, so a full disk or closed pipe may show only at the flush.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vaskor_cache: cannot write the status: %s\n", std::strerror(errno));
        return kStatusCannotView;
    }
    return StatusExitCode(devices);
}

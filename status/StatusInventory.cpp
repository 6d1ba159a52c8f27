#include "StatusInventory.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Guards.h"
#include "LogWriter.h"
#include "DeviceRule.h"
#include "OsdPaths.h"
#include "Result.h"
#include "StatusWorkers.h"

StatusInventory::StatusInventory(const std::string& basePath, unsigned int lvmWorkers)
    : OsdInfoMap(basePath), lvmWorkers_(lvmWorkers == 0 ? 1 : lvmWorkers)
{
}

void StatusInventory::Take()
{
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

bool StatusInventory::AskLvmAhead()
{
    std::vector<std::string> names;
    if (GetBcacheDevList(names) != kResultOk) {
        return false;
    }
    if (names.empty()) {
        return true;
    }
    // The listing is taken here, once, so that every worker starts with it.
    {
        PipeGuard listing(*this, Popen(kPvsListCommand, "r"));
    }
    if (!listingTaken_) {
        return true;  // the rebuild's own probes try again and log the failure
    }
    const size_t workers = std::min<size_t>(lvmWorkers_, names.size());
    if (workers > 1) {
        AskInWorkers(names, workers);
    }
    // Whatever no worker answered (one that could not start or died) is asked here.
    for (const std::string& name : names) {
        std::string vgName;
        (void)GetVgName(name, vgName);
    }
    return true;
}

void StatusInventory::AskInWorkers(const std::vector<std::string>& names, size_t workers)
{
    // Worker processes rather than threads: the probes and the command runner they
    // use were written for one thread, and each worker has all of them to itself.
    (void)std::fflush(nullptr);
    std::vector<LvmWorker> started;
    for (size_t w = 0; w < workers; ++w) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            break;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            (void)::close(fds[0]);
            (void)::close(fds[1]);
            break;
        }
        if (pid == 0) {
            (void)::close(fds[0]);
            std::string records;
            for (size_t i = w; i < names.size(); i += workers) {
                VgAnswer answer{kResultFailed, ""};
                answer.result = OsdInfoMap::GetVgName(names[i], answer.vgName);
                AppendLvmRecord(records, i, answer.result, answer.vgName);
            }
            const bool sent = WriteWhole(fds[1], records);
            (void)std::fflush(stderr);
            // No exit handlers and no destructors: they belong to the parent.
            ::_exit(sent ? 0 : 1);
        }
        (void)::close(fds[1]);
        started.push_back(LvmWorker{pid, fds[0]});
    }
    for (const LvmWorker& worker : started) {
        const std::string records = ReadWhole(worker.fd);
        (void)::close(worker.fd);
        int status = 0;
        while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
        }
        for (const LvmRecord& record : ParseLvmRecords(records, names.size())) {
            vgAnswers_.emplace(names[record.index], VgAnswer{record.result, record.vgName});
        }
    }
}

FILE* StatusInventory::Popen(const char* command, const char* mode)
{
    if (std::strcmp(command, kPvsListCommand) != 0 || std::strcmp(mode, "r") != 0) {
        return OsdInfoMap::Popen(command, mode);
    }
    if (!listingTaken_) {
        FILE* pipe = OsdInfoMap::Popen(command, mode);
        if (pipe == nullptr) {
            return nullptr;
        }
        char chunk[kPvsLineSize];
        while (OsdInfoMap::Fgets(chunk, sizeof(chunk), pipe) != nullptr) {
            listing_ += chunk;
        }
        (void)OsdInfoMap::Pclose(pipe);
        listingTaken_ = true;
    }
    // Read-only and never written: the stream cannot change the listing.
    FILE* replay = ::fmemopen(listing_.data(), listing_.size(), "r");
    if (replay != nullptr) {
        replays_.push_back(replay);
    }
    return replay;
}

int StatusInventory::Pclose(FILE* stream)
{
    const auto it = std::find(replays_.begin(), replays_.end(), stream);
    if (it == replays_.end()) {
        return OsdInfoMap::Pclose(stream);
    }
    replays_.erase(it);
    return std::fclose(stream) == 0 ? 0 : -1;
}

int StatusInventory::GetVgName(const std::string& name, std::string& vgName)
{
    auto it = vgAnswers_.find(name);
    if (it == vgAnswers_.end()) {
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

// The daemon's OSD inventory as the operator view takes it, with what the view adds
// to say why a bcache device is left alone.
#ifndef VASKOR_STATUS_STATUSINVENTORY_H
#define VASKOR_STATUS_STATUSINVENTORY_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "OsdInfoMap.h"
#include "StatusVerdict.h"

// Each start of the LVM tool costs tens of milliseconds, nearly all of it its own
// start-up; the queries for many physical volumes are therefore run side by side,
// in this many worker processes.
constexpr unsigned int kLvmWorkers = 8;

// The daemon's inventory, taken as its first pass takes it, and what the operator
// view adds to it to say why a device is left alone: the OSD directories the
// inventory holds no record for (another object store, a BlueStore OSD without a
// block.db link) and the directory name behind each record.
class StatusInventory : public OsdInfoMap {
public:
    // lvmWorkers: how many worker processes ask LVM side by side (1: none, all in
    // this process).
    explicit StatusInventory(const std::string& basePath, unsigned int lvmWorkers = kLvmWorkers);

    // One refresh, as in the daemon's pass, and one scan of the OSD directories.
    // A base path that does not exist is a host without OSDs.
    void Take();
    // The OSD directories exist but could not be read.
    bool Failed() const { return failed_; }
    // The OSD whose data lies on the bcache device, by the daemon's rule first.
    OsdView OsdFor(const std::string& device);

    // The view is one snapshot: the LVM listing, which the probes ask for once per
    // bcache device, is run once and its output served again to every later probe,
    // and each device's volume group is asked for once, all devices' side by side in
    // worker processes before the rebuild asks for them one after another. The probes themselves are
    // the daemon's; only the repeated and the serial starts of the LVM tool are saved.
    FILE* Popen(const char* command, const char* mode) override;
    int Pclose(FILE* stream) override;
    int GetVgName(const std::string& name, std::string& vgName) override;

private:
    struct Directory {
        std::string name;
        OsdInfo record;
        OsdUse explains = OsdUse::None;  // what it says of a device its block link names
    };
    void ScanDirectories();
    // Runs the daemon's volume-group probe for every bcache device of /dev, several
    // at a time, and keeps the answers for GetVgName. False when /dev cannot be listed.
    bool AskLvmAhead();
    void AskInWorkers(const std::vector<std::string>& names, size_t workers);
    OsdView ViewOf(const OsdInfo& record, OsdUse use);

    struct VgAnswer {
        int result;
        std::string vgName;
    };

    std::vector<Directory> directories_;
    bool failed_ = false;
    unsigned int lvmWorkers_;
    bool listingTaken_ = false;
    std::string listing_;
    std::vector<FILE*> replays_;  // streams over listing_, closed with fclose
    std::map<std::string, VgAnswer> vgAnswers_;
};

#endif

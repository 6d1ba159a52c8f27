/*
 * Keeps a due time and a count of time-outs in a row for each disk name, across passes, plus a
 * list of work put off until the device turns are done. Within a pass, BeginPass clears the seen
 * marks, Due sets them again, and EndPass drops the disks left unmarked. Callers pass in the time,
 * so the values must come from one clock.
 */
#include "DiskCheck.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>
#include <utility>

void DiskCheckSchedule::BeginPass()
{
    for (auto& [disk, entry] : disks_) {
        entry.seen = false;
    }
}

void DiskCheckSchedule::EndPass()
{
    for (auto it = disks_.begin(); it != disks_.end();) {
        it = it->second.seen ? std::next(it) : disks_.erase(it);
    }
}

int64_t DiskCheckSchedule::FirstRecheck(const std::string& disk, int64_t nowSec)
{
    // The remainder is 0 to 59, so the recheck falls 60 to 119 seconds ahead: remainder 25 at
    // second 1000 gives 1085.
    const int64_t spread = static_cast<int64_t>(std::hash<std::string>{}(disk) % kDiskCheckIntervalSeconds);
    return nowSec + kDiskCheckIntervalSeconds + spread;
}

void DiskCheckSchedule::SwitchedOff(const std::string& disk, int64_t nowSec)
{
    // Replacing the entry also clears its time-out count, so Answered must be asked before this
    // call.
    disks_[disk] = Entry{FirstRecheck(disk, nowSec), true, 0};
}

DiskCheckSchedule::Entry& DiskCheckSchedule::At(const std::string& disk, int64_t nowSec)
{
    const auto found = disks_.find(disk);
    if (found != disks_.end()) {
        return found->second;
    }
    return disks_[disk] = Entry{FirstRecheck(disk, nowSec), true, 0};
}

int64_t DiskCheckSchedule::BackoffSeconds(int timeOuts)
{
    int64_t wait = kDiskCheckIntervalSeconds;
    // Time-outs 1 to 5 give 60, 120, 240, 480 and 600 seconds, the last cut down from 960.
    for (int i = 1; i < timeOuts && wait < kDiskCheckBackoffSeconds; ++i) {
        wait *= 2;
    }
    return std::min(wait, kDiskCheckBackoffSeconds);
}

bool DiskCheckSchedule::TimedOut(const std::string& disk, int64_t nowSec)
{
    Entry& entry = At(disk, nowSec);
    // Stopping one below the maximum keeps the next addition from overflowing.
    entry.timeOuts = std::min(entry.timeOuts + 1, std::numeric_limits<int>::max() - 1);
    entry.dueSec = nowSec + BackoffSeconds(entry.timeOuts);
    return entry.timeOuts == 1;
}

bool DiskCheckSchedule::Answered(const std::string& disk)
{
    const auto found = disks_.find(disk);
    if (found == disks_.end() || found->second.timeOuts == 0) {
        return false;
    }
    found->second.timeOuts = 0;
    return true;
}

bool DiskCheckSchedule::BackingOff(const std::string& disk) const
{
    const auto found = disks_.find(disk);
    return found != disks_.end() && found->second.timeOuts > 0;
}

void DiskCheckSchedule::Defer(const std::string& device, const std::string& disk, DeferredWork work)
{
    deferred_.push_back(DueDiskCheck{device, disk, work});
}

std::vector<DueDiskCheck> DiskCheckSchedule::TakeDeferred() { return std::exchange(deferred_, {}); }

bool DiskCheckSchedule::Due(const std::string& disk, int64_t nowSec)
{
    const auto found = disks_.find(disk);
    if (found == disks_.end()) {
        disks_[disk] = Entry{FirstRecheck(disk, nowSec), true, 0};
        return true;
    }
    Entry& entry = found->second;
    entry.seen = true;
    if (nowSec < entry.dueSec) {
        return false;
    }
    // Counted from now, so a late pass causes no catch-up looks.
    entry.dueSec = nowSec + kDiskCheckIntervalSeconds;
    return true;
}

int64_t MonotonicSeconds()
{
    struct timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec);
}

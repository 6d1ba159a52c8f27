#include "DiskCheck.h"

#include <ctime>
#include <functional>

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
    const int64_t spread = static_cast<int64_t>(std::hash<std::string>{}(disk) % kDiskCheckIntervalSeconds);
    return nowSec + kDiskCheckIntervalSeconds + spread;
}

void DiskCheckSchedule::SwitchedOff(const std::string& disk, int64_t nowSec)
{
    disks_[disk] = Entry{FirstRecheck(disk, nowSec), true};
}

bool DiskCheckSchedule::Due(const std::string& disk, int64_t nowSec)
{
    const auto found = disks_.find(disk);
    if (found == disks_.end()) {
        disks_[disk] = Entry{FirstRecheck(disk, nowSec), true};
        return true;
    }
    Entry& entry = found->second;
    entry.seen = true;
    if (nowSec < entry.dueSec) {
        return false;
    }
    entry.dueSec = nowSec + kDiskCheckIntervalSeconds;
    return true;
}

int64_t MonotonicSeconds()
{
    struct timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec);
}

/*
 * Keeps a due time for each disk from pass to pass, and gives the commands of one look a short
 * time-out. In a pass, BeginPass clears the seen marks, Due and SwitchedOff set them, and EndPass
 * drops the disks left unmarked. Looks found due wait in a list until TakeDeferred hands them
 * over, and their outcome comes back through TimedOut or Answered. The probe shares one flag among
 * its overrides: the command that times out sets it, and later ones are refused.
 */
#include "DiskCheck.h"

#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <utility>

#include "Clock.h"
#include "ScsiDefs.h"

namespace {

// How the kernel tells that it gave a command up at its time-out: the host byte
// DID_TIME_OUT, or the driver byte DRIVER_TIMEOUT of older kernels.
constexpr unsigned short kHostStatusTimeOut = 0x03;
constexpr unsigned short kDriverStatusTimeOut = 0x06;

}  // namespace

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

// The hash share is 0 to 59, so the next look comes 60 to 119 seconds on: at 1000 with a share of
// 25 it is 1085.
int64_t DiskCheckSchedule::FirstRecheck(const std::string& disk, int64_t nowSec)
{
    const int64_t spread = static_cast<int64_t>(std::hash<std::string>{}(disk) % kDiskCheckIntervalSeconds);
    return nowSec + kDiskCheckIntervalSeconds + spread;
}

void DiskCheckSchedule::SwitchedOff(const std::string& disk, int64_t nowSec)
{
    // The whole entry is replaced, so an earlier time-out is forgotten too.
    disks_[disk] = Entry{FirstRecheck(disk, nowSec), true, false};
}

DiskCheckSchedule::Entry& DiskCheckSchedule::At(const std::string& disk, int64_t nowSec)
{
    const auto found = disks_.find(disk);
    if (found != disks_.end()) {
        return found->second;
    }
    return disks_[disk] = Entry{FirstRecheck(disk, nowSec), true, false};
}

bool DiskCheckSchedule::TimedOut(const std::string& disk, int64_t nowSec)
{
    Entry& entry = At(disk, nowSec);
    // Overrides the time Due has set: a look handed out at 1000 was next due at 1060, but timing
    // out at 1005 moves that to 1605.
    entry.dueSec = nowSec + kDiskCheckBackoffSeconds;
    const bool first = !entry.timedOut;
    entry.timedOut = true;
    return first;
}

bool DiskCheckSchedule::Answered(const std::string& disk)
{
    const auto found = disks_.find(disk);
    if (found == disks_.end() || !found->second.timedOut) {
        return false;
    }
    found->second.timedOut = false;
    return true;
}

void DiskCheckSchedule::Defer(const std::string& device, const std::string& disk)
{
    deferred_.push_back(DueDiskCheck{device, disk});
}

std::vector<DueDiskCheck> DiskCheckSchedule::TakeDeferred() { return std::exchange(deferred_, {}); }

bool DiskCheckSchedule::Due(const std::string& disk, int64_t nowSec)
{
    const auto found = disks_.find(disk);
    if (found == disks_.end()) {
        disks_[disk] = Entry{FirstRecheck(disk, nowSec), true, false};
        return true;
    }
    Entry& entry = found->second;
    // Marked before the time is tested, or EndPass would drop a disk that is merely waiting and
    // the next pass would look at it as new.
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

int DiskCheckProbe::IoctlPtr(int fd, unsigned long request, void* record)
{
    if (request != kSgIo || record == nullptr) {
        return BcacheDev::IoctlPtr(fd, request, record);
    }
    if (timedOut_) {
        errno = ETIME;
        return -1;
    }
    auto* header = static_cast<sg_io_hdr_t*>(record);
    // Only ever shortens: a command with a smaller time-out keeps it.
    header->timeout = std::min(header->timeout, timeoutMs_);
    const long start = MonotonicMs();
    const int result = SendToDisk(fd, request, record);
    // The status bytes are read only when the ioctl itself succeeded.
    const bool toldSo = result >= 0 && (header->host_status == kHostStatusTimeOut ||
                                        (header->driver_status & kDriverStatusMask) == kDriverStatusTimeOut);
    // The elapsed time also catches a time-out reported in another way, such as a failed ioctl.
    if (toldSo || MonotonicMs() - start >= static_cast<long>(timeoutMs_)) {
        timedOut_ = true;
    }
    return result;
}

int DiskCheckProbe::SendToDisk(int fd, unsigned long request, void* record)
{
    // Named with its class: a virtual call would come back through the override without end.
    return BcacheDev::IoctlPtr(fd, request, record);
}

int DiskCheckProbe::GetModePage6(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length)
{
    // The time-out was reported by the command that met it.
    return timedOut_ ? kScsiFailed : BcacheDev::GetModePage6(fd, pageControl, selector, data, length);
}

int DiskCheckProbe::GetModePage10(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length)
{
    return timedOut_ ? kScsiFailed : BcacheDev::GetModePage10(fd, pageControl, selector, data, length);
}

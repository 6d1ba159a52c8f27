// When the daemon asks a disk it keeps protected for its own caching page. The
// kernel reads a disk's caching page again only when it revalidates the disk, so a
// drive that is reset on its own (a power-on reset of the drive alone, a firmware
// restart) comes back with its saved setting, cache on, while queue/write_cache
// still says "write through": only the disk itself tells.
#ifndef VASKOR_CORE_DISKCHECK_H
#define VASKOR_CORE_DISKCHECK_H

#include <cstdint>
#include <map>
#include <string>

// At most one look per disk in this many seconds.
constexpr int64_t kDiskCheckIntervalSeconds = 60;

// Due times per disk, kept across passes. A disk is looked at when first seen (a
// drive may have been reset while the daemon was not running); its next look
// comes after the interval plus a share of another interval that depends on its
// name, so that disks first seen together are not all looked at in one pass
// again; from then on once per interval.
class DiskCheckSchedule {
public:
    // Disks not asked about between BeginPass and EndPass are forgotten.
    void BeginPass();
    void EndPass();
    // True when the disk is due at nowSec (monotonic seconds); the look counts as made.
    bool Due(const std::string& disk, int64_t nowSec);
    // The disk was just switched off: that counts as a look, and the next one is
    // scheduled as for a disk first seen.
    void SwitchedOff(const std::string& disk, int64_t nowSec);

private:
    static int64_t FirstRecheck(const std::string& disk, int64_t nowSec);
    struct Entry {
        int64_t dueSec = 0;
        bool seen = false;
    };
    std::map<std::string, Entry> disks_;
};

// The monotonic clock in seconds.
int64_t MonotonicSeconds();

#endif

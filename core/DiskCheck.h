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
#include <vector>

#include "BcacheDev.h"

// At most one look per disk in this many seconds.
constexpr int64_t kDiskCheckIntervalSeconds = 60;
// A look's command is given up after this long: a healthy disk answers a MODE SENSE
// in far less, and one that does not must not hold the daemon for the minute a
// switch-off command is given.
constexpr unsigned int kDiskCheckCommandTimeoutMs = 5000;
// A switch-off made in a device turn, where the other disks and readiness wait for
// it, gives each command as long as a look does; a disk that needs longer is
// switched off once the turns are done, with the commands' own time-outs.
constexpr unsigned int kTurnCommandTimeoutMs = kDiskCheckCommandTimeoutMs;
// A disk whose command timed out is asked again after the interval; each further
// time-out in a row doubles the wait, up to this long.
constexpr int64_t kDiskCheckBackoffSeconds = 600;

// What a deferred piece of work on a disk is.
enum class DeferredWork {
    Look,       // read the caching page of a disk kept off
    SwitchOff,  // switch the write cache off, the commands with their own time-outs
};

// Work found due in the device turns, made after them.
struct DueDiskCheck {
    std::string device;  // the bcache device, for the switch-off should the cache be on
    std::string disk;
    DeferredWork work = DeferredWork::Look;
};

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
    // A command to the disk (a look's or a switch-off's) did not get an answer in
    // time: the disk is due again after the back-off. True for the first of a run
    // of such time-outs, which is the one to report.
    bool TimedOut(const std::string& disk, int64_t nowSec);
    // The disk answered: true when the commands before had timed out.
    bool Answered(const std::string& disk);
    // True while the disk is in a run of time-outs: it is sent commands only when
    // due, and only after the device turns.
    bool BackingOff(const std::string& disk) const;
    // The wait after the given time-out of a run (1 for the first).
    static int64_t BackoffSeconds(int timeOuts);

    // Work found due in the device turns, made once the turns are done.
    void Defer(const std::string& device, const std::string& disk, DeferredWork work = DeferredWork::Look);
    std::vector<DueDiskCheck> TakeDeferred();

private:
    static int64_t FirstRecheck(const std::string& disk, int64_t nowSec);
    struct Entry {
        int64_t dueSec = 0;
        bool seen = false;
        int timeOuts = 0;  // in a row, up to the last answer
    };
    Entry& At(const std::string& disk, int64_t nowSec);
    std::map<std::string, Entry> disks_;
    std::vector<DueDiskCheck> deferred_;
};

// The device object of one look: its disk commands carry the look's own short
// time-out, and once one of them has timed out the disk is sent nothing more.
// The switch-off that may follow is made with a plain BcacheDev, whose commands
// keep their own time-outs.
class DiskCheckProbe : public BcacheDev {
public:
    explicit DiskCheckProbe(const std::string& name, unsigned int timeoutMs = kDiskCheckCommandTimeoutMs)
        : BcacheDev(name)
    {
        LimitCommandTimeout(timeoutMs);
    }
    bool TimedOut() const { return CommandTimedOut(); }
};

// The monotonic clock in seconds.
int64_t MonotonicSeconds();

#endif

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
// A disk that did not answer in time is asked again only after this long.
constexpr int64_t kDiskCheckBackoffSeconds = 600;

// A look that is due, made after the pass's device turns.
struct DueDiskCheck {
    std::string device;  // the bcache device, for the switch-off should the cache be on
    std::string disk;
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
    // The look did not get an answer in time: the next comes after the back-off.
    // True for the first of a run of such looks, which is the one to report.
    bool TimedOut(const std::string& disk, int64_t nowSec);
    // The look got an answer: true when the looks before it had timed out.
    bool Answered(const std::string& disk);

    // Looks found due in the device turns, made once the turns are done.
    void Defer(const std::string& device, const std::string& disk);
    std::vector<DueDiskCheck> TakeDeferred();

private:
    static int64_t FirstRecheck(const std::string& disk, int64_t nowSec);
    struct Entry {
        int64_t dueSec = 0;
        bool seen = false;
        bool timedOut = false;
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
        : BcacheDev(name), timeoutMs_(timeoutMs)
    {
    }
    int IoctlPtr(int fd, unsigned long request, void* record) override;
    int GetModePage6(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length) override;
    int GetModePage10(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length) override;
    bool TimedOut() const { return timedOut_; }

protected:
    // Where the commands go (the disk node; a test's stand-in disk).
    virtual int SendToDisk(int fd, unsigned long request, void* record);

private:
    unsigned int timeoutMs_;
    bool timedOut_ = false;
};

// The monotonic clock in seconds.
int64_t MonotonicSeconds();

#endif

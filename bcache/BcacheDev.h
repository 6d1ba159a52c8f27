// One bcache device node during one device turn: its kernel records, its backing
// disk, the adaptive tuning and the write-cache switch-off of the backing disk.
#ifndef VASKOR_BCACHE_BCACHEDEV_H
#define VASKOR_BCACHE_BCACHEDEV_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ScsiCmd.h"

// Statistics record filled by the bcache driver (request 0x80204200).
struct BcacheStats {
    uint32_t baseA;
    uint32_t baseB;
    uint32_t modeGate;
    uint8_t reserved1[4];
    uint64_t wideValue;
    uint32_t level;
    uint8_t reserved2[4];
};

// Tuning record sent to the bcache driver (request 0x40184201).
struct BcacheTuning {
    uint32_t scaledA;
    uint32_t scaledB;
    uint8_t lowLevel;
    uint8_t veryLowLevel;
    uint8_t reserved;
    uint8_t wideValueZero;
    uint32_t tuneMode;
    uint32_t lowLevelValue;
    uint32_t fixedValue;
};

// The kernel exchanges these records by address: their layout is part of the interface.
static_assert(sizeof(BcacheStats) == 32, "BcacheStats is 32 bytes");
static_assert(offsetof(BcacheStats, baseA) == 0, "baseA at 0");
static_assert(offsetof(BcacheStats, baseB) == 4, "baseB at 4");
static_assert(offsetof(BcacheStats, modeGate) == 8, "modeGate at 8");
static_assert(offsetof(BcacheStats, reserved1) == 12, "reserved at 12");
static_assert(offsetof(BcacheStats, wideValue) == 16, "wideValue at 16");
static_assert(offsetof(BcacheStats, level) == 24, "level at 24");
static_assert(offsetof(BcacheStats, reserved2) == 28, "reserved at 28");
static_assert(sizeof(BcacheTuning) == 24, "BcacheTuning is 24 bytes");
static_assert(offsetof(BcacheTuning, scaledA) == 0, "scaledA at 0");
static_assert(offsetof(BcacheTuning, scaledB) == 4, "scaledB at 4");
static_assert(offsetof(BcacheTuning, lowLevel) == 8, "lowLevel at 8");
static_assert(offsetof(BcacheTuning, veryLowLevel) == 9, "veryLowLevel at 9");
static_assert(offsetof(BcacheTuning, reserved) == 10, "reserved at 10");
static_assert(offsetof(BcacheTuning, wideValueZero) == 11, "wideValueZero at 11");
static_assert(offsetof(BcacheTuning, tuneMode) == 12, "tuneMode at 12");
static_assert(offsetof(BcacheTuning, lowLevelValue) == 16, "lowLevelValue at 16");
static_assert(offsetof(BcacheTuning, fixedValue) == 20, "fixedValue at 20");

// The kernel's view of a disk's write cache (/sys/block/<disk>/queue/write_cache).
enum WriteCacheMode : int {
    WriteBack = 0,
    WriteThrough = 1,
    Indeterminate = 2,
};

constexpr unsigned long kBcacheReadStats = 0x80204200UL;    // _IOR('B', 0, 32 bytes)
constexpr unsigned long kBcacheWriteTuning = 0x40184201UL;  // _IOW('B', 1, 24 bytes)

// Fixed paths. The sysfs attribute patterns take the block root first so that the
// same code can run on a copy of the tree; the daemon always passes kSysBlockRoot.
constexpr const char* kSysBlockRoot = "/sys/block";
constexpr const char* kBcacheLinkPattern = "/sys/block/%s/bcache";
constexpr const char* kQueueWriteCachePattern = "%s/%s/queue/write_cache";
constexpr const char* kDeviceRescanPattern = "%s/%s/device/rescan";
constexpr const char* kDevNodePattern = "/dev/%s";

class BcacheDev : public ScsiCmd {
public:
    explicit BcacheDev(const std::string& name);
    ~BcacheDev() override = default;

    int GetBackendDev(std::string& disk);
    int CheckRealPath(const char* path, char* resolved, unsigned int size);
    static WriteCacheMode ReadQueueWriteCache(const std::string& disk);
    static int RescanDev(const std::string& disk);

    int TuneBcache();
    int ReadStats(int fd);
    int WriteTuning(int fd);
    void CalcLowLevel();
    void CalcScaledValues();
    void CalcVeryLowLevel();
    void CalcTuneMode();
    void CalcLowLevelValue();
    void CalcFixedValue();

    int FlushBcache();
    // Opens the node of a backing disk as the switch-off does (read-only, non-blocking),
    // after resolving it and testing that it exists: the descriptor, or -1 after
    // logging the failed step. The caller closes it.
    int OpenBackingDisk(const std::string& disk);
    // The disk's own word on its volatile write cache: one MODE SENSE of the current
    // caching page. kResultOk with enabled set, or kResultFailed when the node could
    // not be opened (logged) or the disk did not return the page.
    int ReadDiskWriteCache(const std::string& disk, bool& enabled);

    const std::string& Name() const { return name; }

    // Disk commands of this object carry at most this time-out (milliseconds; 0:
    // their own). A command the kernel gave up at its time-out ends the work on the
    // disk: nothing more is sent to it from this object.
    void LimitCommandTimeout(unsigned int timeoutMs) { timeoutLimitMs_ = timeoutMs; }
    bool CommandTimedOut() const { return timedOut_; }
    int IoctlPtr(int fd, unsigned long request, void* record) override;
    int GetModePage6(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length) override;
    int GetModePage10(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length) override;

    BcacheStats stats;
    BcacheTuning tuning;

protected:
    // Where disk commands go (the disk node; a test's stand-in disk).
    virtual int SendToDisk(int fd, unsigned long request, void* record);
    bool CommandsWithheld() const override { return timedOut_; }

    // The sysfs operations on a chosen block root instead of kSysBlockRoot.
    static WriteCacheMode ReadQueueWriteCacheAt(const char* sysBlockRoot, const std::string& disk);
    static int RescanDevAt(const char* sysBlockRoot, const std::string& disk);
    int FlushBcacheAt(const char* sysBlockRoot);

private:
    std::string name;
    unsigned int timeoutLimitMs_ = 0;
    bool timedOut_ = false;
};

#endif

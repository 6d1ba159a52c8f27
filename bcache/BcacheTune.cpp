// Adaptive tuning: read the driver's statistics, derive the tuning record from the
// driving statistic `level` with fixed thresholds, and hand it back to the driver.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "BcacheDev.h"
#include "Guards.h"
#include "LogWriter.h"
#include "Privilege.h"
#include "Result.h"
#include "securec.h"

namespace {

constexpr int kDevNodeOpenFlags = O_RDONLY | O_NONBLOCK;
constexpr int kDevNodeOpenMode = 0600;

constexpr uint32_t kLowLevelBelow = 30;
constexpr uint32_t kVeryLowLevelBelow = 15;
constexpr uint32_t kModeZeroFrom = 40;

// Scaling factor in percent: 100 from level 30 up; below that a ramp of 5 per level
// (55 at level 21 up to 95 at level 29) that never goes under 50.
constexpr uint32_t kFullFactor = 100;
constexpr int32_t kMinFactor = 50;
constexpr uint32_t kFactorStep = 5;
constexpr uint32_t kFactorOffset = 50;

constexpr uint32_t kTuneModeZero = 0;
constexpr uint32_t kTuneModeDefault = 1;
constexpr uint32_t kTuneModeVeryLow = 2;

constexpr uint32_t kLowLevelValue = 0x400000;
constexpr uint32_t kFixedValue = 85;

uint32_t Scale(uint32_t base, uint32_t factor)
{
    // Formed in 64 bits so that bases above 42,949,672 do not wrap; with a factor of
    // at most 100 the quotient always fits the 32-bit field again.
    return static_cast<uint32_t>(static_cast<uint64_t>(base) * factor / kFullFactor);
}

}  // namespace

int BcacheDev::TuneBcache()
{
    char devPath[kPathBufSize];
    char resolved[kPathBufSize];
    (void)memset_s(devPath, sizeof(devPath), 0, sizeof(devPath));
    (void)memset_s(resolved, sizeof(resolved), 0, sizeof(resolved));

    if (snprintf_s(devPath, kPathBufSize, kPathMaxChars, kDevNodePattern, Name().c_str()) < 0) {
        WriteLog(kLogError, "snprintf_s /dev/%s error\n", Name().c_str());
        return kResultFailed;
    }
    if (CheckRealPath(devPath, resolved, kPathBufSize) != kResultOk) {
        return kResultFailed;
    }

    // Only the open needs user 0; the device calls run as the daemon's own user. A
    // refused return is not logged here: the main loop reports it for the tuning.
    EuidRaise root(EuidRaise::RestoreNote::LeftToCaller);
    if (!root.Raised()) {
        return kResultFailed;
    }
    FdGuard fd(*this, Open(resolved, kDevNodeOpenFlags, kDevNodeOpenMode));
    if (fd.Get() < 0) {
        WriteLog(kLogError, "open %s error:%s\n", resolved, std::strerror(errno));
        return root.Restore() == kResultOk ? kResultFailed : kEuidRestoreFailed;
    }
    if (root.Restore() != kResultOk) {
        return kEuidRestoreFailed;
    }

    if (ReadStats(fd.Get()) != kResultOk) {
        return kResultFailed;
    }
    // Each step reads the fields set by the ones before it.
    CalcLowLevel();
    CalcScaledValues();
    CalcVeryLowLevel();
    CalcTuneMode();
    CalcLowLevelValue();
    CalcFixedValue();
    return WriteTuning(fd.Get());
}

int BcacheDev::ReadStats(int fd)
{
    if (IoctlPtr(fd, kBcacheReadStats, &stats) < 0) {
        return ReportIoctlError();
    }
    return kResultOk;
}

int BcacheDev::WriteTuning(int fd)
{
    if (IoctlPtr(fd, kBcacheWriteTuning, &tuning) < 0) {
        return ReportIoctlError();
    }
    return kResultOk;
}

void BcacheDev::CalcLowLevel() { tuning.lowLevel = stats.level < kLowLevelBelow ? 1 : 0; }

void BcacheDev::CalcScaledValues()
{
    uint32_t factor = kFullFactor;
    if (tuning.lowLevel != 0) {
        // Below level 10 the ramp is negative; the comparison is made on the signed value.
        const int32_t ramp = static_cast<int32_t>(kFactorStep * stats.level - kFactorOffset);
        factor = static_cast<uint32_t>(ramp >= kMinFactor ? ramp : kMinFactor);
    }
    tuning.scaledA = Scale(stats.baseA, factor);
    tuning.scaledB = Scale(stats.baseB, factor);
}

void BcacheDev::CalcVeryLowLevel() { tuning.veryLowLevel = stats.level < kVeryLowLevelBelow ? 1 : 0; }

void BcacheDev::CalcTuneMode()
{
    if (tuning.veryLowLevel != 0 && stats.modeGate != 0) {
        tuning.tuneMode = kTuneModeVeryLow;
    } else if (stats.level >= kModeZeroFrom && stats.modeGate != 0) {
        tuning.tuneMode = kTuneModeZero;
    } else {
        tuning.tuneMode = kTuneModeDefault;
    }
}

void BcacheDev::CalcLowLevelValue()
{
    if (tuning.lowLevel != 0) {
        tuning.lowLevelValue = kLowLevelValue;
        // Only ever set: a record that starts zero-filled keeps 0 otherwise.
        if (stats.wideValue == 0) {
            tuning.wideValueZero = 1;
        }
    } else {
        tuning.lowLevelValue = 0;
    }
}

void BcacheDev::CalcFixedValue() { tuning.fixedValue = kFixedValue; }

#include "StatusOsd.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BcacheDev.h"
#include "Clock.h"
#include "DeviceRule.h"
#include "Guards.h"
#include "LogWriter.h"
#include "Result.h"
#include "StatusFormat.h"
#include "StatusMetrics.h"

namespace {

void SleepMs(long ms)
{
    struct timespec pause {};
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    (void)::nanosleep(&pause, nullptr);
}

// The facts as the daemon's pass decides by them: the kernel's word on the disk.
// The disk itself is not asked (its column stays empty), so an OSD's start sends
// no command to any disk.
DeviceFacts KernelFacts(BcacheDev& device, StatusInventory& inventory)
{
    DeviceFacts facts;
    facts.device = device.Name();
    facts.osd = inventory.OsdFor(facts.device);
    facts.inventoryFailed = inventory.Failed();
    std::string disk;
    if (device.GetBackendDev(disk) == kResultOk) {
        facts.disk = disk;
        facts.kernel = KernelCacheOf(BcacheDev::ReadQueueWriteCache(disk));
    }
    return facts;
}

Verdict KernelVerdict(const DeviceFacts& facts)
{
    Verdict verdict = DecideVerdict(facts);
    // Without the disk's own bit, the verdict rests on the kernel's text alone.
    if (verdict.kind == VerdictKind::Unknown && !facts.inventoryFailed && !facts.disk.empty() &&
        facts.osd.use == OsdUse::SeparateDb) {
        if (facts.kernel == KernelCache::WriteBack) {
            return Verdict{VerdictKind::WillSwitchOff, ""};
        }
        return Verdict{VerdictKind::Unknown, "kernel write cache unreadable"};
    }
    return verdict;
}

std::string Waited(const std::vector<DeviceStatus>& devices)
{
    std::string names;
    for (const DeviceStatus& device : devices) {
        if (device.verdict.kind == VerdictKind::WillSwitchOff || device.verdict.kind == VerdictKind::Unknown) {
            names += (names.empty() ? "" : ", ") + PrintableName(device.facts.device) + " (" +
                     VerdictText(device.verdict) + ")";
        }
    }
    return names;
}

}  // namespace

bool TakeOsdView(const std::string& devDir, StatusInventory& inventory, const std::string& osd,
                 std::vector<DeviceStatus>& devices)
{
    RawDir dev(::opendir(devDir.c_str()));
    if (dev.Get() == nullptr) {
        std::fprintf(stderr, "vaskor_cache: cannot read %s: %s\n", devDir.c_str(), std::strerror(errno));
        return false;
    }
    inventory.Take();
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dev.Get());
        if (entry == nullptr) {
            if (errno != 0) {
                std::fprintf(stderr, "vaskor_cache: cannot read %s: %s\n", devDir.c_str(), std::strerror(errno));
                return false;
            }
            break;
        }
        if (!IsBcacheEntry(entry) || inventory.OsdFor(entry->d_name).directory != osd) {
            continue;
        }
        BcacheDev device(entry->d_name);
        DeviceStatus status;
        status.facts = KernelFacts(device, inventory);
        status.verdict = KernelVerdict(status.facts);
        devices.push_back(std::move(status));
    }
    std::sort(devices.begin(), devices.end(),
              [](const DeviceStatus& a, const DeviceStatus& b) { return NaturalLess(a.facts.device, b.facts.device); });
    return true;
}

int StatusOsdMain(StatusForm form, const std::string& version, const std::string& osd, unsigned int waitSeconds)
{
    SetLogSink(LogSink::StandardError);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "vaskor_cache: --status needs root: it reads the disks' caching pages\n");
        return kStatusCannotView;
    }
    const long deadline = MonotonicMs() + static_cast<long>(std::min(waitSeconds, kMaxOsdWaitSeconds)) * 1000L;
    bool told = false;
    std::vector<DeviceStatus> devices;
    for (;;) {
        devices.clear();
        OsdInfoMap daemonInventory(kOsdBasePath, kOsdClusterRoot, kOsdRookRoot);
        StatusInventory inventory(daemonInventory);
        if (!TakeOsdView(kDevDir, inventory, osd, devices)) {
            return kStatusCannotView;
        }
        if (StatusExitCode(devices) == 0 || MonotonicMs() >= deadline) {
            break;
        }
        if (!told) {
            std::fprintf(stderr, "vaskor_cache: %s: waiting up to %u s for %s\n", PrintableName(osd).c_str(),
                         waitSeconds, Waited(devices).c_str());
            told = true;
        }
        SleepMs(std::min(kOsdWaitStepMs, std::max(0L, deadline - MonotonicMs())));
    }
    const std::string text = FormatStatusAs(form, devices, version);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vaskor_cache: cannot write the status: %s\n", std::strerror(errno));
        return kStatusCannotView;
    }
    return StatusExitCode(devices);
}

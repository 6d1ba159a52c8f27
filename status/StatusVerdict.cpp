#include "StatusVerdict.h"

#include "DeviceRule.h"

namespace {

Verdict LeftOn(const char* reason) { return Verdict{VerdictKind::LeftOn, reason}; }
Verdict Unknown(const char* reason) { return Verdict{VerdictKind::Unknown, reason}; }

// The kernel's view as the daemon reads it; an unreadable attribute is what the
// daemon takes for indeterminate.
WriteCacheMode KernelViewOf(KernelCache kernel)
{
    switch (kernel) {
        case KernelCache::WriteBack:
            return WriteBack;
        case KernelCache::WriteThrough:
            return WriteThrough;
        default:
            return Indeterminate;
    }
}

// A disk the daemon has to protect. The disk's own bit is the truth about its
// cache; the kernel's text is what the daemon decides by.
Verdict ProtectionOf(const DeviceFacts& facts)
{
    const bool daemonDone = IsSwitchOffDone(KernelViewOf(facts.kernel));
    if (facts.disk.empty()) {
        return Unknown("no backing disk");
    }
    switch (facts.wce) {
        case DiskCache::Off:
            return Verdict{VerdictKind::Protected, ""};
        case DiskCache::On:
            if (daemonDone) {
                return Unknown("disk cache on, kernel reports write through");
            }
            return Verdict{VerdictKind::WillSwitchOff, ""};
        default:
            if (daemonDone) {
                return Verdict{VerdictKind::Protected, ""};
            }
            // Every route of the switch-off starts by reading the caching page.
            return Unknown("disk does not report its write cache");
    }
}

}  // namespace

KernelCache KernelCacheOf(WriteCacheMode mode)
{
    switch (mode) {
        case WriteBack:
            return KernelCache::WriteBack;
        case WriteThrough:
            return KernelCache::WriteThrough;
        default:
            return KernelCache::Unreadable;
    }
}

Verdict DecideVerdict(const DeviceFacts& facts)
{
    if (facts.inventoryFailed) {
        return Unknown("OSD directories not fully read");
    }
    if (facts.osd.use == OsdUse::None && facts.osd.unreadDirs) {
        return Unknown("OSD directory not readable");
    }
    switch (facts.osd.use) {
        case OsdUse::SeparateDb:
            return ProtectionOf(facts);
        case OsdUse::SameDevice:
            return LeftOn("DB on the same device");
        case OsdUse::NotBlueStore:
            return LeftOn("not BlueStore");
        default:
            return LeftOn("no OSD");
    }
}

std::string VerdictText(const Verdict& verdict)
{
    switch (verdict.kind) {
        case VerdictKind::Protected:
            return "protected";
        case VerdictKind::WillSwitchOff:
            return "will switch off";
        case VerdictKind::LeftOn:
            return "left on: " + verdict.reason;
        default:
            return "unknown: " + verdict.reason;
    }
}

int StatusExitCode(const std::vector<DeviceStatus>& devices)
{
    for (const DeviceStatus& device : devices) {
        if (device.verdict.kind == VerdictKind::WillSwitchOff || device.verdict.kind == VerdictKind::Unknown) {
            return 1;
        }
    }
    return 0;
}

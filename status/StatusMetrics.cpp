/*
 * Turns a list of already judged devices into gauge samples in one string; it reads no device and
 * writes no file. A family's two header lines come first and its samples follow at once, which is
 * why the device list is walked once per family and not once per device. A cache state that is not
 * known gives no sample, so a gap cannot be mistaken for a 0. The full and the failed text share
 * the helper that writes the success line.
 */
#include "StatusMetrics.h"

#include <cstdio>

namespace {

constexpr const char* kPrefix = "vaskor_cache_";

// Call once per family, before its samples. name comes without the prefix, and help is written
// unescaped, so it must hold no backslash or line break.
void Family(std::string& out, const char* name, const char* help)
{
    out += std::string("# HELP ") + kPrefix + name + " " + help + "\n";
    out += std::string("# TYPE ") + kPrefix + name + " gauge\n";
}

// The OSD as the label osd names it: its directory, empty for a device of no OSD.
std::string OsdLabel(const OsdView& osd) { return osd.use == OsdUse::None ? "" : osd.directory; }

// Labels identify a series: a changed verdict starts a new device_protected series, while the
// cache gauges, written without it, keep theirs.
std::string Labels(const DeviceStatus& status, bool withVerdict)
{
    const DeviceFacts& f = status.facts;
    std::string labels = "{device=\"" + MetricLabelValue(f.device) + "\",disk=\"" + MetricLabelValue(f.disk) + "\"";
    if (withVerdict) {
        labels += ",osd=\"" + MetricLabelValue(OsdLabel(f.osd)) + "\"";
        labels += ",verdict=\"" + MetricLabelValue(VerdictText(status.verdict)) + "\"";
    }
    return labels + "}";
}

// 1 for a volatile write cache that is on, 0 for one that is off; -1 when not known.
int KernelValue(KernelCache kernel)
{
    switch (kernel) {
        case KernelCache::WriteBack:
            return 1;
        case KernelCache::WriteThrough:
            return 0;
        default:
            // A marker for the caller, which writes only values from 0 up.
            return -1;
    }
}

int DiskValue(DiskCache wce)
{
    switch (wce) {
        case DiskCache::On:
            return 1;
        case DiskCache::Off:
            return 0;
        default:
            return -1;
    }
}

void SuccessLine(std::string& out, int value)
{
    Family(out, "status_success", "Whether the view of the bcache devices could be made (1) or not (0).");
    out += std::string(kPrefix) + "status_success " + std::to_string(value) + "\n";
}

}  // namespace

std::string MetricLabelValue(const std::string& name)
{
    std::string out;
    for (const char c : name) {
        // Where char is signed, byte 0xC3 would be negative and print as ffffffc3; the cast keeps
        // it at two digits.
        const auto byte = static_cast<unsigned char>(c);
        // Tested first, since both characters also lie in the printable range below.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            // The value holds "\xHH"; its backslash is escaped for the format.
            char hex[8];
            (void)std::snprintf(hex, sizeof(hex), "\\\\x%02x", static_cast<unsigned int>(byte));
            // A line feed adds the five characters \\x0a, which a parser of the format reads back
            // as \x0a.
            out += hex;
        }
    }
    return out;
}

std::string FormatStatusMetrics(const std::vector<DeviceStatus>& devices, const std::string& version)
{
    std::string out;
    Family(
        out, "device_protected",
        "Whether the backing disk of the bcache device has its volatile write cache off where it must (1) or not (0); "
        "the label verdict says why.");
    for (const DeviceStatus& device : devices) {
        // Every other verdict, an unknown one included, counts as 0, so each device has a sample
        // here.
        const bool isProtected = device.verdict.kind == VerdictKind::Protected;
        out += std::string(kPrefix) + "device_protected" + Labels(device, true) + (isProtected ? " 1\n" : " 0\n");
    }
    Family(out, "kernel_write_cache",
           "The kernel's view of the backing disk's write cache: 1 write back, 0 write through; absent when unknown.");
    for (const DeviceStatus& device : devices) {
        const int value = KernelValue(device.facts.kernel);
        if (value >= 0) {
            out += std::string(kPrefix) + "kernel_write_cache" + Labels(device, false) + " " + std::to_string(value) +
                   "\n";
        }
    }
    Family(out, "disk_write_cache",
           "The write-cache-enable bit the backing disk reports: 1 on, 0 off; absent when the disk did not answer.");
    for (const DeviceStatus& device : devices) {
        const int value = DiskValue(device.facts.wce);
        if (value >= 0) {
            out +=
                std::string(kPrefix) + "disk_write_cache" + Labels(device, false) + " " + std::to_string(value) + "\n";
        }
    }
    Family(out, "status_exit_status", "The exit status of vaskor_cache --status for this view (0, 1 or 2).");
    out += std::string(kPrefix) + "status_exit_status " + std::to_string(StatusExitCode(devices)) + "\n";
    Family(out, "version_info", "The version of the program that made the view.");
    // The value is a constant 1; the label carries the information.
    out += std::string(kPrefix) + "version_info{version=\"" + MetricLabelValue(version) + "\"} 1\n";
    SuccessLine(out, 1);
    return out;
}

std::string FormatStatusMetricsFailed()
{
    std::string out;
    SuccessLine(out, 0);
    return out;
}

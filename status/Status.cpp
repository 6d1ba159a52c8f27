#include "Status.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BcacheDev.h"
#include "DeviceRule.h"
#include "Guards.h"
#include "LogWriter.h"
#include "Result.h"
#include "RootDirFile.h"
#include "ScsiDefs.h"
#include "StatusMetrics.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at *pos without its leading zeros (a run of zeros keeps one);
// *pos moves past the run.
std::string DigitRun(const std::string& s, size_t* pos)
{
    size_t end = *pos;
    while (end < s.size() && IsDigit(s[end])) {
        ++end;
    }
    size_t start = *pos;
    while (start + 1 < end && s[start] == '0') {
        ++start;
    }
    *pos = end;
    return s.substr(start, end - start);
}

}  // namespace

DeviceFacts GatherDeviceFacts(BcacheDev& device, const StatusInventory& inventory)
{
    DeviceFacts facts;
    facts.device = device.Name();
    facts.osd = inventory.OsdFor(facts.device);
    facts.inventoryFailed = inventory.Failed();
    std::string disk;
    if (device.GetBackendDev(disk) != kResultOk) {
        return facts;
    }
    facts.disk = disk;
    facts.kernel = KernelCacheOf(BcacheDev::ReadQueueWriteCache(disk));
    bool enabled = false;
    if (device.ReadDiskWriteCache(disk, enabled) != kResultOk) {
        facts.wce = DiskCache::NoAnswer;
    } else {
        facts.wce = enabled ? DiskCache::On : DiskCache::Off;
    }
    return facts;
}

bool NaturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            const std::string numA = DigitRun(a, &i);
            const std::string numB = DigitRun(b, &j);
            // Leading zeros aside, the longer run of digits is the larger number.
            if (numA.size() != numB.size()) {
                return numA.size() < numB.size();
            }
            if (numA != numB) {
                return numA < numB;
            }
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    return a < b;
}

namespace {

// Every bcache device of /dev with its facts and verdict, in natural order; false
// (said on standard error) when there is no view.
bool TakeView(std::vector<DeviceStatus>& devices)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "vaskor_cache: --status needs root: it reads the disks' caching pages\n");
        return false;
    }
    // /dev is opened first: without it there is no view, whatever the OSDs say.
    RawDir dev(::opendir(kDevDir));
    if (dev.Get() == nullptr) {
        std::fprintf(stderr, "vaskor_cache: cannot read %s: %s\n", kDevDir, std::strerror(errno));
        return false;
    }
    OsdInfoMap daemonInventory(kOsdBasePath, kOsdClusterRoot, kOsdRookRoot, kOsdMicroCephRoot);
    StatusInventory inventory(daemonInventory);
    inventory.Take();

    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dev.Get());
        if (entry == nullptr) {
            if (errno != 0) {
                std::fprintf(stderr, "vaskor_cache: cannot read %s: %s\n", kDevDir, std::strerror(errno));
                return false;
            }
            break;
        }
        if (!IsBcacheEntry(entry)) {
            continue;
        }
        BcacheDev device(entry->d_name);
        DeviceStatus status;
        status.facts = GatherDeviceFacts(device, inventory);
        status.verdict = DecideVerdict(status.facts);
        devices.push_back(std::move(status));
    }
    std::sort(devices.begin(), devices.end(),
              [](const DeviceStatus& a, const DeviceStatus& b) { return NaturalLess(a.facts.device, b.facts.device); });
    return true;
}

bool PrintText(const std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vaskor_cache: cannot write the status: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// The metrics text into output (a path the command line has checked), or on
// standard output when output is empty. The directory is opened and checked before
// the view is made, so a refused one costs the disks nothing.
class MetricsOutput {
public:
    explicit MetricsOutput(const std::string& output)
        : toFile_(!output.empty()),
          split_(toFile_ && SplitFilePath(output, dir_, name_)),
          fd_(split_ ? OpenRootOnlyDir(dir_) : -1)
    {
        if (toFile_ && !split_) {
            std::fprintf(stderr, "vaskor_cache: %s is not an absolute path of a file\n", output.c_str());
        }
    }
    bool Ready() const { return !toFile_ || fd_.Get() >= 0; }
    bool Write(const std::string& text) const
    {
        if (!toFile_) {
            return PrintText(text);
        }
        return ReplaceFileAt(fd_.Get(), dir_, name_, text, kMetricsFileMode) == kResultOk;
    }
    // The metrics of a view that could not be made. When no new file can take the
    // old one's place (a full file system, most often), they are written over the
    // old file in the blocks it holds: the last view must not go on saying that it
    // was made. Empty lines, which the text format ignores, fill the rest until the
    // file is cut, so a reader in between still reads valid metrics.
    bool WriteFailed() const
    {
        const std::string text = FormatStatusMetricsFailed();
        if (Write(text)) {
            return true;
        }
        if (!toFile_ || OverwriteFileAt(fd_.Get(), dir_, name_, text, '\n') != kResultOk) {
            return false;
        }
        WriteLog(kLogWarning, "%s/%s overwritten in place to say that the view failed\n", dir_.c_str(), name_.c_str());
        return true;
    }

private:
    // Node exporter reads the file as its own user.
    static constexpr mode_t kMetricsFileMode = 0644;
    bool toFile_;
    std::string dir_;
    std::string name_;
    bool split_;
    RawFd fd_;
};

}  // namespace

int StatusMain(StatusForm form, const std::string& version)
{
    // Before anything can log: the daemon's log file is not this process's to write.
    SetLogSink(LogSink::StandardError);
    std::vector<DeviceStatus> devices;
    if (!TakeView(devices) || !PrintText(FormatStatusAs(form, devices, version))) {
        return kStatusCannotView;
    }
    return StatusExitCode(devices);
}

int StatusMetricsMain(const std::string& version, const std::string& output)
{
    SetLogSink(LogSink::StandardError);
    const MetricsOutput out(output);
    if (!out.Ready()) {
        return kStatusCannotView;
    }
    std::vector<DeviceStatus> devices;
    // Either way the file then says that there is no view, rather than keeping the last one.
    if (!TakeView(devices)) {
        (void)out.WriteFailed();
        return kStatusCannotView;
    }
    if (!out.Write(FormatStatusMetrics(devices, version))) {
        (void)out.WriteFailed();
        return kStatusCannotView;
    }
    return StatusExitCode(devices);
}

int StatusMetricsFailedMain(const std::string& output)
{
    SetLogSink(LogSink::StandardError);
    const MetricsOutput out(output);
    return out.Ready() && out.WriteFailed() ? 0 : kStatusCannotView;
}

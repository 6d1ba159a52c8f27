#include "StatusOsd.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BcacheDev.h"
#include "Clock.h"
#include "CommandStream.h"
#include "DeviceRule.h"
#include "Guards.h"
#include "LogWriter.h"
#include "OsdInfoMap.h"
#include "OsdLink.h"
#include "OsdPaths.h"
#include "OsdRoots.h"
#include "OsdTags.h"
#include "Result.h"
#include "StatusFormat.h"
#include "UserMounts.h"

void SleepMs(long ms)
{
    struct timespec pause {};
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    (void)::nanosleep(&pause, nullptr);
}

namespace {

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

// The id in an OSD's name: "osd.<id>", or "<cluster name>-<id>" as the packages
// name its directory; empty when the name holds none.
std::string OsdIdOfName(const std::string& name)
{
    const size_t split = name.compare(0, std::strlen(kOsdDaemonPrefix), kOsdDaemonPrefix) == 0
                             ? std::strlen(kOsdDaemonPrefix) - 1
                             : name.rfind('-');
    if (split == std::string::npos || name.find('/') != std::string::npos) {
        return std::string();
    }
    const std::string id = name.substr(split + 1);
    return IsOsdIdText(id) ? id : std::string();
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsTheTarget(const OsdView& view, const OsdTarget& osd)
{
    if (view.fromTags) {
        return IsTaggedTarget(view.osdId, view.tagCluster, view.directory, osd);
    }
    return view.directory == osd.directory && (osd.cluster.empty() || view.cluster == osd.cluster);
}

// The one LVM listing, given what is left of the wait up to kTagLookupMs: true
// when its tags tell of the target. A listing that failed tells what it read.
bool KnownByTags(const OsdTarget& osd, long deadline)
{
    if (osd.osdId.empty()) {
        return false;
    }
    BoundCommandsBy(std::min(deadline, MonotonicMs() + kTagLookupMs));
    OsdComFun lvm;
    PvListing listing;
    (void)lvm.ListPhysicalVolumes(listing);
    BoundCommandsBy(deadline);
    const std::vector<TaggedOsd> tagged = TaggedOsdsOf(listing);
    return std::any_of(tagged.begin(), tagged.end(), [&osd](const TaggedOsd& t) {
        return IsTaggedTarget(t.osdId, t.clusterFsid, t.clusterName + "-" + t.osdId, osd);
    });
}

enum class BlockEntry { Present, Missing, NoDirectory };

// A directory on, under or holding a user's mount is not looked into: its file
// system's server may never answer.
bool IsUserMounted(const std::string& path)
{
    UserMountTable mounts;
    mounts.Refresh();
    return mounts.Refuses(path);
}

// lstat opens nothing and follows no link of the directory's owner.
BlockEntry BlockEntryOf(const std::string& path)
{
    if (IsUserMounted(path)) {
        return BlockEntry::Present;  // the inventory refuses it; the view says so
    }
    struct stat st {};
    if (::lstat((path + kOsdBlockSuffix).c_str(), &st) == 0) {
        return BlockEntry::Present;
    }
    if (errno != ENOENT) {
        return BlockEntry::Present;  // not known to be missing: the view decides
    }
    return ::lstat(path.c_str(), &st) == 0 ? BlockEntry::Missing : BlockEntry::NoDirectory;
}

}  // namespace

// A block link whose device is not there yet: at boot the volume behind it is
// activated only once the bcache device under it has been registered, so no
// device of the OSD can be judged yet. The link is followed as the inventory
// follows it, inside /dev only, and nothing is opened.
bool BlockDeviceAwaited(const OsdTarget& osd)
{
    if (osd.path.empty() || IsUserMounted(osd.path)) {
        return false;
    }
    OsdLinkTarget target;
    return FollowOsdLink(osd.path + kOsdBlockSuffix, target) == kOsdLinkAwaited;
}

namespace {

}  // namespace

// Asked of the service manager only for an OSD's start, within the wait's deadline.
DaemonState AskDaemonState(std::string& activeState)
{
    const std::string command = std::string("systemctl show --property=ActiveState --property=Job ") + kDaemonUnit;
    RawPipe pipe(OpenCommandStream(command.c_str(), "r"));
    if (pipe.Get() == nullptr) {
        std::fprintf(stderr, "vaskor_cache: cannot run systemctl: %s\n", std::strerror(errno));
        return DaemonState::Unknown;
    }
    std::string shown;
    char line[256];
    // Two short lines are all there is; the rest of a longer answer says nothing.
    while (shown.size() < sizeof(line) * 4 && std::fgets(line, sizeof(line), pipe.Get()) != nullptr) {
        shown += line;
    }
    return DaemonStateOf(shown, activeState);
}

namespace {

void SetTheDeadline(unsigned int waitSeconds, long& deadline)
{
    deadline = MonotonicMs() + static_cast<long>(std::min(waitSeconds, kMaxOsdWaitSeconds)) * 1000L;
    // Without a wait the one view keeps the commands' own bounds.
    if (waitSeconds != 0) {
        BoundCommandsBy(deadline);
    }
}

int WaitForOsd(StatusForm form, const std::string& version, const OsdTarget& osd, unsigned int waitSeconds,
               long deadline)
{
    bool told = false;
    bool deviceAwaited = false;
    std::vector<DeviceStatus> devices;
    for (;;) {
        devices.clear();
        // Until the link's device is there, one stat a round is all the wait does:
        // at boot several OSDs wait at once, and an LVM listing each a second
        // would only slow the registrations they wait for.
        deviceAwaited = waitSeconds != 0 && BlockDeviceAwaited(osd);
        if (!deviceAwaited) {
            OsdInfoMap daemonInventory(kOsdBasePath, kOsdClusterRoot, kOsdRookRoot, kOsdMicroCephRoot);
            StatusInventory inventory(daemonInventory);
            if (!TakeOsdView(kDevDir, inventory, osd, devices)) {
                return kStatusCannotView;
            }
            deviceAwaited = devices.empty() && BlockDeviceAwaited(osd);
        }
        if ((StatusExitCode(devices) == 0 && !deviceAwaited) || MonotonicMs() >= deadline) {
            break;
        }
        if (!told) {
            const std::string waited = deviceAwaited ? std::string("the device of its block link") : Waited(devices);
            std::fprintf(stderr, "vaskor_cache: %s: waiting up to %u s for %s\n", PrintableName(osd.directory).c_str(),
                         waitSeconds, waited.c_str());
            told = true;
        }
        SleepMs(std::min(kOsdWaitStepMs, std::max(0L, deadline - MonotonicMs())));
        // A view begun at the deadline would have no time left for LVM: the last
        // one taken stands.
        if (MonotonicMs() >= deadline) {
            break;
        }
    }
    const std::string text = FormatStatusAs(form, devices, version);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vaskor_cache: cannot write the status: %s\n", std::strerror(errno));
        return kStatusCannotView;
    }
    if (deviceAwaited) {
        std::fprintf(stderr, "vaskor_cache: %s: the device of its block link is not there\n",
                     PrintableName(osd.directory).c_str());
        return kStatusLeftToDo;
    }
    return StatusExitCode(devices);
}

bool CanView()
{
    SetLogSink(LogSink::StandardError);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "vaskor_cache: --status needs root: it reads the disks' caching pages\n");
        return false;
    }
    return true;
}

bool NoBlockYet(const OsdTarget& osd, bool evenWithoutDirectory, long deadline)
{
    const BlockEntry block = osd.path.empty() ? BlockEntry::Present : BlockEntryOf(osd.path);
    if (block == BlockEntry::Present || (block == BlockEntry::NoDirectory && !evenWithoutDirectory)) {
        return false;
    }
    if (KnownByTags(osd, deadline)) {
        std::fprintf(stderr, "vaskor_cache: %s: no block link, known by its lvm tags\n",
                     PrintableName(osd.directory).c_str());
        return false;
    }
    std::fprintf(stderr,
                 "vaskor_cache: %s: no block link yet, not waiting (the daemon deals with it once it is made)\n",
                 PrintableName(osd.path).c_str());
    return true;
}

}  // namespace

bool OsdOfUnit(const std::string& unit, OsdTarget& target)
{
    const std::string suffix = ".service";
    const std::string packaged = "ceph-osd@";
    if (!EndsWith(unit, suffix)) {
        return false;
    }
    const std::string name = unit.substr(0, unit.size() - suffix.size());
    if (name.compare(0, packaged.size(), packaged) == 0) {
        const std::string id = name.substr(packaged.size());
        if (!IsOsdIdText(id)) {
            return false;
        }
        target = OsdTarget{"ceph-" + id, "", std::string(kOsdBasePath) + "ceph-" + id, id};
        return true;
    }
    // "ceph-" + cluster fsid + "@" + daemon directory name.
    const size_t at = 5 + kOsdFsidLength;
    if (name.size() <= at || name.compare(0, 5, "ceph-") != 0 || name[at] != '@') {
        return false;
    }
    const std::string cluster = name.substr(5, kOsdFsidLength);
    const std::string daemon = name.substr(at + 1);
    if (!IsClusterDirName(cluster) || !IsOsdDaemonDirName(daemon)) {
        return false;
    }
    target = OsdTarget{daemon, cluster, std::string(kOsdClusterRoot) + cluster + "/" + daemon, OsdIdOfName(daemon)};
    return true;
}

bool IsTaggedTarget(const std::string& osdId, const std::string& clusterFsid, const std::string& name,
                    const OsdTarget& target)
{
    if (target.osdId.empty() || osdId != target.osdId) {
        return false;
    }
    if (!target.cluster.empty()) {
        return clusterFsid == target.cluster;
    }
    return name == target.directory || target.directory == kOsdDaemonPrefix + osdId;
}

DaemonState DaemonStateOf(const std::string& shown, std::string& activeState)
{
    bool stateSeen = false;
    bool jobQueued = false;
    size_t pos = 0;
    while (pos < shown.size()) {
        size_t end = shown.find('\n', pos);
        if (end == std::string::npos) {
            end = shown.size();
        }
        const std::string line = shown.substr(pos, end - pos);
        pos = end + 1;
        if (line.compare(0, 12, "ActiveState=") == 0) {
            activeState = line.substr(12);
            stateSeen = true;
        } else if (line.compare(0, 4, "Job=") == 0) {
            jobQueued = line.size() > 4 && line.substr(4) != "0";
        }
    }
    if (!stateSeen) {
        return DaemonState::Unknown;
    }
    if (jobQueued || activeState == "active" || activeState == "activating" || activeState == "reloading" ||
        activeState == "refreshing") {
        return DaemonState::Running;
    }
    if (activeState == "inactive" || activeState == "failed" || activeState == "deactivating" ||
        activeState == "maintenance") {
        return DaemonState::NotRunning;
    }
    return DaemonState::Unknown;
}

bool TakeOsdView(const std::string& devDir, StatusInventory& inventory, const OsdTarget& osd,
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
        if (!IsBcacheEntry(entry)) {
            continue;
        }
        const OsdView view = inventory.OsdFor(entry->d_name);
        // An unanswered LVM listing ties nothing: such a device is not known to be
        // another OSD's, so it may be this one's.
        if (!IsTheTarget(view, osd) && !(inventory.Failed() && view.directory.empty())) {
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
    long deadline = 0;
    SetTheDeadline(waitSeconds, deadline);
    if (!CanView()) {
        return kStatusCannotView;
    }
    const bool named = osd.find('/') == std::string::npos;
    const OsdTarget target{osd, "", named ? std::string(kOsdBasePath) + osd : std::string(), OsdIdOfName(osd)};
    // Only an OSD directory that is there and has no block entry is skipped: the
    // name may also be a containerised OSD's ("osd.3").
    if (waitSeconds != 0 && NoBlockYet(target, false, deadline)) {
        return 0;
    }
    return WaitForOsd(form, version, target, waitSeconds, deadline);
}

int UnitStartMain(const std::string& version, const std::string& unit, const std::string& osd, unsigned int waitSeconds)
{
    OsdTarget target;
    // Every Ceph unit runs this; all but an OSD's leave at once, asking nothing.
    if (!OsdOfUnit(unit, target)) {
        return 0;
    }
    long deadline = 0;
    SetTheDeadline(waitSeconds, deadline);
    if (!CanView()) {
        return kStatusCannotView;
    }
    if (!osd.empty() && target.cluster.empty()) {
        target.directory = osd;
        target.path = std::string(kOsdBasePath) + osd;
        target.osdId = OsdIdOfName(osd);
    }
    if (waitSeconds != 0) {
        if (NoBlockYet(target, true, deadline)) {
            return 0;
        }
        // The unit is not ordered after the daemon (a containerised OSD's is not):
        // a daemon that is starting is waited for, one that is down is not.
        std::string state;
        const DaemonState daemon = AskDaemonState(state);
        if (daemon == DaemonState::NotRunning) {
            std::fprintf(stderr, "vaskor_cache: %s: %s is %s, not waiting\n", PrintableName(target.directory).c_str(),
                         kDaemonUnit, PrintableName(state).c_str());
            return 0;
        }
        if (daemon == DaemonState::Unknown) {
            std::fprintf(stderr, "vaskor_cache: %s: cannot tell whether %s runs; waiting\n",
                         PrintableName(target.directory).c_str(), kDaemonUnit);
        }
    }
    return WaitForOsd(StatusForm::Table, version, target, waitSeconds, deadline);
}

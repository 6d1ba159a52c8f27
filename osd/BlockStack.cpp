#include "BlockStack.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "Guards.h"
#include "LogWriter.h"
#include "OsdLink.h"
#include "OsdPaths.h"
#include "Result.h"
#include "securec.h"

namespace {

// dm/name and dm/uuid hold at most 128 characters and a newline.
constexpr int kDmAttributeSize = 256;
// The kernel names every device-mapper device "dm-<minor>"; only they have dm/.
constexpr std::string_view kDmNamePrefix = "dm-";

std::string LastComponent(std::string_view path)
{
    const size_t last = path.rfind('/');
    return last == std::string_view::npos ? std::string() : std::string(path.substr(last + 1));
}

std::string ComponentBeforeLast(std::string_view path)
{
    const size_t last = path.rfind('/');
    if (last == std::string_view::npos || last == 0) {
        return std::string();
    }
    const size_t before = path.rfind('/', last - 1);
    return before == std::string_view::npos ? std::string() : std::string(path.substr(before + 1, last - before - 1));
}

// Formats one of the "/sys/class/block/%s..." patterns with a kernel name into a
// cleared path buffer of kPathBufSize bytes; false after logging when it does not fit.
bool FormatDevicePath(char* buf, const char* pattern, const std::string& name)
{
    (void)memset_s(buf, kPathBufSize, 0, kPathBufSize);
    if (snprintf_s(buf, kPathBufSize, kPathMaxChars, pattern, name.c_str()) >= 0) {
        return true;
    }
    // The pattern as the message, with the name in its place.
    const std::string_view text(pattern);
    const size_t at = text.find("%s");
    const int headLength = static_cast<int>(at == std::string_view::npos ? text.size() : at);
    const char* tail = at == std::string_view::npos ? "" : pattern + at + 2;
    WriteLog(kLogError, "snprintf_s %.*s%s%s error\n", headLength, pattern, name.c_str(), tail);
    return false;
}

}  // namespace

bool BlockStack::Reaches(const std::string& bcache) const
{
    return std::any_of(reached.begin(), reached.end(),
                       [&](const BcacheReach& reach) { return reach.bcache == bcache; });
}

bool IsDbOnSameBcache(const BlockStack& block, const BlockStack& db)
{
    return std::any_of(db.reached.begin(), db.reached.end(),
                       [&](const BcacheReach& reach) { return block.Reaches(reach.bcache); });
}

// The state of one GetBlockStack call.
struct BlockStackProbe::Walk {
    Walk(const std::string& path, BlockStack& into) : linkPath(path), stack(into) {}

    const std::string& linkPath;
    BlockStack& stack;
    int reads = 0;
    std::vector<BlockLayer> layers;  // the devices above the one being walked
    std::set<std::string> done;      // devices walked to the end already

    // Takes one call from the budget; false (logged) once it is spent.
    bool Charge()
    {
        if (reads >= kBlockStackMaxReads) {
            WriteLog(kLogWarning, "block stack of %s needs more than %d reads\n", linkPath.c_str(),
                     kBlockStackMaxReads);
            return false;
        }
        ++reads;
        return true;
    }
};

int BlockStackProbe::StatPath(const char* path, struct stat* st)
{
    OsdLinkTarget link;
    switch (FollowOsdLink(path, link, OsdDevDir())) {
        case kOsdLinkDevice:
        case kOsdLinkNotDevice:
            *st = link.node;
            return 0;
        case kOsdLinkRefused:
            // Not followed, so no device: what it is does not matter.
            *st = {};
            return 0;
        case kOsdLinkFailed:
            errno = link.err;
            return -1;
        default:
            errno = ENOENT;
            return -1;
    }
}

int BlockStackProbe::GetBlockStack(const std::string& linkPath, BlockStack& stack)
{
    stack = BlockStack();
    BlockStack found;
    Walk walk(linkPath, found);
    struct stat st {};
    // The first two calls always fit the budget.
    (void)walk.Charge();
    if (StatPath(linkPath.c_str(), &st) != 0) {
        const int err = errno;
        if (IsAbsentError(err)) {
            return kStackAbsent;
        }
        ReportProbeFailure("stat", linkPath, err);
        return kStackReadFailed;
    }
    if (!S_ISBLK(st.st_mode)) {
        WriteLog(kLogWarning, "%s is not a block device\n", linkPath.c_str());
        return kStackNotBlockDevice;
    }
    // The node's number, not its name: /dev/mapper/<name> may be the node itself
    // where no udev makes it a link to ../dm-N.
    char sysPath[kPathBufSize];
    char resolved[kPathBufSize];
    (void)memset_s(sysPath, sizeof(sysPath), 0, sizeof(sysPath));
    (void)memset_s(resolved, sizeof(resolved), 0, sizeof(resolved));
    const unsigned int devMajor = major(st.st_rdev);
    const unsigned int devMinor = minor(st.st_rdev);
    if (snprintf_s(sysPath, kPathBufSize, kPathMaxChars, kSysDevBlockPattern, devMajor, devMinor) < 0) {
        WriteLog(kLogError, "snprintf_s /sys/dev/block/%u:%u error\n", devMajor, devMinor);
        return kStackAbsent;
    }
    (void)walk.Charge();
    if (RealPath(sysPath, resolved) == nullptr) {
        const int err = errno;
        // A node left behind by a device the kernel no longer has.
        if (IsAbsentError(err)) {
            return kStackAbsent;
        }
        ReportProbeFailure("realpath", sysPath, err);
        return kStackReadFailed;
    }
    found.device = LastComponent(resolved);
    if (found.device.empty()) {
        return kStackAbsent;
    }
    const int ret = WalkDevice(walk, found.device, 0);
    if (ret == kStackResolved) {
        stack = std::move(found);
    }
    return ret;
}

int BlockStackProbe::WalkDevice(Walk& walk, const std::string& name, int depth)
{
    for (const BlockLayer& above : walk.layers) {
        if (above.name == name) {
            WriteLog(kLogWarning, "block stack of %s loops at %s\n", walk.linkPath.c_str(), name.c_str());
            return kStackLoop;
        }
    }
    if (depth > kBlockStackMaxDepth) {
        WriteLog(kLogWarning, "block stack of %s deeper than %d levels\n", walk.linkPath.c_str(), kBlockStackMaxDepth);
        return kStackTooDeep;
    }
    // A second way down to a device (two partitions of one disk under one mapping).
    if (walk.done.count(name) != 0) {
        return kStackResolved;
    }
    char path[kPathBufSize];
    if (!FormatDevicePath(path, kSysPartitionPattern, name)) {
        return kStackAbsent;
    }
    if (!walk.Charge()) {
        return kStackTooLarge;
    }
    BlockLayer layer;
    layer.name = name;
    if (Access(path, F_OK) == 0) {
        layer.partition = true;
    } else if (!IsAbsentError(errno)) {
        ReportProbeFailure("access", path, errno);
        return kStackReadFailed;
    }
    std::vector<std::string> lowers;
    int ret = kStackResolved;
    if (layer.partition) {
        std::string parent;
        ret = ReadPartitionParent(walk, name, parent);
        lowers.push_back(parent);
    } else if (CheckBcacheName(name) == kResultOk) {
        // A whole bcache device: what lies under it is the driver's own business.
        walk.stack.reached.push_back(BcacheReach{name, walk.layers});
        walk.done.insert(name);
        return kStackResolved;
    } else {
        ret = ReadSlaves(walk, name, lowers);
    }
    if (ret != kStackResolved) {
        return ret;
    }
    walk.layers.push_back(layer);
    for (const std::string& lower : lowers) {
        ret = WalkDevice(walk, lower, depth + 1);
        if (ret != kStackResolved) {
            return ret;
        }
    }
    walk.layers.pop_back();
    walk.done.insert(name);
    return kStackResolved;
}

int BlockStackProbe::ReadPartitionParent(Walk& walk, const std::string& name, std::string& parent)
{
    // A partition's directory lies in its disk's: .../block/bcache0/bcache0p1.
    char path[kPathBufSize];
    char resolved[kPathBufSize];
    if (!FormatDevicePath(path, kSysClassBlockPattern, name)) {
        return kStackAbsent;
    }
    (void)memset_s(resolved, sizeof(resolved), 0, sizeof(resolved));
    if (!walk.Charge()) {
        return kStackTooLarge;
    }
    if (RealPath(path, resolved) == nullptr) {
        const int err = errno;
        if (IsAbsentError(err)) {
            return kStackAbsent;
        }
        ReportProbeFailure("realpath", path, err);
        return kStackReadFailed;
    }
    parent = ComponentBeforeLast(resolved);
    return parent.empty() ? kStackAbsent : kStackResolved;
}

int BlockStackProbe::ReadSlaves(Walk& walk, const std::string& name, std::vector<std::string>& slaves)
{
    char path[kPathBufSize];
    if (!FormatDevicePath(path, kSysSlavesPattern, name)) {
        return kStackAbsent;
    }
    if (!walk.Charge()) {
        return kStackTooLarge;
    }
    // Listed in full and closed before the walk goes down: one stream at a time.
    DirGuard dir(*this, OpenDir(path));
    if (dir.Get() == nullptr) {
        const int err = errno;
        // Nothing recorded under it: a disk.
        if (IsAbsentError(err)) {
            return kStackResolved;
        }
        ReportProbeFailure("opendir", path, err);
        return kStackReadFailed;
    }
    for (;;) {
        if (!walk.Charge()) {
            return kStackTooLarge;
        }
        // readdir tells the end of the listing from a failure only through errno.
        errno = 0;
        const struct dirent* entry = ReadDir(dir.Get());
        if (entry == nullptr) {
            const int err = errno;
            if (err != 0) {
                ReportProbeFailure("readdir", path, err);
                return kStackReadFailed;
            }
            return kStackResolved;
        }
        if (!IsUnreadableEntryName(entry->d_name)) {
            slaves.emplace_back(entry->d_name);
        }
    }
}

int BlockStackProbe::DescribeBlockStack(BlockStack& stack)
{
    // A layer under several bcache devices (a logical volume over two) is read once.
    std::map<std::string, std::pair<std::string, std::string>> known;
    int ret = kResultOk;
    for (BcacheReach& reach : stack.reached) {
        for (BlockLayer& layer : reach.layers) {
            if (layer.name.compare(0, kDmNamePrefix.size(), kDmNamePrefix) != 0) {
                continue;
            }
            auto it = known.find(layer.name);
            if (it == known.end()) {
                std::string uuid;
                std::string dmName;
                if (ReadDmAttribute(layer.name, kSysDmUuidPattern, uuid) != kResultOk ||
                    ReadDmAttribute(layer.name, kSysDmNamePattern, dmName) != kResultOk) {
                    ret = kResultFailed;
                }
                // "CRYPT-LUKS2-<uuid>-<name>", "LVM-<vg uuid><lv uuid>", "mpath-<wwid>".
                it = known.emplace(layer.name, std::make_pair(uuid.substr(0, uuid.find('-')), dmName)).first;
            }
            layer.dmKind = it->second.first;
            layer.dmName = it->second.second;
        }
    }
    return ret;
}

int BlockStackProbe::ReadDmAttribute(const std::string& name, const char* pattern, std::string& value)
{
    char path[kPathBufSize];
    if (!FormatDevicePath(path, pattern, name)) {
        return kResultFailed;
    }
    FdGuard fd(*this, Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.Get() < 0) {
        const int err = errno;
        ReportProbeFailure("open", path, err);
        return IsAbsentError(err) ? kResultOk : kResultFailed;
    }
    char data[kDmAttributeSize];
    (void)memset_s(data, sizeof(data), 0, sizeof(data));
    const ssize_t count = Read(fd.Get(), data, kDmAttributeSize - 1);
    if (count < 0) {
        ReportProbeFailure("read", path, errno);
        return kResultFailed;
    }
    value.assign(data, static_cast<size_t>(count));
    while (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return kResultOk;
}

// Following an OSD's block link down the kernel's record of stacked devices: the
// layouts Ceph makes (dm-crypt, LVM, both in either order, partitions), what a
// broken or hostile sysfs shows, and what each costs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BlockStack.h"
#include "LogCapture.h"

namespace {

// Replaces each system call of the stack walk with an answer computed from an in-memory device
// table, so the tests need neither real block devices nor root. A test builds a ModelledHost, sets
// linkTarget and possibly faults, and calls GetBlockStack, which reaches the overrides through the
// base class; DescribeBlockStack then works on the stack that call filled. Most overrides pass
// through Fails, which counts the call and injects the scripted errno, so one host yields results,
// cost and failure handling together. Log lines, the failure count of a RebuildScope and the open
// handle counters are compared afterwards.
constexpr unsigned int kModelMajor = 252;
// The one path StatPath answers for. The fault keys and expected messages in the failure test
// spell it out literally, so a change here has to be made there too.
const std::string kLink = "/var/lib/ceph/osd/ceph-0/block";

// One block device as sysfs shows it.
struct ModelDevice {
    // Not explicit, so the tables below can write a whole device as {"bcache0"} and a partition as
    // {"bcache2p1", {}, "bcache2"}, with the empty list holding the place of slaves.
    ModelDevice(std::string deviceName, std::vector<std::string> lower = {}, std::string diskName = "",
                std::string uuid = "", std::string mapName = "")
        : name(std::move(deviceName)),
          slaves(std::move(lower)),
          disk(std::move(diskName)),
          dmUuid(std::move(uuid)),
          dmName(std::move(mapName))
    {
    }
    // Needed by devices_[name] in ModelledHost, which default-constructs the value before the
    // assignment.
    ModelDevice() = default;

    std::string name;
    std::vector<std::string> slaves;  // devices under it (slaves/)
    // Empty means a whole device. This one field decides whether a partition file exists, whether
    // slaves/ exists and where RealPath places the device.
    std::string disk;                 // the disk of a partition
    std::string dmUuid;
    std::string dmName;
};

// A host's block devices and /dev, served through the probe's overridable
// operations. faults fails "<operation> <path>" with an errno.
class ModelledHost : public BlockStackProbe {
public:
    // A device's minor number is its position in the list, since the map's size is read before the
    // device is added. In the failure test dm-2 is the sixth entry and so becomes 252:5, the
    // number its fault keys use; reordering that list would break them. Names must be distinct, or
    // two devices could end up with one number.
    explicit ModelledHost(const std::vector<ModelDevice>& devices)
    {
        for (const ModelDevice& device : devices) {
            minors_[device.name] = static_cast<unsigned int>(devices_.size());
            devices_[device.name] = device;
        }
    }

    // The link's target: a device's kernel name, "file" for a regular file, or
    // "unknown" for a node whose number the kernel does not know; "" for none.
    std::string linkTarget;
    // The path must match exactly what the probe passes. A key that matches nothing is silently
    // ignored, and the call then succeeds as modelled.
    std::map<std::string, int> faults;
    // Failed calls count as well, because Fails increments before it looks for a fault.
    std::map<std::string, int> calls;  // by operation
    // Raised by a successful open and lowered by a close, so anything but zero after a call means
    // a leaked or doubly closed handle. openFds works the same way for files.
    int openDirs = 0;
    int openFds = 0;

    // Sums the operations the walk itself uses. Directory closes, and the open and read calls that
    // fetch device-mapper names, are left out, so DescribeBlockStack can be shown to add nothing
    // here. find is used because operator[] would insert and cannot be called on a const map.
    int Reads() const
    {
        int reads = 0;
        for (const char* op : {"stat", "realpath", "access", "opendir", "readdir"}) {
            auto it = calls.find(op);
            reads += it == calls.end() ? 0 : it->second;
        }
        return reads;
    }

    int StatPath(const char* path, struct stat* st) override
    {
        if (Fails("stat", path)) {
            return -1;
        }
        std::memset(st, 0, sizeof(*st));
        if (path != kLink || linkTarget.empty()) {
            return Errno(ENOENT);
        }
        if (linkTarget == "file") {
            st->st_mode = S_IFREG | 0644;
            return 0;
        }
        st->st_mode = S_IFBLK | 0660;
        // No table here comes near 4000 devices, so that minor matches none and the following
        // RealPath gives ENOENT. A linkTarget that is not in the model makes at() throw instead of
        // passing as a missing device.
        st->st_rdev = makedev(kModelMajor, linkTarget == "unknown" ? 4000 : minors_.at(linkTarget));
        return 0;
    }

    // Answers two kinds of path: /sys/dev/block/<major>:<minor>, looked up by number, and
    // /sys/class/block/<name>, looked up by name. Both give the same directory, whose last
    // component is the kernel name and, for a partition, whose parent is the disk.
    char* RealPath(const char* path, char* resolved) override
    {
        if (Fails("realpath", path)) {
            return nullptr;
        }
        std::string name;
        unsigned int major = 0;
        unsigned int minor = 0;
        if (std::sscanf(path, "/sys/dev/block/%u:%u", &major, &minor) == 2) {
            for (const auto& [device, number] : minors_) {
                if (major == kModelMajor && number == minor) {
                    name = device;
                }
            }
        } else {
            name = ClassEntry(path, "");
        }
        // Also catches the empty name left by an unknown number or a path of another form, as no
        // modelled device has an empty name.
        if (devices_.count(name) == 0) {
            errno = ENOENT;
            return nullptr;
        }
        // The caller's buffer must hold 4096 bytes; a null buffer, which the real realpath
        // accepts, is not supported.
        std::snprintf(resolved, 4096, "%s", SysDir(name).c_str());
        return resolved;
    }

    int Access(const char* path, int) override
    {
        if (Fails("access", path)) {
            return -1;
        }
        // The partition file exists in sysfs for partitions only, so success means a partition and
        // ENOENT a whole device. An unknown name gives ENOENT too.
        auto it = devices_.find(ClassEntry(path, "/partition"));
        return it != devices_.end() && !it->second.disk.empty() ? 0 : Errno(ENOENT);
    }

    DIR* OpenDir(const char* path) override
    {
        if (Fails("opendir", path)) {
            return nullptr;
        }
        auto it = devices_.find(ClassEntry(path, "/slaves"));
        // A partition has no slaves directory of its own, so it fails like an unknown device. A
        // whole device with nothing under it still opens, and lists only the two dot entries.
        if (it == devices_.end() || !it->second.disk.empty()) {
            errno = ENOENT;
            return nullptr;
        }
        // The handle given out is the address of this element. A std::list keeps that address
        // valid while further directories are opened, which a vector would not.
        Listing& listing = listings_.emplace_back();
        listing.path = path;
        // A real directory stream returns these two as well, so the walk has to skip them, and
        // they count as reads: a disk with no slaves costs three readdir calls, the last being the
        // end.
        for (const std::string& name : {std::string("."), std::string("..")}) {
            listing.entries.push_back(Entry(name));
        }
        for (const std::string& slave : it->second.slaves) {
            listing.entries.push_back(Entry(slave));
        }
        ++openDirs;
        // The pointer is only a token for ReadDir and CloseDir of this class; handing it to the C
        // library's readdir would be undefined behaviour.
        return reinterpret_cast<DIR*>(&listing);
    }

    struct dirent* ReadDir(DIR* dir) override
    {
        Listing& listing = *reinterpret_cast<Listing*>(dir);
        if (Fails("readdir", listing.path)) {
            return nullptr;
        }
        // The end of the listing returns nullptr and leaves errno alone, while a fault returns
        // nullptr and sets it. A caller can tell them apart only if it clears errno before the
        // call.
        return listing.next < listing.entries.size() ? &listing.entries[listing.next++] : nullptr;
    }

    int CloseDir(DIR*) override
    {
        ++calls["closedir"];
        --openDirs;
        return 0;
    }

    int Open(const char* path, int, int) override
    {
        if (Fails("open", path)) {
            return -1;
        }
        // Tries the path as a uuid file, then as a name file. ClassEntry returns "" for the wrong
        // suffix, which finds no device, so at most one of the two lookups can match.
        std::string name = ClassEntry(path, "/dm/uuid");
        auto it = devices_.find(name);
        if (it != devices_.end()) {
            return OpenText(path, it->second.dmUuid);
        }
        it = devices_.find(ClassEntry(path, "/dm/name"));
        return it != devices_.end() ? OpenText(path, it->second.dmName) : Errno(ENOENT);
    }

    ssize_t Read(int fd, void* buf, int size) override
    {
        // at() throws for a descriptor that was closed or never issued, so a use after close ends
        // the test rather than reading something else.
        const auto& [path, text] = files_.at(fd);
        if (Fails("read", path)) {
            return -1;
        }
        // There is no file offset: each call starts at the beginning of the text. That suits a
        // caller reading once into a large enough buffer, whereas one looping until 0 would not
        // finish.
        const size_t count = std::min(text.size(), static_cast<size_t>(size));
        std::memcpy(buf, text.data(), count);
        return static_cast<ssize_t>(count);
    }

    int Close(int fd) override
    {
        files_.erase(fd);
        --openFds;
        return 0;
    }

private:
    struct Listing {
        std::string path;
        std::vector<struct dirent> entries;
        size_t next = 0;
    };

    static struct dirent Entry(const std::string& name)
    {
        struct dirent entry;
        std::memset(&entry, 0, sizeof(entry));
        std::snprintf(entry.d_name, sizeof(entry.d_name), "%s", name.c_str());
        // Entries under slaves/ are symbolic links in sysfs, so a walk that accepted only
        // directories would find nothing here either.
        entry.d_type = DT_LNK;
        return entry;
    }

    // Returns -1 so that a failing override can set errno and return in one expression.
    static int Errno(int err)
    {
        errno = err;
        return -1;
    }

    // Each override calls this first, so an injected fault wins over what the model would answer.
    // Faults are permanent: they hit every matching call until the test removes them.
    bool Fails(const std::string& op, const std::string& path)
    {
        ++calls[op];
        auto it = faults.find(op + " " + path);
        if (it == faults.end()) {
            return false;
        }
        errno = it->second;
        return true;
    }

    // "<name>" of "/sys/class/block/<name><suffix>", or "".
    static std::string ClassEntry(const std::string& path, const std::string& suffix)
    {
        const std::string prefix = "/sys/class/block/";
        // The size test must come before the suffix comparison, whose start would wrap around for
        // a path shorter than the suffix. It also keeps prefix and suffix from overlapping, so the
        // length taken below cannot be negative.
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() < prefix.size() + suffix.size() ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return "";
        }
        const std::string name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
        // A remaining slash means a deeper path than asked for. "/sys/class/block/dm-5/dm/name"
        // with an empty suffix gives "", but with "/dm/name" gives "dm-5".
        return name.find('/') == std::string::npos ? name : "";
    }

    std::string SysDir(const std::string& name) const
    {
        const ModelDevice& device = devices_.at(name);
        // Nests a partition in its disk's directory: bcache1p1 becomes
        // /sys/devices/virtual/block/bcache1/bcache1p1. The disk must be in the model too, or at()
        // throws.
        return device.disk.empty() ? "/sys/devices/virtual/block/" + name : SysDir(device.disk) + "/" + name;
    }

    int OpenText(const std::string& path, const std::string& text)
    {
        // Adds the newline that sysfs puts after a value, so the probe has to strip it. The path
        // is kept beside the text because Read knows only the descriptor but looks up faults by
        // path.
        files_[nextFd_] = {path, text + "\n"};
        ++openFds;
        return nextFd_++;
    }

    std::map<std::string, ModelDevice> devices_;
    std::map<std::string, unsigned int> minors_;
    std::list<Listing> listings_;
    std::map<int, std::pair<std::string, std::string>> files_;
    // Never reused, so a stale descriptor cannot reach a file opened later.
    int nextFd_ = 100;
};

std::vector<std::string> ReachedNames(const BlockStack& stack)
{
    std::vector<std::string> names;
    for (const BcacheReach& reach : stack.reached) {
        names.push_back(reach.bcache);
    }
    return names;
}

// Outermost layer first, from the link's device downwards. The bcache device itself is not among
// the layers, which is why a link straight to bcache0 expects an empty list.
std::vector<std::string> LayerNames(const BcacheReach& reach)
{
    std::vector<std::string> names;
    for (const BlockLayer& layer : reach.layers) {
        names.push_back(layer.name + (layer.partition ? "(part)" : ""));
    }
    return names;
}

// A chain of device-mapper devices dm-0 over dm-1 ... over dm-<count-1> over bottom.
std::vector<ModelDevice> Chain(int count, const std::string& bottom)
{
    std::vector<ModelDevice> devices;
    for (int i = 0; i < count; ++i) {
        // The last mapping lies on bottom, so Chain(8, "bcache0") gives dm-0 to dm-7 with dm-7
        // over bcache0: eight levels, the deepest stack still accepted.
        devices.push_back({"dm-" + std::to_string(i), {i + 1 < count ? "dm-" + std::to_string(i + 1) : bottom}});
    }
    devices.push_back({bottom});
    return devices;
}

// One mapping over count bcache devices. With 60 of them a full walk would take 127 reads: 3 to
// reach dm-0, 1 opendir, 63 readdir and 60 access calls, well past the limit of 64.
std::vector<ModelDevice> Wide(int count)
{
    ModelDevice lv{"dm-0"};
    std::vector<ModelDevice> devices;
    for (int i = 0; i < count; ++i) {
        lv.slaves.push_back("bcache" + std::to_string(i));
        devices.push_back({"bcache" + std::to_string(i)});
    }
    // Added last because push_back copies: slaves appended afterwards would not reach the model.
    devices.push_back(lv);
    return devices;
}

struct Layout {
    const char* label;
    std::vector<ModelDevice> devices;
    std::string linkTarget;
    int result;
    std::vector<std::string> reached;
    std::vector<std::string> firstLayers;  // of the first bcache device reached
    // An exact figure, not a bound. For dm-crypt over bcache it is 9: stat, realpath and access
    // for dm-0, one opendir, four readdir (two dots, bcache1, the end), and access for bcache1. A
    // whole bcache device ends the descent, so its slaves are never listed.
    int reads;                             // stat, realpath, access, opendir, readdir
    std::string warning;                   // the one WARNING expected, or ""
    // Of each bcache device reached after the first, in walk order.
    std::vector<std::vector<std::string>> laterLayers = {};
};

TEST(GetBlockStack, FollowsEveryLayoutDownToTheWholeBcacheDevices)
{
    // The counts also fix that a device is visited once. In the diamond, dm-1 costs its own 6
    // reads and bcache0p1 none the second time, giving 24. The loop ends at 14, as dm-0 is
    // recognised on the way down before any read of it.
    const std::vector<Layout> kLayouts = {
        {"bcache direct (raw)", {{"bcache0"}}, "bcache0", kStackResolved, {"bcache0"}, {}, 3, ""},
        {"dm-crypt over bcache",
         {{"bcache1"}, {"dm-0", {"bcache1"}}},
         "dm-0",
         kStackResolved,
         {"bcache1"},
         {"dm-0"},
         9,
         ""},
        {"LV over bcache", {{"bcache0"}, {"dm-4", {"bcache0"}}}, "dm-4", kStackResolved, {"bcache0"}, {"dm-4"}, 9, ""},
        {"dm-crypt over LV over bcache",
         {{"bcache1"}, {"dm-5", {"bcache1"}}, {"dm-6", {"dm-5"}}},
         "dm-6",
         kStackResolved,
         {"bcache1"},
         {"dm-6", "dm-5"},
         15,
         ""},
        {"LV over dm-crypt over bcache (LVM on an encrypted PV)",
         {{"bcache2"}, {"dm-0", {"bcache2"}}, {"dm-1", {"dm-0"}}},
         "dm-1",
         kStackResolved,
         {"bcache2"},
         {"dm-1", "dm-0"},
         15,
         ""},
        {"partition of a bcache device",
         {{"bcache2"}, {"bcache2p1", {}, "bcache2"}},
         "bcache2p1",
         kStackResolved,
         {"bcache2"},
         {"bcache2p1(part)"},
         5,
         ""},
        {"LV over a partition of a bcache device",
         {{"bcache0"}, {"bcache0p1", {}, "bcache0"}, {"dm-0", {"bcache0p1"}}},
         "dm-0",
         kStackResolved,
         {"bcache0"},
         {"dm-0", "bcache0p1(part)"},
         11,
         ""},
        {"LV spanning two bcache devices",
         {{"bcache3"}, {"bcache4"}, {"dm-0", {"bcache3", "bcache4"}}},
         "dm-0",
         kStackResolved,
         {"bcache3", "bcache4"},
         {"dm-0"},
         11,
         "",
         {{"dm-0"}}},
        {"mapping over two partitions of one bcache device",
         {{"bcache0"},
          {"bcache0p1", {}, "bcache0"},
          {"bcache0p2", {}, "bcache0"},
          {"dm-0", {"bcache0p1", "bcache0p2"}}},
         "dm-0",
         kStackResolved,
         {"bcache0"},
         {"dm-0", "bcache0p1(part)"},
         14,
         ""},
        // The walk's way back up: a device reached after another subtree has its own layers.
        {"LV over an encrypted volume and a partition",
         {{"bcache0"},
          {"bcache1"},
          {"bcache1p1", {}, "bcache1"},
          {"dm-1", {"bcache0"}},
          {"dm-2", {"dm-1", "bcache1p1"}}},
         "dm-2",
         kStackResolved,
         {"bcache0", "bcache1"},
         {"dm-2", "dm-1"},
         19,
         "",
         {{"dm-2", "bcache1p1(part)"}}},
        // Two ways down to one mapping are no loop.
        {"mapping over two logical volumes of one partition (a diamond)",
         {{"bcache0"},
          {"bcache0p1", {}, "bcache0"},
          {"dm-0", {"bcache0p1"}},
          {"dm-1", {"bcache0p1"}},
          {"dm-2", {"dm-0", "dm-1"}}},
         "dm-2",
         kStackResolved,
         {"bcache0"},
         {"dm-2", "dm-0", "bcache0p1(part)"},
         24,
         ""},
        {"plain disk", {{"sdb"}}, "sdb", kStackResolved, {}, {}, 7, ""},
        {"LV over a solid-state partition",
         {{"nvme0n1"}, {"nvme0n1p1", {}, "nvme0n1"}, {"dm-2", {"nvme0n1p1"}}},
         "dm-2",
         kStackResolved,
         {},
         {},
         15,
         ""},
        {"eight levels over bcache",
         Chain(8, "bcache0"),
         "dm-0",
         kStackResolved,
         {"bcache0"},
         {"dm-0", "dm-1", "dm-2", "dm-3", "dm-4", "dm-5", "dm-6", "dm-7"},
         51,
         ""},
        {"loop in slaves",
         {{"dm-0", {"dm-1"}}, {"dm-1", {"dm-0"}}},
         "dm-0",
         kStackLoop,
         {},
         {},
         14,
         "block stack of " + kLink + " loops at dm-0"},
        {"nine levels over bcache",
         Chain(9, "bcache0"),
         "dm-0",
         kStackTooDeep,
         {},
         {},
         56,
         "block stack of " + kLink + " deeper than 8 levels"},
        {"LV over sixty devices",
         Wide(60),
         "dm-0",
         kStackTooLarge,
         {},
         {},
         64,
         "block stack of " + kLink + " needs more than 64 reads"},
        {"link to a regular file",
         {{"bcache0"}},
         "file",
         kStackNotBlockDevice,
         {},
         {},
         1,
         kLink + " is not a block device"},
        {"link to nothing", {{"bcache0"}}, "", kStackAbsent, {}, {}, 1, ""},
        {"node of no device the kernel has", {{"bcache0"}}, "unknown", kStackAbsent, {}, {}, 2, ""},
    };
    for (const Layout& c : kLayouts) {
        ModelledHost host(c.devices);
        host.linkTarget = c.linkTarget;
        LogCapture log;
        // Must exist before the walk, since it is asked afterwards for the failures counted.
        RebuildScope rebuild;
        BlockStack stack;
        // Leftover content shows that the walk resets its output: the name must be replaced on
        // success and emptied on every other result.
        stack.device = "stale";
        EXPECT_EQ(host.GetBlockStack(kLink, stack), c.result) << c.label;
        EXPECT_EQ(ReachedNames(stack), c.reached) << c.label;
        // front() on an empty vector is undefined. Nothing is lost by skipping, as the comparison
        // of names above has already checked whether a device was expected.
        if (!stack.reached.empty()) {
            EXPECT_EQ(LayerNames(stack.reached.front()), c.firstLayers) << c.label;
        }
        std::vector<std::vector<std::string>> laterLayers;
        for (size_t i = 1; i < stack.reached.size(); ++i) {
            laterLayers.push_back(LayerNames(stack.reached[i]));
        }
        EXPECT_EQ(laterLayers, c.laterLayers) << c.label;
        EXPECT_EQ(stack.device, c.result == kStackResolved ? c.linkTarget : "") << c.label;
        EXPECT_EQ(host.Reads(), c.reads) << c.label;
        EXPECT_EQ(host.openDirs, 0) << c.label;
        // What the host is like is no passing failure: nothing is owed again.
        EXPECT_EQ(rebuild.Failures(), 0u) << c.label;
        const std::vector<std::string> lines = log.Lines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << c.label << ": " << (lines.empty() ? "" : lines.front());
        } else {
            // Compares the whole log, so a second warning or an extra error line fails the case as
            // well.
            EXPECT_EQ(lines, std::vector<std::string>{"[WARNING][" + c.warning + "]"}) << c.label;
        }
    }
}

// Separates two kinds of errno. ENOENT is an answer about the host and is neither logged nor
// counted; other errors leave the answer unknown, so they are logged, counted once and reported as
// kStackReadFailed.
TEST(GetBlockStack, AReadThatFailsForAPassingReasonIsLoggedCountedAndTiesNothing)
{
    struct Case {
        const char* fault;
        int err;
        int result;
        unsigned long counted;
        const char* message;  // "" for none
    };
    const std::string slaves = "/sys/class/block/dm-1/slaves";
    // The faults on bcache1p1 come late: dm-1 lists dm-0 first, which has already led to bcache0.
    // The result must still be empty, because a partial stack would look like a complete one. The
    // last case resolves to nothing because the only way down passes through dm-1, which then
    // counts as the bottom.
    const Case kCases[] = {
        {"stat /var/lib/ceph/osd/ceph-0/block", EIO, kStackReadFailed, 1,
         "[ERROR][stat /var/lib/ceph/osd/ceph-0/block error:5 Input/output error]"},
        {"stat /var/lib/ceph/osd/ceph-0/block", ENOENT, kStackAbsent, 0, ""},
        {"realpath /sys/dev/block/252:5", EIO, kStackReadFailed, 1,
         "[ERROR][realpath /sys/dev/block/252:5 error:5 Input/output error]"},
        {"realpath /sys/dev/block/252:5", ENOENT, kStackAbsent, 0, ""},
        {"access /sys/class/block/dm-0/partition", EIO, kStackReadFailed, 1,
         "[ERROR][access /sys/class/block/dm-0/partition error:5 Input/output error]"},
        // Not knowing whether it is a partition is no answer: it is not walked as a disk.
        {"access /sys/class/block/bcache1p1/partition", EACCES, kStackReadFailed, 1,
         "[ERROR][access /sys/class/block/bcache1p1/partition error:13 Permission denied]"},
        {"opendir /sys/class/block/dm-1/slaves", EACCES, kStackReadFailed, 1,
         "[ERROR][opendir /sys/class/block/dm-1/slaves error:13 Permission denied]"},
        {"readdir /sys/class/block/dm-1/slaves", EIO, kStackReadFailed, 1,
         "[ERROR][readdir /sys/class/block/dm-1/slaves error:5 Input/output error]"},
        {"realpath /sys/class/block/bcache1p1", EIO, kStackReadFailed, 1,
         "[ERROR][realpath /sys/class/block/bcache1p1 error:5 Input/output error]"},
        // A device gone while the walk was under way.
        {"realpath /sys/class/block/bcache1p1", ENOENT, kStackAbsent, 0, ""},
        // A device with nothing recorded under it is a disk.
        {"opendir /sys/class/block/dm-1/slaves", ENOENT, kStackResolved, 0, ""},
    };
    // dm-2 (dm-crypt) over dm-1 (LV) over dm-0 and bcache1p1, as LVM over two PVs.
    const std::vector<ModelDevice> devices = {
        {"bcache0"},
        {"bcache1"},
        {"bcache1p1", {}, "bcache1"},
        {"dm-0", {"bcache0"}},
        {"dm-1", {"dm-0", "bcache1p1"}},
        {"dm-2", {"dm-1"}},
    };
    for (const Case& c : kCases) {
        ModelledHost host(devices);
        host.linkTarget = "dm-2";
        host.faults[c.fault] = c.err;
        LogCapture log;
        RebuildScope rebuild;
        BlockStack stack;
        EXPECT_EQ(host.GetBlockStack(kLink, stack), c.result) << c.fault << " " << c.err;
        EXPECT_EQ(rebuild.Failures(), c.counted) << c.fault << " " << c.err;
        EXPECT_TRUE(stack.reached.empty()) << c.fault << " " << c.err;
        EXPECT_EQ(host.openDirs, 0) << c.fault;
        const std::vector<std::string> expected =
            *c.message == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.message};
        EXPECT_EQ(log.Lines(), expected) << c.fault << " " << c.err;
    }
}

// Only names of reached devices are compared, so the stacks are built with empty layers. One
// shared name is enough, and two empty stacks share nothing.
TEST(IsDbOnSameBcache, TellsWhetherTheDatabaseSharesABcacheDeviceWithTheData)
{
    auto stack = [](std::vector<std::string> names) {
        BlockStack s;
        for (const std::string& name : names) {
            s.reached.push_back({name, {}});
        }
        return s;
    };
    struct Case {
        std::vector<std::string> block;
        std::vector<std::string> db;
        bool same;
    };
    const Case kCases[] = {
        {{"bcache0"}, {"bcache0"}, true},             // a DB LV in the data's volume group
        {{"bcache0"}, {"bcache1"}, false},            // a DB on another bcache device
        {{"bcache0"}, {}, false},                     // a DB on a solid-state disk
        {{"bcache0", "bcache1"}, {"bcache1"}, true},  // data over two devices, DB on one of them
        {{}, {}, false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(IsDbOnSameBcache(stack(c.block), stack(c.db)), c.same);
    }
}

TEST(DescribeBlockStack, NamesTheDeviceMapperLayersForTheOperatorView)
{
    ModelledHost host({{"bcache1"},
                       {"bcache1p1", {}, "bcache1"},
                       {"dm-5", {"bcache1p1"}, "", "LVM-Hx3pYzW0", "ceph--a-osd--block--1"},
                       {"dm-6", {"dm-5"}, "", "CRYPT-LUKS2-9f1c-0PCC0A", "0PCC0A-WbTP"}});
    host.linkTarget = "dm-6";
    BlockStack stack;
    ASSERT_EQ(host.GetBlockStack(kLink, stack), kStackResolved);
    // Taken after the walk, so the later comparison isolates what the description costs.
    const int readsBefore = host.Reads();
    ASSERT_EQ(host.DescribeBlockStack(stack), 0);
    ASSERT_EQ(stack.reached.size(), 1u);
    const std::vector<BlockLayer>& layers = stack.reached.front().layers;
    ASSERT_EQ(layers.size(), 3u);
    // The kind is the uuid's text before the first hyphen: "CRYPT-LUKS2-..." gives CRYPT and
    // "LVM-..." gives LVM. Layer 0 is dm-6, the link's own device.
    EXPECT_EQ(layers[0].dmKind, "CRYPT");
    EXPECT_EQ(layers[0].dmName, "0PCC0A-WbTP");
    EXPECT_EQ(layers[1].dmKind, "LVM");
    EXPECT_EQ(layers[1].dmName, "ceph--a-osd--block--1");
    EXPECT_TRUE(layers[2].partition);
    EXPECT_EQ(layers[2].dmKind, "");
    // Two files per device-mapper layer, nothing of the walk again.
    EXPECT_EQ(host.calls["open"], 4);
    EXPECT_EQ(host.Reads(), readsBefore);
    EXPECT_EQ(host.openFds, 0);

    // A failed read leaves the layer unnamed and says so.
    host.faults["read /sys/class/block/dm-5/dm/name"] = EIO;
    // Opened only now, so it counts just the failure of the second description.
    RebuildScope rebuild;
    EXPECT_EQ(host.DescribeBlockStack(stack), -1);
    EXPECT_EQ(rebuild.Failures(), 1u);
    // The first description had filled this name in, so an empty one shows that a failed read
    // clears the old value instead of leaving it to look current.
    EXPECT_EQ(stack.reached.front().layers[1].dmName, "");
    // The fault strikes the read, after the open succeeded, so this covers closing the descriptor
    // on the error path.
    EXPECT_EQ(host.openFds, 0);
}

}  // namespace

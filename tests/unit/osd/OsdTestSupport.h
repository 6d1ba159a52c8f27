// Fixtures of the OSD tests: a temporary OSD tree, a SystemApi double that serves
// fabricated directory listings and "pvs" output and records the effective user at
// each directory open and command start, and a stub "pvs" on PATH for the commands
// that go to the real shell.
#ifndef VASKOR_TESTS_UNIT_OSD_OSDTESTSUPPORT_H
#define VASKOR_TESTS_UNIT_OSD_OSDTESTSUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "OsdInfoMap.h"
#include "TempDir.h"

namespace osdtest {

// A 36-character textual UUID, distinct for each n.
inline std::string Fsid(unsigned n)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%08x-0000-4000-8000-%012x", n, n);
    return buf;
}

// One OSD directory under a temporary base path. Link targets are made inside the
// tree (as <tmp>/dev/<device> or <tmp>/dev/<vg>/<lv>) so that they exist; a target
// given with a leading '!' is left dangling.
struct OsdLayout {
    std::string name;
    std::string type;      // content of "type"; "-" for no file
    std::string fsid;      // content of "fsid"; "-" for no file
    std::string blockDev;  // "" for no "block" link; relative to <tmp>/dev
    std::string dbDev;     // "" for no "block.db" link
};

class OsdTree {
public:
    const std::string& Path() const { return dir_.Path(); }
    std::string Base() const { return dir_.Base(); }
    // Absolute path of <tmp>/dev/<rel>, the link text the probes read back.
    std::string DevPath(const std::string& rel) const { return dir_.At("dev/" + rel); }
    // <tmp>/dev, which stands for /dev: where the tree's links must lead.
    std::string DevDir() const { return dir_.At("dev"); }
    const TempDir& Dir() const { return dir_; }

    void AddOsd(const OsdLayout& layout) const
    {
        AddOsdAt("osd/" + layout.name, layout);
        Age(layout.name);
    }
    // A containerised OSD's directory, <tmp>/ceph/<cluster>/<layout.name>, under the
    // cluster root <tmp>/ceph/.
    void AddClusterOsd(const std::string& cluster, const OsdLayout& layout) const
    {
        AddOsdAt("ceph/" + cluster + "/" + layout.name, layout);
    }
    std::string ClusterRoot() const { return dir_.At("ceph/"); }
    // An OSD directory of Rook, <tmp>/rook/<ns>/<layout.name>, under the Rook root
    // <tmp>/rook/; a whoami of "-" is left out.
    void AddRookOsd(const std::string& ns, const OsdLayout& layout, const std::string& whoami = "-") const
    {
        AddOsdAt("rook/" + ns + "/" + layout.name, layout);
        if (whoami != "-") {
            dir_.WriteFile("rook/" + ns + "/" + layout.name + "/whoami", whoami);
        }
    }
    std::string RookRoot() const { return dir_.At("rook/"); }
    // An OSD directory of MicroCeph, <tmp>/snap/microceph/common/data/osd/<name>,
    // under the MicroCeph root of that name.
    void AddMicroCephOsd(const OsdLayout& layout) const { AddOsdAt(kMicroCephRel + layout.name, layout); }
    std::string MicroCephRoot() const { return dir_.At(kMicroCephRel); }
    static constexpr const char* kMicroCephRel = "snap/microceph/common/data/osd/";
    // Sets the directory's modification time an hour back, as if it had been left
    // alone for long: the next change to it then moves the time for certain, even
    // within one tick of the file-time clock.
    void Age(const std::string& name) const
    {
        struct timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        if (::utimensat(AT_FDCWD, OsdDir(name).c_str(), times, 0) != 0) {
            throw std::runtime_error("utimensat failed");
        }
    }
    // A BlueStore OSD with a separate database device.
    void AddBlueStore(const std::string& name, unsigned fsidNo, const std::string& blockDev,
                      const std::string& dbDev = "nvme0n1") const
    {
        AddOsd({name, "bluestore\n", Fsid(fsidNo) + "\n", blockDev, dbDev});
    }
    void Link(const std::string& relToOsd, const std::string& dev) const { LinkAt("osd/" + relToOsd, dev); }
    void RemoveOsd(const std::string& name) const { dir_.Remove("osd/" + name); }
    // The OSD base path: <tmp>/osd/
    std::string OsdBase() const { return dir_.At("osd/"); }
    std::string OsdDir(const std::string& name) const { return dir_.At("osd/" + name); }

    OsdTree() { dir_.MakeDir("osd"); }

private:
    void AddOsdAt(const std::string& dir, const OsdLayout& layout) const
    {
        dir_.MakeDir(dir);
        if (layout.type != "-") {
            dir_.WriteFile(dir + "/type", layout.type);
        }
        if (layout.fsid != "-") {
            dir_.WriteFile(dir + "/fsid", layout.fsid);
        }
        if (!layout.blockDev.empty()) {
            LinkAt(dir + "/block", layout.blockDev);
        }
        if (!layout.dbDev.empty()) {
            LinkAt(dir + "/block.db", layout.dbDev);
        }
    }
    void LinkAt(const std::string& rel, const std::string& dev) const
    {
        if (!dev.empty() && dev[0] == '!') {
            dir_.Symlink(rel, DevPath(dev.substr(1)));
            return;
        }
        dir_.WriteFile("dev/" + dev, "");
        dir_.Symlink(rel, DevPath(dev));
    }

    TempDir dir_;
};

struct DirEntryLayout {
    std::string name;
    unsigned char type;
};

// Derives from the class under test and replaces only the directory, link and
// command-stream operations that a test scripts; everything else goes to the system.
template <class Base>
class ScriptedSystem : public Base {
public:
    // The links of a tree lead into its own dev/ (<tmp>/dev/<device>), which stands
    // for /dev: an inventory made on the tree's base path <tmp>/osd/ follows them there.
    template <class... Args>
    explicit ScriptedSystem(Args&&... args) : Base(std::forward<Args>(args)...)
    {
        if constexpr (std::is_base_of_v<OsdInfoMap, Base>) {
            std::string base = this->BasePath();
            while (base.size() > 1 && base.back() == '/') {
                base.pop_back();
            }
            const size_t slash = base.rfind('/');
            if (slash != std::string::npos && slash > 0) {
                this->SetOsdDevDir(base.substr(0, slash) + "/dev");
            }
        }
    }

    // Directory listings served instead of the real ones (by exact path).
    std::map<std::string, std::vector<DirEntryLayout>> scriptedDirs;
    // Fault hooks: return an errno to make the call fail, 0 to let it through. They
    // get the path and the 1-based number of the call for that path.
    std::function<int(const std::string&, int)> openDirFault;
    std::function<int(const std::string&, int)> accessFault;
    std::function<int(const std::string&)> readLinkFault;
    // GetLine does not see a path; the probes test a file with Access just before
    // reading it, so the hook gets the path of the latest Access.
    std::function<int(const std::string&)> getLineFault;
    // Gets the listed directory's path, the number of its OpenDir call and the
    // 1-based number of the entry asked for.
    std::function<int(const std::string&, int, int)> readDirFault;
    // "pvs" output served to Popen; when not set, Popen runs the real shell. The
    // scripted command ends with pvsWaitStatus (a wait status, as Pclose gives it),
    // or its output breaks off with pvsReadErrno once it is read.
    bool scriptPvs = false;
    std::string pvsOutput;
    int pvsWaitStatus = 0;
    int pvsReadErrno = 0;
    int popenErrno = 0;

    // What the double saw.
    std::map<std::string, int> openDirCalls;
    std::map<std::string, std::vector<uid_t>> openDirEuid;
    std::map<std::string, int> accessCalls;
    std::vector<std::string> popenCommands;
    std::vector<uid_t> popenEuid;
    int fgetsCalls = 0;
    int pcloseCalls = 0;
    int openDirStreams = 0;  // opened and not yet closed
    int openPipes = 0;

    std::string lastAccessPath;

    int Access(const char* path, int mode) override
    {
        lastAccessPath = path;
        const int call = ++accessCalls[path];
        if (accessFault) {
            const int err = accessFault(path, call);
            if (err != 0) {
                errno = err;
                return -1;
            }
        }
        return Base::Access(path, mode);
    }

    DIR* OpenDir(const char* path) override
    {
        const int call = ++openDirCalls[path];
        openDirEuid[path].push_back(::geteuid());
        if (openDirFault) {
            const int err = openDirFault(path, call);
            if (err != 0) {
                errno = err;
                return nullptr;
            }
        }
        auto it = scriptedDirs.find(path);
        if (it == scriptedDirs.end()) {
            DIR* dir = Base::OpenDir(path);
            if (dir != nullptr) {
                ++openDirStreams;
                listings_[dir] = Listing{path, call, 0};
            }
            return dir;
        }
        FakeDir& fake = fakeDirs_.emplace_back();
        for (const DirEntryLayout& layout : it->second) {
            struct dirent entry;
            std::memset(&entry, 0, sizeof(entry));
            std::snprintf(entry.d_name, sizeof(entry.d_name), "%s", layout.name.c_str());
            entry.d_type = layout.type;
            fake.entries.push_back(entry);
        }
        DIR* handle = reinterpret_cast<DIR*>(&fake);
        fakeHandles_.insert(handle);
        ++openDirStreams;
        listings_[handle] = Listing{path, call, 0};
        return handle;
    }

    struct dirent* ReadDir(DIR* dir) override
    {
        auto listing = listings_.find(dir);
        if (readDirFault && listing != listings_.end()) {
            const int err = readDirFault(listing->second.path, listing->second.openCall, ++listing->second.entries);
            if (err != 0) {
                errno = err;
                return nullptr;
            }
        }
        if (fakeHandles_.count(dir) == 0) {
            return Base::ReadDir(dir);
        }
        FakeDir& fake = *reinterpret_cast<FakeDir*>(dir);
        if (fake.next >= fake.entries.size()) {
            return nullptr;
        }
        return &fake.entries[fake.next++];
    }

    int CloseDir(DIR* dir) override
    {
        --openDirStreams;
        listings_.erase(dir);
        if (fakeHandles_.erase(dir) != 0) {
            return 0;
        }
        return Base::CloseDir(dir);
    }

    ssize_t ReadLink(const char* path, char* buf, int size) override
    {
        if (readLinkFault) {
            const int err = readLinkFault(path);
            if (err != 0) {
                errno = err;
                return -1;
            }
        }
        return Base::ReadLink(path, buf, size);
    }

    std::istream& GetLine(std::istream& in, std::string& line) override
    {
        if (getLineFault) {
            const int err = getLineFault(lastAccessPath);
            if (err != 0) {
                // As a failed read leaves a stream.
                in.setstate(std::ios::badbit);
                errno = err;
                return in;
            }
        }
        return Base::GetLine(in, line);
    }

    FILE* Popen(const char* command, const char* mode) override
    {
        popenCommands.emplace_back(std::string(command) + "|" + mode);
        popenEuid.push_back(::geteuid());
        if (popenErrno != 0) {
            errno = popenErrno;
            return nullptr;
        }
        if (!scriptPvs) {
            FILE* stream = Base::Popen(command, mode);
            if (stream != nullptr) {
                ++openPipes;
            }
            return stream;
        }
        FakePipe& pipe = fakePipes_.emplace_back();
        pipe.output = pvsOutput;
        FILE* handle = reinterpret_cast<FILE*>(&pipe);
        fakeStreams_.insert(handle);
        ++openPipes;
        return handle;
    }

    char* Fgets(char* buf, int size, FILE* stream) override
    {
        ++fgetsCalls;
        if (fakeStreams_.count(stream) == 0) {
            return Base::Fgets(buf, size, stream);
        }
        // As fgets: at most size-1 bytes, up to and including a newline.
        FakePipe& pipe = *reinterpret_cast<FakePipe*>(stream);
        if (size <= 1 || pipe.pos >= pipe.output.size()) {
            if (pvsReadErrno != 0) {
                errno = pvsReadErrno;
            }
            return nullptr;
        }
        int n = 0;
        while (n < size - 1 && pipe.pos < pipe.output.size()) {
            const char c = pipe.output[pipe.pos++];
            buf[n++] = c;
            if (c == '\n') {
                break;
            }
        }
        buf[n] = '\0';
        return buf;
    }

    int Pclose(FILE* stream) override
    {
        ++pcloseCalls;
        --openPipes;
        if (fakeStreams_.erase(stream) != 0) {
            return pvsWaitStatus;
        }
        return Base::Pclose(stream);
    }

private:
    struct FakeDir {
        std::vector<struct dirent> entries;
        size_t next = 0;
    };
    struct FakePipe {
        std::string output;
        size_t pos = 0;
    };
    struct Listing {
        std::string path;
        int openCall;
        int entries;
    };
    std::map<DIR*, Listing> listings_;
    std::list<FakeDir> fakeDirs_;
    std::list<FakePipe> fakePipes_;
    std::set<DIR*> fakeHandles_;
    std::set<FILE*> fakeStreams_;
};

// An executable "pvs" first on PATH for the test's lifetime. For the listing
// of the physical volumes' segments it prints what SetListing gave it; any
// other arguments fail as LVM does for an unknown option. Every run appends
// "<effective user of the test process> <arguments>" to a call log.
class PvsStub {
public:
    PvsStub()
    {
        const char* old = std::getenv("PATH");
        oldPath_ = old != nullptr ? old : "";
        hadPath_ = old != nullptr;
        const std::string d = dir_.Path();
        dir_.WriteFile(
            "pvs",
            "#!/bin/sh\n"
            "d='" +
                d +
                "'\n"
                // The test process's effective user: the shell may have changed its own.
                "euid=$(awk '/^Uid:/{print $3}' /proc/" +
                std::to_string(::getpid()) +
                "/status)\n"
                "echo \"$euid $*\" >> \"$d/calls\"\n"
                "if [ \"$*\" = '--segments --noheadings --separator | -o pv_name,vg_name,lv_name,lv_tags' ]; then\n"
                "  cat \"$d/list\" 2>/dev/null; exit 0\n"
                "fi\n"
                "echo \"  Unrecognised option $*\" >&2\n"
                "exit 3\n");
        ::chmod(dir_.At("pvs").c_str(), 0755);
        ::setenv("PATH", (d + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    }
    ~PvsStub()
    {
        if (hadPath_) {
            ::setenv("PATH", oldPath_.c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    PvsStub(const PvsStub&) = delete;
    PvsStub& operator=(const PvsStub&) = delete;

    void SetListing(const std::string& text) const { dir_.WriteFile("list", text); }

    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        std::ifstream in(dir_.At("calls"));
        for (std::string line; std::getline(in, line);) {
            calls.push_back(line);
        }
        return calls;
    }

    // The listing as LVM prints it: one free segment of each volume, the group
    // empty for a volume in no group.
    static std::string Listing(const std::vector<std::pair<std::string, std::string>>& pvToVg)
    {
        std::ostringstream out;
        for (const auto& [pv, vg] : pvToVg) {
            out << "  /dev/" << pv << "|" << vg << "||\n";
        }
        return out.str();
    }

    // The arguments the test asked LVM with, as the call log keeps them.
    static constexpr const char* kListingCall =
        "0 --segments --noheadings --separator | -o pv_name,vg_name,lv_name,lv_tags";

private:
    TempDir dir_;
    std::string oldPath_;
    bool hadPath_ = false;
};

// The inventory with its internal operations and members in reach. When scriptVg is
// set, the LVM listing is made from vgOf (device -> volume group) instead of pvs.
class TestInventory : public ScriptedSystem<OsdInfoMap> {
public:
    using ScriptedSystem<OsdInfoMap>::ScriptedSystem;
    using OsdInfoMap::FilterCacheDev;
    using OsdInfoMap::GetBcacheDevList;
    using OsdInfoMap::GetOsdFsidList;
    using OsdInfoMap::GetOsdType;
    using OsdInfoMap::IsBcacheDevListChanged;
    using OsdInfoMap::IsOsdFsidListChanged;
    using OsdInfoMap::MatchOsdBlockDev;
    using OsdInfoMap::SetBcacheDevList;
    using OsdInfoMap::SetOsdFsidList;
    using OsdInfoMap::UpdateOsdInfoList;
    using OsdInfoMap::bcacheDevList;
    using OsdInfoMap::cacheType;
    using OsdInfoMap::clusterDirList;
    using OsdInfoMap::clusterRoot;
    using OsdInfoMap::rookNamespaceList;
    using OsdInfoMap::osdBasePath;
    using OsdInfoMap::osdFsidList;
    using OsdInfoMap::osdList;
    using OsdInfoMap::rebuildPending;
    using OsdInfoMap::osdDirStampList;
    using OsdInfoMap::lvmListing;

    bool scriptVg = false;
    std::map<std::string, std::string> vgOf;
    // Lines of logical volumes ("/dev/bcache0|vg|lv|tags") the scripted listing adds.
    std::vector<std::string> volumeLines;
    int lvmListings = 0;

    // Directory times as the stat reports them. Unless realTimes is set, every time
    // is moved an hour back, so that what a test changes is older than the next
    // listing (settled) however fast the test runs; mtimeOf fabricates the time of
    // a directory outright (by path, without the trailing '/').
    bool realTimes = false;
    std::map<std::string, struct timespec> mtimeOf;
    std::function<int(const std::string&)> statFault;
    std::vector<std::string> statCalls;
    // The time the listing clock gives, when set; the real clock otherwise.
    std::optional<struct timespec> listingTime;
    // Directory entries read into records by rebuilds ("." and ".." among them),
    // through record doubles that share this double's hooks.
    std::vector<std::string> recordsRead;

    int StatOsdDir(const char* path, struct stat* st) override
    {
        statCalls.emplace_back(path);
        if (statFault) {
            const int err = statFault(path);
            if (err != 0) {
                errno = err;
                return -1;
            }
        }
        const int ret = OsdInfoMap::StatOsdDir(path, st);
        if (ret != 0) {
            return ret;
        }
        auto it = mtimeOf.find(path);
        if (it != mtimeOf.end()) {
            st->st_mtim = it->second;
        } else if (!realTimes) {
            st->st_mtim.tv_sec -= 3600;
        }
        return ret;
    }

    int ReadListingClock(struct timespec* now) override
    {
        if (!listingTime) {
            return OsdInfoMap::ReadListingClock(now);
        }
        *now = *listingTime;
        return 0;
    }

    int ReadOsdDir(const std::string& name, OsdInfo& info) override
    {
        recordsRead.push_back(name);
        ScriptedSystem<OsdInfo> record;
        record.accessFault = accessFault;
        record.readLinkFault = readLinkFault;
        record.getLineFault = getLineFault;
        const int ret = GetOsdType(BaseOf(name), name, record);
        info = record;
        return ret;
    }

    // The block device stacks the rebuild meets, by link path: a result and, for
    // kStackResolved, the stack. The links of the temporary trees lead to plain
    // files, so a link not scripted has no stack (kStackAbsent) unless realStacks
    // sends it to the real walk.
    struct ScriptedStack {
        int result = kStackAbsent;
        BlockStack stack;
    };
    std::map<std::string, ScriptedStack> stackOf;
    bool realStacks = false;
    std::vector<std::string> stacksResolved;
    std::vector<uid_t> stackEuid;

    int ResolveBlockStack(const std::string& linkPath, BlockStack& stack) override
    {
        stacksResolved.push_back(linkPath);
        stackEuid.push_back(::geteuid());
        if (realStacks) {
            return OsdInfoMap::ResolveBlockStack(linkPath, stack);
        }
        auto it = stackOf.find(linkPath);
        if (it == stackOf.end()) {
            return kStackAbsent;
        }
        if (it->second.result == kStackReadFailed) {
            // As the walk does for a failed call.
            NoteProbeFailure();
        }
        stack = it->second.stack;
        return it->second.result;
    }

    // The groups both for the listing of the next rebuild and for matching now.
    void SetVolumeGroups(const std::map<std::string, std::string>& groups)
    {
        vgOf = groups;
        lvmListing = PvListing();
        for (const auto& [device, vg] : vgOf) {
            lvmListing.AddLine("  /dev/" + device + "|" + vg + "||\n");
        }
    }

    int ListPhysicalVolumes(PvListing& listing) override
    {
        if (!scriptVg) {
            return OsdInfoMap::ListPhysicalVolumes(listing);
        }
        ++lvmListings;
        for (const auto& [device, vg] : vgOf) {
            listing.AddLine("  /dev/" + device + "|" + vg + "||\n");
        }
        for (const std::string& line : volumeLines) {
            listing.AddLine(line);
        }
        return 0;
    }
};

inline OsdInfo Record(int32_t engineType, const std::string& blockLink, const std::string& block = "")
{
    OsdInfo info;
    info.engineType = engineType;
    info.blockLink = blockLink;
    info.dbLink = "/dev/nvme0n1p1";
    info.block = block;
    return info;
}

}  // namespace osdtest

#endif

/*
 * Builds a temporary directory tree that looks like a storage host, runs a copy of the daemon on
 * it through the namespace launcher and reads back what the run left. The setup methods write
 * files, symlinks and device nodes below root_, so the host's state is mostly on disk; the members
 * keep what the pvs script is generated from, the next free minor and the paths of the copied
 * programs. Start forks and executes the launcher, and the DaemonRun it returns polls the log and
 * collects the exit status. Devices come before what describes them: records and partitions need
 * the /dev node first. A setup step that fails throws std::runtime_error.
 */
#include "FakeHost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VASKOR_DAEMON_PATH
#error "VASKOR_DAEMON_PATH must name the daemon binary"
#endif
#ifndef VASKOR_NSRUN_PATH
#error "VASKOR_NSRUN_PATH must name the namespace launcher"
#endif

namespace {

// Majors reserved for local use: nothing on the machine answers them, so a node
// of the fabricated host can never reach a real disk.
constexpr unsigned int kFakeBcacheMajor = 241;
// The majors share one minor counter, nextMinor_, so dm-<minor> names taken from it do not collide
// whichever method makes the device.
constexpr unsigned int kFakeDiskMajor = 242;
constexpr unsigned int kFakeOtherMajor = 243;  // logical volumes, solid-state partitions

// Reads errno when it throws, so the condition should come straight from the call that failed,
// with nothing in between that could change errno.
void Check(bool ok, const std::string& what)
{
    if (!ok) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

// Creates the path one prefix at a time: "/tmp/x/dev" tries "/tmp/", "/tmp/x/" and "/tmp/x/dev/".
// The empty item before a leading slash is what keeps the path absolute. EEXIST is accepted, so
// callers may ask for a directory again without checking.
void MakeDirs(const std::string& path)
{
    std::string part;
    std::stringstream in(path);
    std::string item;
    while (std::getline(in, item, '/')) {
        if (item.empty()) {
            part += "/";
            continue;
        }
        part += item + "/";
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            Check(false, "mkdir " + part);
        }
    }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << content;
    // Closed before the check, so that an error in flushing the last buffer is reported as well.
    out.close();
    Check(static_cast<bool>(out), "write " + path);
    // The stream creates the file with a mode cut down by the umask; chmod sets the exact one,
    // which the scripts (0755) and the rescan file (0200) depend on.
    Check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void Symlink(const std::string& target, const std::string& link)
{
    Check(::symlink(target.c_str(), link.c_str()) == 0, "symlink " + link);
}

// type is S_IFBLK or S_IFCHR. Making device nodes takes the privilege for mknod, so without it the
// FakeHost constructor already throws at /dev/null.
void Node(const std::string& path, mode_t type, unsigned int major, unsigned int minor)
{
    Check(::mknod(path.c_str(), type | 0660, makedev(major, minor)) == 0, "mknod " + path);
}

void SymlinkUnlessPresent(const std::string& target, const std::string& link)
{
    struct stat st {};
    // lstat looks at the link itself, so a link that leads nowhere yet still counts as present and
    // is not made twice.
    if (::lstat(link.c_str(), &st) != 0) {
        Symlink(target, link);
    }
}

// "../" once for each component of a relative directory: from inside it back to where it is relative to.
std::string UpFrom(const std::string& relDir)
{
    // Starts with one step because a path has one component more than it has slashes: "mapper"
    // gives "../" and "devices/virtual/block/dm-3/slaves" gives five steps. relDir must have no
    // slash at either end, or the count is too high.
    std::string up = "../";
    for (char c : relDir) {
        if (c == '/') {
            up += "../";
        }
    }
    return up;
}

dev_t NodeNumber(const std::string& path)
{
    struct stat st {};
    // stat follows links, so the path of a logical volume yields the number of the dm node behind
    // it.
    Check(::stat(path.c_str(), &st) == 0, "stat " + path);
    if (!S_ISBLK(st.st_mode)) {
        throw std::runtime_error(path + " is no block node");
    }
    return st.st_rdev;
}

}  // namespace

std::string ReadFile(const std::string& path)
{
    // A missing file and an empty one both give "", so callers cannot tell them apart; the readers
    // of state files rely on this for devices that have received nothing yet.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> StatusTableRows(const std::string& table)
{
    std::vector<std::string> rows;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        std::string row;
        // Spaces are only counted until the next other character shows what they were: "sda   on
        // a b" becomes "sda | on | a b". Spaces at the end of a line are therefore dropped.
        size_t spaces = 0;
        for (char c : line) {
            if (c == ' ') {
                ++spaces;
                continue;
            }
            if (spaces >= 2) {
                row += " | ";
            } else if (spaces == 1) {
                row += " ";
            }
            spaces = 0;
            row += c;
        }
        rows.push_back(row);
    }
    return rows;
}

FakeHost::FakeHost()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vaskorhostXXXXXX";
    Check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    root_ = tmpl;
    // Unprivileged effective users of the daemon must reach the tree.
    Check(::chmod(root_.c_str(), 0755) == 0, "chmod root");
    // lib/ is /var/lib, where the Rook root may appear while the daemon runs.
    for (const char* dir : {"dev", "sys/block", "sys/devices/virtual/block", "osd", "ceph/osd", "lib", "log", "etc",
                            "etc-work", "bin", "state"}) {
        MakeDirs(root_ + "/" + dir);
    }
    // These are the real numbers of the null device, so unlike the fabricated block nodes this one
    // works.
    Node(root_ + "/dev/null", S_IFCHR, 1, 3);
    // mknod asked for 0660 less the umask; a daemon running as another user must still be able to
    // open it.
    Check(::chmod((root_ + "/dev/null").c_str(), 0666) == 0, "chmod null");
    Check(::chmod((root_ + "/state").c_str(), 0777) == 0, "chmod state");
    // Written even with no volumes, so that pvs exists and answers with an empty listing from the
    // first run on.
    WritePvs();
    CopyPrograms();
}

void FakeHost::CopyPrograms()
{
    // The daemon and what the loader maps into it are run from a directory of the
    // host: a daemon started as another user must reach them by path, and the build
    // tree may lie below a directory only its owner can enter (a home directory).
    MakeDirs(root_ + "/exec");
    auto copy = [this](const char* from, const char* name) {
        std::string to = root_ + "/exec/" + name;
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        // copy_file reports through ec, so its message is used here instead of Check, which would
        // print errno.
        if (ec) {
            throw std::runtime_error("copy " + std::string(from) + ": " + ec.message());
        }
        Check(::chmod(to.c_str(), 0755) == 0, "chmod " + to);
        return to;
    };
    daemon_ = copy(VASKOR_DAEMON_PATH, "vaskor_cache");
#ifdef VASKOR_STANDIN_PATH
    standIn_ = copy(VASKOR_STANDIN_PATH, "libvaskor_standin.so");
#endif
#ifdef VASKOR_FAULTS_PATH
    faults_ = copy(VASKOR_FAULTS_PATH, "libvaskor_faults.so");
#endif
}

void FakeHost::AddPhysicalVolume(const std::string& device, const std::string& vg)
{
    physicalVolumes_.emplace_back(device, vg);
    WritePvs();
}

void FakeHost::AddLogicalVolume(const std::string& vg, const std::string& lv, const std::vector<std::string>& pvs,
                                const std::string& tags)
{
    logicalVolumes_.push_back(LogicalVolume{vg, lv, pvs, tags});
    WritePvs();
}

void FakeHost::SetVolumeTags(const std::string& vg, const std::string& lv, const std::string& tags)
{
    // When no volume matches, the table stays as it was and the same script is written again.
    for (LogicalVolume& volume : logicalVolumes_) {
        if (volume.vg == vg && volume.lv == lv) {
            volume.tags = tags;
        }
    }
    WritePvs();
}

// Regenerates the whole script from both lists, so each method that changes them must call this.
// Names and tags are pasted into quoted echo commands and must hold no quote characters of the
// shell.
void FakeHost::WritePvs() const
{
    // What the LVM tool prints for the daemon's listing: a line for each segment of
    // each physical volume, with its group (empty for none), the logical volume on
    // it (empty for free space) and that volume's tags. Earlier builds asked for the
    // groups alone, and tools that measure them run on the same host.
    std::string segments;
    std::string groups;
    for (const auto& pv : physicalVolumes_) {
        // With sdb in group vg0, a volume lv0 tagged "a=1" on it prints "/dev/sdb|vg0|lv0|a=1";
        // with no volume on it the line is "/dev/sdb|vg0||". The group comes from the physical
        // volume's entry, and a volume on a device that was not added with AddPhysicalVolume is
        // not printed.
        bool used = false;
        for (const LogicalVolume& volume : logicalVolumes_) {
            for (const std::string& under : volume.pvs) {
                if (under == pv.first) {
                    segments +=
                        "echo '  /dev/" + pv.first + "|" + pv.second + "|" + volume.lv + "|" + volume.tags + "'\n";
                    used = true;
                }
            }
        }
        if (!used) {
            segments += "echo '  /dev/" + pv.first + "|" + pv.second + "||'\n";
        }
        groups += "echo \"  /dev/" + pv.first + " " + pv.second + "      \"\n";
    }
    // "$*" joins the arguments with single spaces, so a case matches only when the options come in
    // exactly this order and wording. Any other call ends with status 3 and a message, which makes
    // a changed command line show up in the test instead of passing as an empty listing.
    const std::string script =
        "#!/bin/sh\n"
        "case \"$*\" in\n"
        "'--segments --noheadings --separator | -o pv_name,vg_name,lv_name,lv_tags')\n" +
        segments +
        ";;\n"
        "'--noheadings -o pv_name,vg_name')\n" +
        groups +
        ";;\n"
        "*)\n"
        "  echo \"  Unrecognised option: $*\" >&2\n"
        "  exit 3\n"
        ";;\n"
        "esac\n";
    // Replaced whole: the daemon may run it at any moment.
    WriteFile(root_ + "/bin/.pvs.new", script, 0755);
    Check(::rename((root_ + "/bin/.pvs.new").c_str(), (root_ + "/bin/pvs").c_str()) == 0, "rename pvs");
}

FakeHost::~FakeHost()
{
    // Setting VASKOR_KEEP_HOST to any value, even an empty one, leaves the tree in place for a
    // look after the test.
    if (std::getenv("VASKOR_KEEP_HOST") == nullptr) {
        const std::string cmd = "rm -rf '" + root_ + "'";
        (void)std::system(cmd.c_str());
    }
}

void FakeHost::AddBlockNode(const std::string& name)
{
    Node(root_ + "/dev/" + name, S_IFBLK, kFakeBcacheMajor, nextMinor_++);
}

void FakeHost::AddBcache(const std::string& name, const std::string& backingDisk)
{
    AddBlockNode(name);
    const std::string devDir = "sys/devices/virtual/block/" + name;
    MakeDirs(root_ + "/" + devDir);
    // Link texts in the fabricated sysfs are relative, so they resolve both from the test, below
    // root_, and inside the namespace, where the tree is mounted elsewhere.
    Symlink("../devices/virtual/block/" + name, root_ + "/sys/block/" + name);
    if (!backingDisk.empty()) {
        // As the driver does: the bcache device's link leads to the backing disk's bcache directory.
        Symlink("../../../host0/block/" + backingDisk + "/bcache", root_ + "/" + devDir + "/bcache");
    }
}

// Undoes AddBcache alone. rmdir needs an empty directory, so the bcache link goes first, its
// failure ignored because a device without a backing disk has none. A device given records by
// AddBlockRecords still has entries there, and rmdir then throws.
void FakeHost::RemoveBcache(const std::string& name)
{
    Check(::unlink((root_ + "/dev/" + name).c_str()) == 0, "unlink node " + name);
    Check(::unlink((root_ + "/sys/block/" + name).c_str()) == 0, "unlink sysfs link " + name);
    const std::string devDir = root_ + "/sys/devices/virtual/block/" + name;
    (void)::unlink((devDir + "/bcache").c_str());
    Check(::rmdir(devDir.c_str()) == 0, "rmdir " + devDir);
}

std::string FakeHost::SysDirOf(const std::string& name) const
{
    const std::string sys = root_ + "/sys/";
    char resolvedRoot[PATH_MAX];
    // Entries are compared after realpath, so the root has to be resolved too; otherwise a symlink
    // in the path to the tree would make the prefix test fail.
    Check(::realpath(sys.c_str(), resolvedRoot) != nullptr, "realpath " + sys);
    const std::string prefix = std::string(resolvedRoot) + "/";
    // class/block is tried first because partitions are listed there and not in /sys/block. A disk
    // that has no records yet is found through the second entry.
    for (const std::string& entry : {sys + "class/block/" += name, sys + "block/" += name}) {
        char resolved[PATH_MAX];
        // A dangling link makes realpath fail and counts as no directory, and the prefix test
        // passes over a link that leads out of the tree. For "bcache1" the result is
        // "devices/virtual/block/bcache1".
        if (::realpath(entry.c_str(), resolved) != nullptr && std::string(resolved).rfind(prefix, 0) == 0) {
            return std::string(resolved).substr(prefix.size());
        }
    }
    return "";
}

void FakeHost::AddBlockRecords(const std::string& name)
{
    // An existing directory is reused, so a disk made by AddDisk keeps its place under
    // devices/host0 and only a bare node gets a virtual one.
    std::string sysDir = SysDirOf(name);
    if (sysDir.empty()) {
        sysDir = "devices/virtual/block/" + name;
        MakeDirs(root_ + "/sys/" + sysDir);
    }
    AddBlockRecordsAt(name, sysDir);
}

void FakeHost::AddBlockRecordsAt(const std::string& name, const std::string& sysDir)
{
    const dev_t number = NodeNumber(root_ + "/dev/" + name);
    // Gives "241:3" for major 241 and minor 3, the text of the dev attribute and also the name of
    // the link in /sys/dev/block.
    const std::string text = std::to_string(major(number)) + ":" + std::to_string(minor(number));
    MakeDirs(root_ + "/sys/class/block");
    MakeDirs(root_ + "/sys/dev/block");
    const std::string dir = root_ + "/sys/" + sysDir;
    WriteFile(dir + "/dev", text + "\n");
    // As the kernel has them for every device; a partition has nothing under it.
    MakeDirs(dir + "/holders");
    // The partition attribute is the only sign of a partition here, so it has to be written before
    // this method runs.
    if (::access((dir + "/partition").c_str(), F_OK) != 0) {
        MakeDirs(dir + "/slaves");
    }
    // Present links are left alone, so records can be asked for again for the same device.
    SymlinkUnlessPresent("../../" + sysDir, root_ + "/sys/class/block/" + name);
    SymlinkUnlessPresent("../../" + sysDir, root_ + "/sys/dev/block/" + text);
}

std::string FakeHost::AddStackedDevice(const StackedDevice& device)
{
    // The name reads the counter before the node below advances it, so dm-7 has minor 7.
    std::string name = "dm-" + std::to_string(nextMinor_);
    Node(root_ + "/dev/" + name, S_IFBLK, kFakeOtherMajor, nextMinor_++);
    const std::string sysDir = "devices/virtual/block/" + name;
    const std::string dir = root_ + "/sys/" + sysDir;
    for (const char* sub : {"/slaves", "/holders", "/dm"}) {
        MakeDirs(dir + sub);
    }
    WriteFile(dir + "/dm/name", device.dmName + "\n");
    WriteFile(dir + "/dm/uuid", device.dmUuid + "\n");
    // A whole device: /sys/block lists it too.
    Symlink("../" + sysDir, root_ + "/sys/block/" + name);
    AddBlockRecordsAt(name, sysDir);
    // The sysfs links made above must exist by now: AddSlave looks up this device's directory
    // through them and throws when it finds none.
    for (const std::string& lower : device.lowers) {
        AddSlave(name, lower);
    }
    for (const std::string& link : device.devLinks) {
        // Each link must begin with "/dev/", whose five characters are cut off unchecked. For
        // dm-7, "/dev/mapper/x" becomes "mapper/x" with the link text "../dm-7", while "/dev/x"
        // points straight at "dm-7".
        const std::string rel = link.substr(std::string("/dev/").size());
        const size_t slash = rel.rfind('/');
        if (slash != std::string::npos) {
            MakeDirs(root_ + "/dev/" + rel.substr(0, slash));
        }
        Symlink((slash == std::string::npos ? "" : UpFrom(rel.substr(0, slash))) + name, root_ + link);
    }
    return name;
}

void FakeHost::AddSlave(const std::string& upper, const std::string& lower)
{
    const std::string upperDir = SysDirOf(upper);
    if (upperDir.empty()) {
        throw std::runtime_error("no sysfs directory for " + upper);
    }
    const std::string lowerDir = SysDirOf(lower);
    // Left dangling until the lower device is made, as in the middle of a set-up.
    const std::string target = lowerDir.empty() ? "devices/virtual/block/" + lower : lowerDir;
    MakeDirs(root_ + "/sys/" + upperDir + "/slaves");
    // UpFrom climbs from slaves/ to the sysfs root and the target leads down again: sdb under dm-3
    // gives "../../../../../devices/host0/block/sdb". A second call for the same pair throws,
    // since the link is already there.
    Symlink(UpFrom(upperDir + "/slaves") + target, root_ + "/sys/" + upperDir + "/slaves/" + lower);
    // The back link needs the lower device's directory. When the lower device is made later, its
    // holders/ does not gain this entry by itself.
    if (!lowerDir.empty()) {
        MakeDirs(root_ + "/sys/" + lowerDir + "/holders");
        Symlink(UpFrom(lowerDir + "/holders") + upperDir, root_ + "/sys/" + lowerDir + "/holders/" + upper);
    }
}

std::string FakeHost::AddPartition(const std::string& disk, int number)
{
    // The kernel puts a 'p' between a name that ends in a digit and the number.
    const bool digit = !disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back())) != 0;
    std::string name = disk + (digit ? "p" : "") + std::to_string(number);
    const std::string diskDir = SysDirOf(disk);
    if (diskDir.empty()) {
        throw std::runtime_error("no sysfs directory for " + disk);
    }
    // The partition has its disk's major but the next free minor, not the disk's minor plus the
    // partition number.
    Node(root_ + "/dev/" + name, S_IFBLK, major(NodeNumber(root_ + "/dev/" + disk)), nextMinor_++);
    const std::string sysDir = diskDir + "/" + name;
    MakeDirs(root_ + "/sys/" + sysDir);
    // Must come before AddBlockRecordsAt, which leaves out slaves/ when it sees this file.
    WriteFile(root_ + "/sys/" + sysDir + "/partition", std::to_string(number) + "\n");
    AddBlockRecordsAt(name, sysDir);
    return name;
}

void FakeHost::AddDisk(const std::string& name, const std::string& kind, bool wce)
{
    const std::string writeCache = wce ? "write back" : "write through";
    // The disk's own state, for example "scsi wce=1", is kept apart from queue/write_cache, so a
    // test can make the kernel's report and the disk disagree.
    WriteFile(StatePath(name + ".disk"), kind + " wce=" + (wce ? "1" : "0") + "\n");
    Node(root_ + "/dev/" + name, S_IFBLK, kFakeDiskMajor, nextMinor_++);
    const std::string diskDir = root_ + "/sys/devices/host0/block/" + name;
    MakeDirs(diskDir + "/bcache");
    MakeDirs(diskDir + "/queue");
    MakeDirs(diskDir + "/device");
    WriteFile(diskDir + "/queue/write_cache", writeCache + "\n");
    // Starts empty and write-only, so whatever ReadRescan returns later was written after the disk
    // was made.
    WriteFile(diskDir + "/device/rescan", "", 0200);
    Symlink("../devices/host0/block/" + name, root_ + "/sys/block/" + name);
}

void FakeHost::SetReportedWriteCache(const std::string& disk, const std::string& text)
{
    // The text is written as given; a caller who wants the usual line must include the newline.
    WriteFile(root_ + "/sys/devices/host0/block/" + disk + "/queue/write_cache", text);
}

// Not const: it changes the host, whose state is in files rather than in members.
// NOLINTNEXTLINE(readability-make-member-function-const)
void FakeHost::SetStats(const std::string& bcache, const BcacheStats& stats)
{
    // The file holds the raw bytes of the struct, so its reader must be built with the same
    // BcacheStats layout.
    WriteFile(StatePath(bcache + ".stats"), std::string(reinterpret_cast<const char*>(&stats), sizeof(stats)));
}

bool FakeHost::HandOverPauses(int& doneFd, int& goFd)
{
    const std::string done = StatePath("pass-done");
    const std::string go = StatePath("pass-go");
    // A second call on the same host returns false, because mkfifo refuses a name that exists.
    if (::mkfifo(done.c_str(), 0600) != 0 || ::mkfifo(go.c_str(), 0600) != 0) {
        return false;
    }
    // Opened before the fault row is added, so a running daemon that takes up the row finds both
    // FIFOs ready. The descriptors belong to the caller, and O_CLOEXEC keeps them out of the
    // launcher and the daemon.
    doneFd = ::open(done.c_str(), O_RDWR | O_CLOEXEC);
    goFd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
    AddFault("pause-handshake");
    return doneFd >= 0 && goFd >= 0;
}

// Not const for the same reason: the fault table is the host's.
// NOLINTNEXTLINE(readability-make-member-function-const)
void FakeHost::AddFault(const std::string& row)
{
    // One write of a whole line: a running daemon takes up only rows that have their end.
    const std::string line = row + "\n";
    const int fd = ::open(StatePath("faults").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    Check(fd >= 0, "open fault table");
    // A partial write counts as a failure, because finishing the row with a second write would
    // break the rule above.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    (void)::close(fd);
    Check(written, "write fault table");
}

void FakeHost::FailStatsRead(const std::string& bcache)
{
    // The driver has the calls (a record to serve), and every one of them fails.
    SetStats(bcache, StatsRecord(0, 0, 0, 0));
    AddFault("ioctl =/dev/" + bcache + " 5 0 -");
}

void FakeHost::ResetDisk(const std::string& disk) { AddFault("reset /dev/" + disk); }

std::vector<BcacheTuning> FakeHost::TuningRecords(const std::string& bcache) const
{
    const std::string bytes = ReadFile(StatePath(bcache + ".tuning"));
    // The division drops an incomplete record at the end of the file.
    std::vector<BcacheTuning> records(bytes.size() / sizeof(BcacheTuning));
    if (!records.empty()) {
        // Copied rather than cast, since the bytes of a string need not be aligned for the struct.
        std::memcpy(records.data(), bytes.data(), records.size() * sizeof(BcacheTuning));
    }
    return records;
}

std::vector<std::string> FakeHost::DiskCommands(const std::string& disk) const
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(StatePath(disk + ".cmds")));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string FakeHost::DiskWce(const std::string& disk) const
{
    std::string text = ReadFile(StatePath(disk + ".wce"));
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

void FakeHost::RemoveReportedWriteCache(const std::string& disk)
{
    Check(::unlink((root_ + "/sys/devices/host0/block/" + disk + "/queue/write_cache").c_str()) == 0,
          "unlink write_cache");
}

std::string FakeHost::ReadWriteCache(const std::string& disk) const
{
    return ReadFile(root_ + "/sys/devices/host0/block/" + disk + "/queue/write_cache");
}

std::string FakeHost::ReadRescan(const std::string& disk) const
{
    return ReadFile(root_ + "/sys/devices/host0/block/" + disk + "/device/rescan");
}

void FakeHost::SetSwitchFile(const std::string& content) { WriteFile(root_ + "/etc/dorvane.conf", content); }

void FakeHost::AddOsd(const std::string& dir, const std::string& type, const std::string& fsid,
                      const std::string& blockLink, const std::string& dbLink)
{
    MakeOsdDir(root_ + "/osd/" + dir, type, fsid, blockLink, dbLink);
}

void FakeHost::AddContainerisedOsd(const std::string& clusterFsid, int id, const std::string& type,
                                   const std::string& fsid, const std::string& blockLink, const std::string& dbLink)
{
    AddCephDir(clusterFsid + "/osd." + std::to_string(id), type, fsid, blockLink, dbLink);
}

void FakeHost::AddCephDir(const std::string& rel, const std::string& type, const std::string& fsid,
                          const std::string& blockLink, const std::string& dbLink)
{
    MakeOsdDir(root_ + "/ceph/" + rel, type, fsid, blockLink, dbLink);
}

void FakeHost::AddRookOsd(const std::string& ns, const std::string& entry, int id, const std::string& fsid,
                          const std::string& blockLink, const std::string& dbLink)
{
    const std::string dir = RookRoot() + "/" + ns + "/" + entry;
    MakeOsdDir(dir, "bluestore", fsid, blockLink, dbLink);
    WriteFile(dir + "/whoami", std::to_string(id) + "\n");
}

void FakeHost::AddRookClaimOsd(const std::string& ns, const std::string& claim, int id, const std::string& fsid,
                               const std::string& blockDev, const std::string& dbDev, const std::string& rawDev)
{
    const std::string dir = RookRoot() + "/" + ns + "/" + claim + "/ceph-" + std::to_string(id);
    // Empty link texts keep MakeOsdDir from making symlinks, because this layout has device nodes
    // under the same names.
    MakeOsdDir(dir, "bluestore", fsid, "", "");
    WriteFile(dir + "/whoami", std::to_string(id) + "\n");
    std::vector<std::pair<const char*, std::string>> nodes = {{"/block", blockDev}, {"/block.db", dbDev}};
    if (!rawDev.empty()) {
        nodes.emplace_back("/block-tmp", rawDev);
    }
    for (const auto& [entry, dev] : nodes) {
        // Makes the host's device when it is missing, so that its number can be read next.
        // blockDev and dbDev must both be named: an empty one leads to /dev itself, and NodeNumber
        // throws.
        AddDeviceFor("/dev/" + dev);
        const dev_t number = NodeNumber(root_ + "/dev/" + dev);
        // The copy shares only major and minor with the host's node, so the two can be matched by
        // number but not by path.
        Node(dir + entry, S_IFBLK, major(number), minor(number));
    }
}

void FakeHost::AddMicroCephOsd(int id, const std::string& fsid, const std::string& blockLink, const std::string& dbLink)
{
    const std::string dir = MicroCephRoot() + "/ceph-" + std::to_string(id);
    MakeOsdDir(dir, "bluestore", fsid, blockLink, dbLink);
    WriteFile(dir + "/whoami", std::to_string(id) + "\n");
}

void FakeHost::MakeOsdDir(const std::string& path, const std::string& type, const std::string& fsid,
                          const std::string& blockLink, const std::string& dbLink)
{
    MakeDirs(path);
    WriteFile(path + "/type", type + "\n");
    WriteFile(path + "/fsid", fsid + "\n");
    for (const std::string& target : {blockLink, dbLink}) {
        AddDeviceFor(target);
    }
    if (!blockLink.empty()) {
        // The link text is stored unchanged. A "/dev/..." target therefore leads to the fabricated
        // device only inside the namespace; followed from the test it would reach the machine's
        // own /dev.
        Symlink(blockLink, path + "/block");
    }
    if (!dbLink.empty()) {
        Symlink(dbLink, path + "/block.db");
    }
}

void FakeHost::AddDeviceFor(const std::string& target)
{
    const std::string prefix = "/dev/";
    // An empty target, or one outside /dev, is ignored here, so callers can pass optional links
    // without a check. access follows links, so a volume counts as present only while its node
    // exists.
    if (target.compare(0, prefix.size(), prefix) != 0 || ::access((root_ + target).c_str(), F_OK) == 0) {
        return;
    }
    const std::string name = target.substr(prefix.size());
    // Handles names directly in /dev or one directory below it. With the next minor at 4,
    // "/dev/vg0/lv0" makes the node /dev/dm-4 and the link vg0/lv0 with the text "../dm-4".
    const size_t slash = name.find('/');
    if (slash == std::string::npos) {
        Node(root_ + target, S_IFBLK, kFakeOtherMajor, nextMinor_++);
        return;
    }
    // A logical volume: /dev/<vg>/<lv> leads to the device-mapper node, as udev makes it.
    const std::string dm = "dm-" + std::to_string(nextMinor_);
    Node(root_ + "/dev/" + dm, S_IFBLK, kFakeOtherMajor, nextMinor_++);
    MakeDirs(root_ + "/dev/" + name.substr(0, slash));
    Symlink("../" + dm, root_ + target);
}

void FakeHost::RemoveOsd(const std::string& dir)
{
    const std::string cmd = "rm -rf '" + root_ + "/osd/" + dir + "'";
    Check(std::system(cmd.c_str()) == 0, "remove osd");
}

void FakeHost::AddOsdLink(const std::string& dir, const std::string& link, const std::string& target)
{
    AddDeviceFor(target);
    Symlink(target, root_ + "/osd/" + dir + "/" + link);
}

void FakeHost::DeactivateVolume(const std::string& target)
{
    const std::string link = root_ + target;
    char node[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for the one set below.
    const ssize_t length = ::readlink(link.c_str(), node, sizeof(node) - 1);
    Check(length > 0, "readlink of the volume");
    node[length] = '\0';
    const std::string dir = link.substr(0, link.rfind('/'));
    // The link text is relative and is joined to the link's own directory, as in dev/vg0/../dm-4.
    // Both have to go: a link left behind would make ActivateVolume fail when it creates the link
    // again. The volume returns under a new dm number, since the counter has moved on.
    Check(::unlink((dir + "/" + node).c_str()) == 0 && ::unlink(link.c_str()) == 0, "remove the volume");
}

// Call this after the last change to the directory, because adding or removing an entry sets its
// modification time to the present again.
void FakeHost::AgeOsd(const std::string& dir) const
{
    struct timespec times[2];
    Check(::clock_gettime(CLOCK_REALTIME, &times[0]) == 0, "clock_gettime");
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    Check(::utimensat(AT_FDCWD, (root_ + "/osd/" + dir).c_str(), times, 0) == 0, "utimensat");
}

void FakeHost::AddTool(const std::string& name, const std::string& script)
{
    // A tool named pvs lasts only until the next change to the volumes, when WritePvs replaces it.
    WriteFile(root_ + "/bin/" + name, script, 0755);
}

std::string FakeHost::StatePath(const std::string& file) const { return root_ + "/state/" + file; }

std::string FakeHost::Stdout() const { return ReadFile(root_ + "/stdout.txt"); }

std::string FakeHost::Stderr() const { return ReadFile(root_ + "/stderr.txt"); }

std::string FakeHost::LogPath() const { return root_ + "/log/vaskor_cache/vaskor_cache.log"; }

std::vector<std::string> FakeHost::LogLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(LogPath());
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

size_t FakeHost::CountLog(const std::string& text) const
{
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    size_t count = 0;
    for (const std::string& line : LogLines()) {
        if (line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

std::vector<std::vector<std::string>> FakeHost::Passes() const
{
    std::vector<std::vector<std::string>> passes;
    long previous = -1;
    for (const std::string& line : LogLines()) {
        // "[YYYY-MM-DD hh:mm:ss]": seconds of the day are enough within one test.
        long seconds = 0;
        if (line.size() > 20) {
            // In "[YYYY-MM-DD hh:mm:ss]" the hours start at 12, the minutes at 15 and the seconds
            // at 18, so 01:02:03 gives 3723. A line too short for the prefix counts as second 0.
            seconds = std::stol(line.substr(12, 2)) * 3600 + std::stol(line.substr(15, 2)) * 60 +
                      std::stol(line.substr(18, 2));
        }
        // The gap is measured from the previous line, not from the start of the pass: seconds 10,
        // 12 and 14 form one pass, 10 and 15 form two. A smaller value than before, as after
        // midnight, also opens a new pass.
        if (passes.empty() || seconds - previous >= 3 || seconds < previous) {
            passes.emplace_back();
        }
        passes.back().push_back(LineBody(line));
        previous = seconds;
    }
    return passes;
}

DaemonRun FakeHost::Start(const RunOptions& options) const
{
    std::vector<std::string> args = {VASKOR_NSRUN_PATH, "--host", root_};
    // A negative value means not set: the flag is left out and the launcher's default applies.
    auto add = [&args](const char* flag, long value) {
        if (value >= 0) {
            args.push_back(flag);
            args.push_back(std::to_string(value));
        }
    };
    add("--ruid", options.ruid);
#ifdef VASKOR_STANDIN_PATH
    // With the stand-in, the effective user is lowered inside the daemon process
    // before its main, keeping the saved user 0; exec'ing with a lowered user would
    // put the daemon in secure-execution mode, where its runtime reads no options.
    const bool lowerInProcess = options.standIn && options.euid >= 0 && options.ruid <= 0;
#else
    const bool lowerInProcess = false;
#endif
    if (lowerInProcess) {
        args.push_back("--env");
        args.push_back("VASKOR_STANDIN_EUID=" + std::to_string(options.euid));
    } else {
        add("--euid", options.euid);
    }
    add("--gid", options.gid);
    if (options.readonlyLog) {
        args.push_back("--readonly-log");
    }
    // The stand-in is preloaded through the namespace's /etc/ld.so.preload: a daemon
    // whose effective user differs from its real user runs in secure-execution mode,
    // where LD_PRELOAD is not honoured.
    const std::string preload = root_ + "/etc/ld.so.preload";
    (void)::unlink(preload.c_str());
#ifdef VASKOR_STANDIN_PATH
    if (options.standIn) {
        std::string libraries = standIn_ + "\n";
#ifdef VASKOR_FAULTS_PATH
        if (options.faults) {
            libraries = faults_ + "\n" + libraries;
        }
#endif
        WriteFile(preload, libraries);
        args.push_back("--env");
        args.push_back("VASKOR_STANDIN_STATE=" + root_ + "/state");
    }
#endif
    // A sanitized daemon insists on its runtime coming first; the stand-in follows it.
    const char* outer = std::getenv("ASAN_OPTIONS");
    // The test's own options are kept and the additions follow after a colon, the separator of the
    // list.
    std::string asan = std::string(outer != nullptr ? outer : "") + ":verify_asan_link_order=0";
    if (options.euid > 0) {
        // The leak check at exit attaches to the process's own threads, which the
        // kernel refuses once the effective user differs from the real one; leaks
        // are checked in the runs as root, which take the same paths.
        asan += ":detect_leaks=0";
    }
    args.push_back("--env");
    args.push_back("ASAN_OPTIONS=" + asan);
    for (const std::string& setting : options.env) {
        args.push_back("--env");
        args.push_back(setting);
    }
    // Ends the launcher's own options. What follows is the command to run: the wrapper if there is
    // one, the daemon, and the program's arguments, which the child adds.
    args.push_back("--");
    args.insert(args.end(), options.wrapper.begin(), options.wrapper.end());
    args.push_back(daemon_);

    const pid_t pid = ::fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        // What the daemon prints on standard output (its log directory notes) is kept for the test.
        const std::string out = root_ + "/stdout.txt";
        // Opening with "w" empties the file, so Stdout shows the latest run only. stderr.txt is
        // renewed only by runs with arguments and otherwise keeps its old text.
        FILE* file = std::fopen(out.c_str(), "w");
        if (file != nullptr) {
            (void)::dup2(::fileno(file), STDOUT_FILENO);
        }
        // A program run with arguments answers once; what it says on standard error is kept too.
        args.insert(args.end(), options.args.begin(), options.args.end());
        FILE* err = options.args.empty() ? nullptr : std::fopen((root_ + "/stderr.txt").c_str(), "w");
        if (err != nullptr) {
            (void)::dup2(::fileno(err), STDERR_FILENO);
        }
        // The pointers lead into the strings of args, so args must not change after this loop; the
        // last insertion is above.
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv failed, and Wait then reports 126. _Exit runs no destructors or
        // exit handlers, so the child can neither delete the tree nor flush output buffers copied
        // from the test.
        std::_Exit(126);
    }
    // The run keeps a reference to this host, which must outlive it.
    return DaemonRun(*this, pid);
}

// Kills and reaps a process that was not waited for, so no zombie is left. Declared after its
// FakeHost, the run is destroyed first, before the tree is removed.
DaemonRun::~DaemonRun()
{
    if (!ended_) {
        (void)::kill(pid_, SIGKILL);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
    }
}

bool DaemonRun::WaitForLog(const std::string& text, size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (host_.CountLog(text) >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look after the deadline catches lines written during the last sleep, and lets a
    // timeout of zero still check once. Lines of earlier runs on the same host count too, because
    // Start does not clear the log.
    return host_.CountLog(text) >= count;
}

int DaemonRun::Wait(std::chrono::milliseconds timeout)
{
    // A process can be reaped only once, so later calls return the stored status.
    if (ended_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ended_ = true;
            // Death by a signal is told as a shell does it: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The process is left running, so the caller may wait again or call Stop.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int DaemonRun::Stop(std::chrono::milliseconds timeout)
{
    // Once reaped, the process id may belong to another process, so no signal is sent then.
    if (!ended_) {
        (void)::kill(pid_, SIGTERM);
    }
    return Wait(timeout);
}

BcacheStats StatsRecord(uint32_t level, uint32_t baseA, uint32_t baseB, uint32_t modeGate, uint64_t wideValue)
{
    BcacheStats stats;
    // SetStats writes the struct byte for byte, so the fields not set below and any padding must
    // be zero rather than leftover stack contents.
    std::memset(&stats, 0, sizeof(stats));
    stats.baseA = baseA;
    stats.baseB = baseB;
    stats.modeGate = modeGate;
    stats.wideValue = wideValue;
    stats.level = level;
    return stats;
}

std::string LineBody(const std::string& line)
{
    // "[date time][process(N)][LEVEL][message]" -> "[LEVEL][message]"
    const size_t process = line.find("][process(");
    if (process == std::string::npos) {
        return line;
    }
    const size_t close = line.find(')', process);
    // Skips the ")" and the "]" after it: "[t][process(7)][INFO][x]" becomes "[INFO][x]". A line
    // without the process part comes back whole.
    return close == std::string::npos ? line : line.substr(close + 2);
}

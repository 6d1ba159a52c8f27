// Preloaded into the daemon by the system tests. It plays the parts of the host
// that a test machine lacks; what goes wrong on the host is the fault table's part
// (FaultTable.cpp), never this library's:
// - the bcache driver: on a fabricated bcache node, the statistics request is
//   served from <state>/<name>.stats (a 32-byte record) and every tuning record is
//   appended to <state>/<name>.tuning. Without a .stats file the node answers as the
//   mainline driver, which has no such calls: it hands them to the backing disk,
//   whose driver refuses them (EINVAL from sd on a SCSI host, ENOTTY from libata);
//   without a backing disk, ENOTTY;
// - the disks: on a fabricated disk node, SG_IO and HDIO_SET_WCACHE go to a disk
//   model configured by <state>/<disk>.disk ("scsi", "sata" or "sas", then
//   "wce=0|1"); every command is appended to <state>/<disk>.cmds and the write-cache
//   state to <state>/<disk>.wce. SG_SCSI_RESET resets the disk: it comes back as
//   <state>/<disk>.disk configures it;
// - the kernel's rescan: "1" written to a disk's device/rescan sets its
//   queue/write_cache text from the model, as the kernel does after revalidating;
//   libata revalidates a SATA disk by itself when a command has changed its write
//   cache, so there the text follows at once;
// - a daemon started by its service manager with a lowered effective user
//   (VASKOR_STANDIN_EUID).
// Fabricated nodes are block nodes with majors reserved for local use, which no
// driver on the machine serves; every other call passes through untouched.
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "DiskModel.h"
#include "Interpose.h"

namespace {

constexpr unsigned int kFakeBcacheMajor = 241;
constexpr unsigned int kFakeDiskMajor = 242;
constexpr unsigned long kReadStats = 0x80204200UL;
constexpr unsigned long kWriteTuning = 0x40184201UL;
constexpr size_t kStatsSize = 32;
constexpr size_t kTuningSize = 24;
constexpr int kMaxFd = 4096;

enum class Kind { None, Bcache, Disk, Rescan };

struct Tracked {
    Kind kind = Kind::None;
    std::string name;
};

Tracked g_fds[kMaxFd];

using interpose::Base;
using interpose::Next;
using interpose::StatePath;

using OpenFn = int (*)(const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using SetEuidFn = int (*)(uid_t);

std::map<std::string, std::unique_ptr<DiskModel>>& Disks()
{
    static auto* disks = new std::map<std::string, std::unique_ptr<DiskModel>>();
    return *disks;
}

// The model of a disk lives for the whole daemon process, as the disk does.
DiskModel& DiskFor(const std::string& name)
{
    auto& disks = Disks();
    auto it = disks.find(name);
    if (it != disks.end()) {
        return *it->second;
    }
    std::ifstream config(StatePath(name + ".disk"));
    std::string kind = "scsi";
    std::string option;
    config >> kind;
    std::unique_ptr<DiskModel> disk;
    if (kind == "sata") {
        disk = std::make_unique<DiskModel>(DiskModel::QemuSataDisk());
    } else if (kind == "sas") {
        disk = std::make_unique<DiskModel>(DiskModel::SasDisk());
    } else {
        disk = std::make_unique<DiskModel>(DiskModel::QemuScsiDisk());
    }
    while (config >> option) {
        if (option == "wce=0" || option == "wce=1") {
            disk->SetWriteCacheEnabled(option == "wce=1");
            disk->SetSavedWriteCacheEnabled(option == "wce=1");
        }
    }
    // A disk keeps its current state from one process to the next, as a real disk
    // does until it is power-cycled: a later process sees what an earlier one set.
    // Only the first model of a disk in a process takes it up; one made again in the
    // same process stands for a drive that came back from a reset.
    static auto* firstSeen = new std::set<std::string>();
    std::ifstream current(StatePath(name + ".wce"));
    std::string wce;
    if (firstSeen->insert(name).second && current >> wce && (wce == "0" || wce == "1")) {
        disk->SetWriteCacheEnabled(wce == "1");
    }
    return *disks.emplace(name, std::move(disk)).first->second;
}

void Append(const std::string& file, const std::string& text) { interpose::AppendTo(StatePath(file), text); }

void SetQueueWriteCache(const std::string& disk, const DiskModel& model)
{
    interpose::Replace("/sys/block/" + disk + "/queue/write_cache", std::string(model.QueueWriteCacheText()) + "\n");
}

void RecordLast(const std::string& disk, const DiskModel& model, size_t before)
{
    std::ostringstream line;
    for (size_t i = before; i < model.Commands().size(); ++i) {
        const RecordedCommand& cmd = model.Commands()[i];
        line << cmd.Name();
        if (cmd.cdb.empty()) {
            line << " " << cmd.value;
        }
        for (uint8_t byte : cmd.cdb) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), " %02x", byte);
            line << hex;
        }
        line << "\n";
    }
    Append(disk + ".cmds", line.str());
    interpose::Replace(StatePath(disk + ".wce"), model.WriteCacheEnabled() ? "1\n" : "0\n");
}

void Track(int fd, const char* path, int flags)
{
    if (fd < 0 || fd >= kMaxFd || path == nullptr) {
        return;
    }
    g_fds[fd] = Tracked{};
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISBLK(st.st_mode)) {
        if (major(st.st_rdev) == kFakeBcacheMajor) {
            g_fds[fd] = Tracked{Kind::Bcache, Base(path)};
        } else if (major(st.st_rdev) == kFakeDiskMajor) {
            g_fds[fd] = Tracked{Kind::Disk, Base(path)};
        }
        return;
    }
    const std::string text = path;
    const std::string suffix = "/device/rescan";
    if ((flags & O_ACCMODE) != O_RDONLY && text.size() > suffix.size() && interpose::EndsWith(text, suffix)) {
        g_fds[fd] = Tracked{Kind::Rescan, Base(text.substr(0, text.size() - suffix.size()))};
    }
}

bool IsFake(const char* path)
{
    struct stat st {};
    return path != nullptr && ::stat(path, &st) == 0 && S_ISBLK(st.st_mode) &&
           (major(st.st_rdev) == kFakeBcacheMajor || major(st.st_rdev) == kFakeDiskMajor);
}

// Nothing on the machine serves a fabricated node, so it is opened as /dev/null.
int OpenTracked(int result, const char* path, int flags)
{
    Track(result, path, flags);
    return result;
}

// The disk behind a fabricated bcache device, as its sysfs link names it (empty
// when it has none).
std::string BackingDisk(const std::string& bcache)
{
    char resolved[PATH_MAX];
    if (::realpath(("/sys/block/" + bcache + "/bcache").c_str(), resolved) == nullptr) {
        return "";
    }
    const std::string path = resolved;
    const size_t last = path.rfind('/');
    const size_t before = last == std::string::npos || last == 0 ? std::string::npos : path.rfind('/', last - 1);
    return before == std::string::npos ? "" : path.substr(before + 1, last - before - 1);
}

int BcacheIoctl(const std::string& name, unsigned long request, void* arg)
{
    const std::string stats = StatePath(name + ".stats");
    if (::access(stats.c_str(), F_OK) != 0) {
        const std::string disk = BackingDisk(name);
        errno = disk.empty() ? ENOTTY : DiskFor(disk).UnknownRequestErrno();
        return -1;
    }
    if (request == kReadStats) {
        std::ifstream in(stats, std::ios::binary);
        char record[kStatsSize] = {};
        if (!in.read(record, kStatsSize)) {
            // The record's read failed (the fault table's random faults reach it too):
            // the driver could not answer.
            errno = EIO;
            return -1;
        }
        std::memcpy(arg, record, kStatsSize);
        return 0;
    }
    if (request == kWriteTuning) {
        Append(name + ".tuning", std::string(static_cast<const char*>(arg), kTuningSize));
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

void Rescan(const std::string& disk)
{
    auto it = Disks().find(disk);
    SetQueueWriteCache(disk, it != Disks().end() ? *it->second : DiskFor(disk));
    Append(disk + ".cmds", "RESCAN\n");
}

// VASKOR_STANDIN_EUID lowers the daemon's effective user before its main runs, so it
// starts as a daemon lowered by its service manager does: real and saved user 0.
__attribute__((constructor)) void StartUp()
{
    const char* euid = std::getenv("VASKOR_STANDIN_EUID");
    if (euid != nullptr && ::getuid() == 0) {
        static SetEuidFn real = Next<SetEuidFn>("seteuid");
        (void)real(static_cast<uid_t>(std::atol(euid)));
    }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    static OpenFn real = Next<OpenFn>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    // A path-only descriptor (resolving a name) reaches no driver: the node itself will do.
    if ((flags & O_PATH) == 0 && IsFake(path)) {
        return OpenTracked(real("/dev/null", flags & ~(O_CREAT | O_TRUNC)), path, flags);
    }
    return OpenTracked(real(path, flags, mode), path, flags);
}

int ioctl(int fd, unsigned long request, ...)
{
    static IoctlFn real = Next<IoctlFn>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (fd < 0 || fd >= kMaxFd || g_fds[fd].kind == Kind::None || g_fds[fd].kind == Kind::Rescan) {
        return real(fd, request, arg);
    }
    const std::string name = g_fds[fd].name;
    if (g_fds[fd].kind == Kind::Bcache) {
        return BcacheIoctl(name, request, arg);
    }
    if (request == SG_SCSI_RESET) {
        // A reset drive comes back with its cache as configured, not as it was left.
        Disks().erase(name);
        return 0;
    }
    DiskModel& disk = DiskFor(name);
    const size_t before = disk.Commands().size();
    const bool wceBefore = disk.WriteCacheEnabled();
    // HDIO_SET_WCACHE carries its value in the argument itself.
    const int result = request == 0x032b
                           ? disk.HandleIoctlValue(request, static_cast<long>(reinterpret_cast<intptr_t>(arg)), fd)
                           : disk.HandleIoctl(request, arg, fd);
    const int saved = errno;
    RecordLast(name, disk, before);
    if (disk.Kind() == DiskKind::Sata && disk.WriteCacheEnabled() != wceBefore) {
        SetQueueWriteCache(name, disk);
    }
    errno = saved;
    return result;
}

ssize_t write(int fd, const void* buf, size_t count)
{
    static WriteFn real = Next<WriteFn>("write");
    const ssize_t result = real(fd, buf, count);
    if (result > 0 && fd >= 0 && fd < kMaxFd && g_fds[fd].kind == Kind::Rescan &&
        static_cast<const char*>(buf)[0] == '1') {
        const int saved = errno;
        Rescan(g_fds[fd].name);
        errno = saved;
    }
    return result;
}

int close(int fd)
{
    static CloseFn real = Next<CloseFn>("close");
    if (fd >= 0 && fd < kMaxFd) {
        g_fds[fd] = Tracked{};
    }
    return real(fd);
}

}  // extern "C"

VASKOR_INTERPOSE_OPEN_VARIANTS()

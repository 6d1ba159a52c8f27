// Preloaded into the daemon by the system tests. It plays the parts of the host
// that a test machine lacks:
// - the bcache driver: on a fabricated bcache node, the statistics request is
//   served from <state>/<name>.stats (32 bytes; a shorter file: EIO, a driver
//   that has the call and fails it) and every tuning record is appended to
//   <state>/<name>.tuning. Without a .stats file the node answers as the mainline
//   driver, which has no such calls: it hands them to the backing disk, whose
//   driver refuses them (EINVAL from sd on a SCSI host, ENOTTY from libata);
//   without a backing disk, ENOTTY;
// - the disks: on a fabricated disk node, SG_IO and HDIO_SET_WCACHE go to a disk
//   model configured by <state>/<disk>.disk ("scsi", "sata" or "sas", then
//   "wce=0|1"); every command is appended to <state>/<disk>.cmds and the write-cache
//   state to <state>/<disk>.wce;
// - the kernel's rescan: "1" written to a disk's device/rescan sets its
//   queue/write_cache text from the model, as the kernel does after revalidating;
//   libata revalidates a SATA disk by itself when a command has changed its write
//   cache, so there the text follows at once.
// - a daemon started with a lowered effective user (VASKOR_STANDIN_EUID);
// - a return to that user that fails: when <state>/fail-seteuid holds N, the
//   daemon's seteuid calls after the first N fail with EPERM;
// - a failing /dev listing: when <state>/fail-dev-listing exists, holding N (or
//   nothing for 0), the N listings of /dev after it succeed, the next fails with
//   EIO and the file is removed;
// - a link read that fails once: when <state>/fail-readlink holds a name (such as
//   "block.db"), the next readlink of a path ending in "/<name>" fails with EIO and
//   the file is removed;
// - a disk that forgets its setting (a reset): when <state>/<disk>.forget exists at
//   the disk's next request, its model is made afresh from <state>/<disk>.disk and
//   the file is removed;
// - a shorter pause between passes: VASKOR_STANDIN_PAUSE_MS makes the daemon's
//   pause (its ppoll, DaemonPause.h) last that many milliseconds; with VASKOR_STANDIN_PASS_SYNC set instead,
//   the pause hands over to the test through two FIFOs in the state directory: the
//   daemon writes the number of the pass just ended as a line to pass-done, then
//   waits for one byte on pass-go.
// Fabricated nodes are block nodes with majors reserved for local use, which no
// driver on the machine serves; every other call passes through untouched.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <time.h>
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

#include "DaemonPause.h"
#include "DiskModel.h"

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

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using OpenDirFn = DIR* (*)(const char*);
using SetEuidFn = int (*)(uid_t);
using ReadFn = ssize_t (*)(int, void*, size_t);
using ReadLinkFn = ssize_t (*)(const char*, char*, size_t);

template <typename Fn>
Fn Next(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

std::string StateDir()
{
    const char* dir = std::getenv("VASKOR_STANDIN_STATE");
    return dir != nullptr ? dir : "/tmp";
}

std::string Base(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
    std::ifstream config(StateDir() + "/" + name + ".disk");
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
    std::ifstream current(StateDir() + "/" + name + ".wce");
    std::string wce;
    if (firstSeen->insert(name).second && current >> wce && (wce == "0" || wce == "1")) {
        disk->SetWriteCacheEnabled(wce == "1");
    }
    return *disks.emplace(name, std::move(disk)).first->second;
}

void Append(const std::string& file, const std::string& text)
{
    std::ofstream out(StateDir() + "/" + file, std::ios::app | std::ios::binary);
    out << text;
}

void Replace(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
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
    Replace(StateDir() + "/" + disk + ".wce", model.WriteCacheEnabled() ? "1\n" : "0\n");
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
    if ((flags & O_ACCMODE) != O_RDONLY && text.size() > suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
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

// A reset drive comes back with its cache as configured, not as it was left.
void ForgetIfReset(const std::string& disk)
{
    const std::string flag = StateDir() + "/" + disk + ".forget";
    if (::access(flag.c_str(), F_OK) == 0) {
        Disks().erase(disk);
        (void)::unlink(flag.c_str());
    }
}

// The pause handed over to the test: returns false when the FIFOs are not there.
bool PassHandshake(unsigned long pass)
{
    static OpenFn realOpen = Next<OpenFn>("open");
    static WriteFn realWrite = Next<WriteFn>("write");
    static ReadFn realRead = Next<ReadFn>("read");
    static CloseFn realClose = Next<CloseFn>("close");
    const int done = realOpen((StateDir() + "/pass-done").c_str(), O_WRONLY | O_CLOEXEC);
    if (done < 0) {
        return false;
    }
    const std::string line = std::to_string(pass) + "\n";
    (void)realWrite(done, line.data(), line.size());
    (void)realClose(done);
    const int go = realOpen((StateDir() + "/pass-go").c_str(), O_RDONLY | O_CLOEXEC);
    if (go < 0) {
        return false;
    }
    char byte = 0;
    (void)realRead(go, &byte, 1);
    (void)realClose(go);
    return true;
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
    if (::access((StateDir() + "/" + name + ".stats").c_str(), F_OK) != 0) {
        const std::string disk = BackingDisk(name);
        errno = disk.empty() ? ENOTTY : DiskFor(disk).UnknownRequestErrno();
        return -1;
    }
    if (request == kReadStats) {
        std::ifstream in(StateDir() + "/" + name + ".stats", std::ios::binary);
        char record[kStatsSize] = {};
        if (!in.read(record, kStatsSize)) {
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
    const DiskModel& model = it != Disks().end() ? *it->second : DiskFor(disk);
    Replace("/sys/block/" + disk + "/queue/write_cache", std::string(model.QueueWriteCacheText()) + "\n");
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

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int mode = va_arg(args, int);
    va_end(args);
    return open(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    static OpenAtFn real = Next<OpenAtFn>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    if (path[0] == '/') {
        return open(path, flags, mode);
    }
    return real(dirfd, path, flags, mode);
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
    ForgetIfReset(name);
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
        Replace("/sys/block/" + name + "/queue/write_cache", std::string(disk.QueueWriteCacheText()) + "\n");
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

int seteuid(uid_t euid)
{
    static SetEuidFn real = Next<SetEuidFn>("seteuid");
    static long allowed = [] {
        std::ifstream in(StateDir() + "/fail-seteuid");
        long count = -1;
        in >> count;
        return in ? count : -1L;
    }();
    static long calls = 0;
    if (allowed >= 0 && calls++ >= allowed) {
        errno = EPERM;
        return -1;
    }
    return real(euid);
}

DIR* opendir(const char* name)
{
    static OpenDirFn real = Next<OpenDirFn>("opendir");
    const std::string flag = StateDir() + "/fail-dev-listing";
    if (std::strcmp(name, "/dev") == 0 && ::access(flag.c_str(), F_OK) == 0) {
        long pass = 0;
        {
            std::ifstream in(flag);
            in >> pass;
        }
        if (pass > 0) {
            Replace(flag, std::to_string(pass - 1) + "\n");
        } else {
            (void)::unlink(flag.c_str());
            errno = EIO;
            return nullptr;
        }
    }
    return real(name);
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    static PpollFn real = Next<PpollFn>("ppoll");
    if (!IsDaemonPause(fds, count)) {
        return real(fds, count, timeout, mask);
    }
    static unsigned long passes = 0;
    ++passes;
    if (std::getenv("VASKOR_STANDIN_PASS_SYNC") != nullptr && PassHandshake(passes)) {
        // A stop that came during the handshake is held back by the daemon's block
        // of the signal; a wait that ends at once under its mask lets it in.
        const struct timespec none {};
        return real(fds, count, &none, mask);
    }
    const char* pause = std::getenv("VASKOR_STANDIN_PAUSE_MS");
    if (pause == nullptr) {
        return real(fds, count, timeout, mask);
    }
    const struct timespec wait = MillisecondsSpec(std::atol(pause));
    return real(fds, count, &wait, mask);
}

ssize_t readlink(const char* path, char* buf, size_t size)
{
    static ReadLinkFn real = Next<ReadLinkFn>("readlink");
    const std::string flag = StateDir() + "/fail-readlink";
    std::string name;
    {
        std::ifstream in(flag);
        in >> name;
    }
    const std::string text = path;
    const std::string tail = "/" + name;
    if (!name.empty() && text.size() > tail.size() &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
        (void)::unlink(flag.c_str());
        errno = EIO;
        return -1;
    }
    return real(path, buf, size);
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

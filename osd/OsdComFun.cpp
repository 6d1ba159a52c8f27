#include "OsdComFun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "Guards.h"
#include "LogWriter.h"
#include "OsdTextFile.h"
#include "Result.h"
#include "securec.h"

namespace {

// The daemon has one thread; a rebuild never holds another inside it, but the
// scopes nest all the same.
RebuildScope* g_currentRebuild = nullptr;

// The refused entries already reported, by path, with the reason given: an entry
// refused again in every pass (the fsids are read in every pass, and the view reads
// again and again while it waits) is reported once while it stays so. The memory is
// bounded; an entry refused once it is full is only counted, never named, so that
// the ceph user's thousands of planted entries cost a bounded log and memory.
std::map<std::string, std::string> g_reportedRefusals;
constexpr size_t kReportedRefusalsMax = 4096;

// The report round in progress (RefusalReportRound), and what it left unnamed.
RefusalReportRound* g_currentRound = nullptr;
size_t g_namedInRound = 0;
size_t g_unnamedInRound = 0;       // remembered, not named: past the round's quota
size_t g_unrememberedInRound = 0;  // refused once the memory was full
size_t g_unrememberedLastRound = 0;

bool IsRepeatingFailure(const EntryFailure& failure)
{
    return failure.refusedWhy != nullptr || failure.refusedType != 0 || failure.err == ELOOP || failure.err == EACCES;
}

bool IsSameFailure(const EntryFailure& a, const EntryFailure& b)
{
    if (a.refusedWhy != nullptr || b.refusedWhy != nullptr) {
        return a.refusedWhy != nullptr && b.refusedWhy != nullptr && std::strcmp(a.refusedWhy, b.refusedWhy) == 0;
    }
    return a.call != nullptr && b.call != nullptr && std::strcmp(a.call, b.call) == 0 && a.err == b.err &&
           a.refusedType == b.refusedType;
}

std::string FileTypeText(mode_t type)
{
    switch (type) {
        case S_IFLNK:
            return "a symbolic link";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFDIR:
            return "a directory";
        default:
            return "not a regular file";
    }
}

std::string FailureText(const EntryFailure& failure)
{
    if (failure.refusedWhy != nullptr) {
        return failure.refusedWhy;
    }
    if (failure.refusedType != 0) {
        return FileTypeText(failure.refusedType);
    }
    return std::string(failure.call) + " error:" + std::to_string(failure.err) + " " + std::strerror(failure.err);
}

void RefuseOsdEntry(const std::string& path, const std::string& reason)
{
    auto it = g_reportedRefusals.find(path);
    if (it == g_reportedRefusals.end() || it->second != reason) {
        if (it == g_reportedRefusals.end() && g_reportedRefusals.size() >= kReportedRefusalsMax) {
            ++g_unrememberedInRound;
        } else {
            g_reportedRefusals[path] = reason;
            if (g_currentRound != nullptr && g_namedInRound >= kRefusalsNamedPerRound) {
                ++g_unnamedInRound;
            } else {
                ++g_namedInRound;
                WriteLog(kLogWarning, "OSD entry %s refused: %s\n", path.c_str(), reason.c_str());
            }
        }
    }
    NoteRefusedEntry(path);
}

}  // namespace

RefusalReportRound::RefusalReportRound() : outer_(g_currentRound)
{
    if (outer_ == nullptr) {
        g_namedInRound = 0;
        g_unnamedInRound = 0;
        g_unrememberedInRound = 0;
    }
    g_currentRound = this;
}

RefusalReportRound::~RefusalReportRound()
{
    g_currentRound = outer_;
    if (outer_ != nullptr) {
        return;
    }
    // Entries past the memory are met again in every round: told again only when
    // their number changes.
    const bool unremembered = g_unrememberedInRound != g_unrememberedLastRound && g_unrememberedInRound != 0;
    if (g_unnamedInRound != 0 || unremembered) {
        WriteLog(kLogWarning, "%zu more OSD entries refused, not named\n", g_unnamedInRound + g_unrememberedInRound);
    }
    g_unrememberedLastRound = g_unrememberedInRound;
}

void RefuseOsdPath(const std::string& path, const char* reason) { RefuseOsdEntry(path, reason); }

RebuildScope::RebuildScope() : outer_(g_currentRebuild) { g_currentRebuild = this; }

RebuildScope::~RebuildScope() { g_currentRebuild = outer_; }

bool IsUnreadableEntryName(const std::string& name) { return name.empty() || name[0] == '.'; }

bool IsAbsentError(int err) { return err == ENOENT || err == ENOTDIR || err == EINVAL; }

void NoteProbeFailure()
{
    if (g_currentRebuild != nullptr) {
        ++g_currentRebuild->failures_;
    }
}

void NoteRefusedEntry(const std::string& path)
{
    if (g_currentRebuild != nullptr) {
        g_currentRebuild->refused_.push_back(path);
    }
}

void NoteAwaitedLink(const std::string& text)
{
    if (g_currentRebuild != nullptr) {
        g_currentRebuild->awaited_.push_back(text);
    }
}

int ProbeOsdEntry(const std::string& path, const std::function<bool(EntryFailure&)>& attempt, EntryFailure& failure)
{
    failure = EntryFailure();
    if (!attempt(failure)) {
        if (!IsRepeatingFailure(failure)) {
            (void)g_reportedRefusals.erase(path);
            return kResultFailed;
        }
        EntryFailure again;
        if (!attempt(again)) {
            if (IsSameFailure(failure, again)) {
                RefuseOsdEntry(path, FailureText(again));
                failure = EntryFailure();
                return kResultFailed;
            }
            // Something else now: the caller reports that.
            (void)g_reportedRefusals.erase(path);
            failure = again;
            return kResultFailed;
        }
        // Read at the second attempt: the first failure passed; it is told all the same.
        if (failure.refusedType != 0 || failure.refusedWhy != nullptr) {
            WriteLog(kLogWarning, "OSD entry %s refused: %s\n", path.c_str(), FailureText(failure).c_str());
        } else {
            WriteLog(kLogError, "%s %s error:%d %s\n", failure.call, path.c_str(), failure.err,
                     std::strerror(failure.err));
        }
    }
    (void)g_reportedRefusals.erase(path);
    failure = EntryFailure();
    return kResultOk;
}

void ReportProbeFailure(const char* call, const std::string& path, int err)
{
    if (IsAbsentError(err)) {
        return;
    }
    WriteLog(kLogError, "%s %s error:%d %s\n", call, path.c_str(), err, std::strerror(err));
    NoteProbeFailure();
}

int OsdComFun::Access(const char* path, int mode) { return ::faccessat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW); }

int OsdComFun::ReadFirstLine(const std::string& path, std::string& line)
{
    EntryFailure failure;
    const auto attempt = [this, &path, &line](EntryFailure& failed) {
        if (Access(path.c_str(), 0) != 0) {
            failed = EntryFailure{"access", errno, 0};
            return false;
        }
        // A rebuild reads what is there; the listings between rebuilds may reuse a last read.
        OsdTextFile in(path, g_currentRebuild == nullptr);
        if (!in) {
            failed = EntryFailure{"open", in.RefusedType() != 0 ? 0 : errno, in.RefusedType()};
            return false;
        }
        errno = 0;
        (void)GetLine(in, line);
        // End of file (a short or empty file) is what was there; only a failed read is news.
        if (in.bad()) {
            const int err = errno;
            failed = EntryFailure{"read", err != 0 && !IsAbsentError(err) ? err : EIO, 0};
            return false;
        }
        return true;
    };
    if (ProbeOsdEntry(path, attempt, failure) == kResultOk) {
        return kResultOk;
    }
    if (failure.call != nullptr) {
        ReportProbeFailure(failure.call, path, failure.err);
    }
    return kResultFailed;
}

int OsdComFun::CheckBcacheName(const std::string& name)
{
    if (name.size() <= kBcacheNamePrefixLen) {
        return kResultFailed;
    }
    return name.compare(0, kBcacheNamePrefixLen, "bcache") == 0 ? kResultOk : kResultFailed;
}

int OsdComFun::GetOsdFsid(const std::string& basePath, const std::string& name, std::string& fsid)
{
    if (IsUnreadableEntryName(name) || basePath.empty()) {
        return kResultFailed;
    }
    // A short file leaves fsid holding what was there; the length test decides.
    if (ReadFirstLine(basePath + name + kOsdFsidSuffix, fsid) != kResultOk) {
        return kResultFailed;
    }
    return fsid.size() == kOsdFsidLength ? kResultOk : kResultFailed;
}

namespace {

// What the end of the LVM listing says of it: 0 for a whole answer, -1 (logged and
// noted as a passing failure) otherwise.
int JudgeListing(int status, const PvListing& listing)
{
    if (status == -1) {
        // Logged by the command stream when it had to be abandoned.
        NoteProbeFailure();
        return kResultFailed;
    }
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kCommandNotFound)) {
        if (!listing.Cut()) {
            return kResultOk;
        }
        // The volumes past the bound may hold the bcache devices: no full answer.
        WriteLog(kLogError, "command \"%s\" listed more than %zu physical volumes\n", kPvsListCommand,
                 kPvListingMaxVolumes);
    } else if (WIFEXITED(status)) {
        // A tool that failed printed what it could, which may be nothing: no answer.
        WriteLog(kLogError, "command \"%s\" exited with status %d\n", kPvsListCommand, WEXITSTATUS(status));
    } else {
        WriteLog(kLogError, "command \"%s\" ended by signal %d\n", kPvsListCommand, WTERMSIG(status));
    }
    NoteProbeFailure();
    return kResultFailed;
}

}  // namespace

int OsdComFun::ListPhysicalVolumes(PvListing& listing)
{
    PipeGuard pipe(*this, Popen(kPvsListCommand, "r"));
    if (pipe.Get() == nullptr) {
        WriteLog(kLogError, "popen error: %d\n", errno);
        NoteProbeFailure();
        return kResultFailed;
    }
    char piece[kPvsLineSize];
    std::string line;
    bool overlong = false;
    for (;;) {
        (void)memset_s(piece, sizeof(piece), 0, sizeof(piece));
        // fgets leaves errno alone at the end of the output and sets it on a read error.
        errno = 0;
        if (Fgets(piece, kPvsLineSize, pipe.Get()) == nullptr) {
            const int err = errno;
            if (err != 0) {
                // A listing cut off (by a pvs that had to be ended, above all) says
                // nothing about the devices it did not reach.
                if (err != ETIMEDOUT) {
                    WriteLog(kLogError, "read pvs output error:%d %s\n", err, std::strerror(err));
                }
                NoteProbeFailure();
                return kResultFailed;
            }
            break;
        }
        // A line longer than the buffer arrives in pieces; a NUL byte ends a piece early.
        const size_t length = std::strlen(piece);
        const bool ends = length > 0 && piece[length - 1] == '\n';
        if (!overlong) {
            line.append(piece, length);
            overlong = line.size() > kPvsLineMax;
        }
        if (ends) {
            if (!overlong) {
                listing.AddLine(line);
            }
            line.clear();
            overlong = false;
        }
    }
    if (!overlong && !line.empty()) {
        listing.AddLine(line);
    }
    return JudgeListing(pipe.Close(), listing);
}

#include "OsdComFun.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "Guards.h"
#include "LogWriter.h"
#include "OsdTextFile.h"
#include "Result.h"
#include "securec.h"

namespace {

// The daemon has one thread; a rebuild never holds another inside it, but the
// scopes nest all the same.
RebuildScope* g_currentRebuild = nullptr;

}  // namespace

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

void ReportProbeFailure(const char* call, const std::string& path, int err)
{
    if (IsAbsentError(err)) {
        return;
    }
    WriteLog(kLogError, "%s %s error:%d %s\n", call, path.c_str(), err, std::strerror(err));
    NoteProbeFailure();
}

int OsdComFun::ReadFirstLine(const std::string& path, std::string& line)
{
    if (Access(path.c_str(), 0) != 0) {
        ReportProbeFailure("access", path, errno);
        return kResultFailed;
    }
    OsdTextFile in(path);
    if (!in) {
        ReportProbeFailure("open", path, errno);
        return kResultFailed;
    }
    errno = 0;
    (void)GetLine(in, line);
    // End of file (a short or empty file) is what was there; only a failed read is news.
    if (in.bad()) {
        const int err = errno;
        ReportProbeFailure("read", path, err != 0 && !IsAbsentError(err) ? err : EIO);
        return kResultFailed;
    }
    return kResultOk;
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
    const int status = pipe.Close();
    if (status == -1) {
        // Logged by the command stream when it had to be abandoned.
        NoteProbeFailure();
        return kResultFailed;
    }
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kCommandNotFound)) {
        if (listing.Cut()) {
            // The volumes past the bound may hold the bcache devices: no full answer.
            WriteLog(kLogError, "command \"%s\" listed more than %zu physical volumes\n", kPvsListCommand,
                     kPvListingMaxVolumes);
            NoteProbeFailure();
            return kResultFailed;
        }
        return kResultOk;
    }
    // A tool that failed printed what it could, which may be nothing: no answer.
    if (WIFEXITED(status)) {
        WriteLog(kLogError, "command \"%s\" exited with status %d\n", kPvsListCommand, WEXITSTATUS(status));
    } else {
        WriteLog(kLogError, "command \"%s\" ended by signal %d\n", kPvsListCommand, WTERMSIG(status));
    }
    NoteProbeFailure();
    return kResultFailed;
}

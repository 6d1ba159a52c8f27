#include "OsdComFun.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "CommandStream.h"
#include "Guards.h"
#include "OsdTextFile.h"
#include "LogWriter.h"
#include "Result.h"
#include "SafeFile.h"
#include "securec.h"

namespace {

// The daemon has one thread; the count only ever grows.
unsigned long g_probeFailures = 0;
// CommandsEndedCount() when the current rebuild began.
unsigned long g_commandsEndedBeforeProbes = 0;

}  // namespace

bool IsUnreadableEntryName(const std::string& name) { return name.empty() || name[0] == '.'; }

bool IsAbsentError(int err) { return err == ENOENT || err == ENOTDIR || err == EINVAL; }

void NoteProbeFailure() { ++g_probeFailures; }

unsigned long ProbeFailureCount() { return g_probeFailures; }

void BeginLvmProbes() { g_commandsEndedBeforeProbes = CommandsEndedCount(); }

bool LvmStoppedAnswering() { return CommandsEndedCount() != g_commandsEndedBeforeProbes; }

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

bool OsdComFun::IsLvmPv(const std::string& name)
{
    if (LvmStoppedAnswering()) {
        NoteProbeFailure();
        return false;
    }
    PipeGuard pipe(*this, Popen(kPvsListCommand, "r"));
    if (pipe.Get() == nullptr) {
        WriteLog(kLogError, "popen error: %d\n", errno);
        NoteProbeFailure();
        return false;
    }
    // The trailing space keeps /dev/bcache1 from matching a line about /dev/bcache10.
    const std::string pattern = std::string(kOsdDevPrefix) + name + " ";
    char line[kPvsLineSize];
    for (;;) {
        (void)memset_s(line, sizeof(line), 0, sizeof(line));
        // fgets leaves errno alone at the end of the output and sets it on a read error.
        errno = 0;
        if (Fgets(line, kPvsLineSize, pipe.Get()) == nullptr) {
            const int err = errno;
            if (err != 0) {
                // A listing cut off (by a pvs that had to be ended, above all) says
                // nothing about the device: the rebuild that asked is owed again.
                if (err != ETIMEDOUT) {
                    WriteLog(kLogError, "read pvs output error:%d %s\n", err, std::strerror(err));
                }
                NoteProbeFailure();
            }
            return false;
        }
        if (std::strstr(line, pattern.c_str()) != nullptr) {
            return true;
        }
    }
}

int OsdComFun::GetVgName(const std::string& name, std::string& vgName)
{
    if (!IsLvmPv(name)) {
        return kResultFailed;
    }
    // The shell would split a name with a space into further arguments of the
    // query; no kernel device name has one, so such a name is never put in.
    if (name.find(' ') != std::string::npos) {
        return kResultFailed;
    }
    const std::string command = kPvsVgQueryPrefix + name;
    std::vector<std::string> lines;
    if (RunCommand(command, lines) != 0) {
        // A safe command that fails did not run (logged by RunCommand); a refused
        // device name stays refused.
        if (CheckPathSafe(command.c_str()) == 0) {
            NoteProbeFailure();
        }
        return kResultFailed;
    }
    if (lines.size() != 1) {
        return kResultFailed;
    }
    const std::string& line = lines.front();
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) {
        return kResultFailed;
    }
    vgName = line.substr(start);
    return kResultOk;
}

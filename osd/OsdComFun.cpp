#include "OsdComFun.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "Guards.h"
#include "OsdTextFile.h"
#include "LogWriter.h"
#include "Result.h"
#include "SafeFile.h"
#include "securec.h"

bool IsUnreadableEntryName(const std::string& name) { return name.empty() || name[0] == '.'; }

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
    const std::string path = basePath + name + kOsdFsidSuffix;
    if (Access(path.c_str(), 0) != 0) {
        return kResultFailed;
    }
    OsdTextFile in(path);
    if (!in) {
        return kResultFailed;
    }
    // A short read leaves the stream failed but fsid holding what was there; the
    // length test below is what decides.
    (void)GetLine(in, fsid);
    return fsid.size() == kOsdFsidLength ? kResultOk : kResultFailed;
}

bool OsdComFun::IsLvmPv(const std::string& name)
{
    PipeGuard pipe(*this, Popen(kPvsListCommand, "r"));
    if (pipe.Get() == nullptr) {
        WriteLog(kLogError, "popen error: %d\n", errno);
        return false;
    }
    // The trailing space keeps /dev/bcache1 from matching a line about /dev/bcache10.
    const std::string pattern = std::string(kOsdDevPrefix) + name + " ";
    char line[kPvsLineSize];
    for (;;) {
        (void)memset_s(line, sizeof(line), 0, sizeof(line));
        if (Fgets(line, kPvsLineSize, pipe.Get()) == nullptr) {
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
    std::vector<std::string> lines;
    if (RunCommand(kPvsVgQueryPrefix + name, lines) != 0 || lines.size() != 1) {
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

// libFuzzer target: the type and fsid probes of one OSD directory. The input is
// the type file, a 0xff byte, and the fsid file (no 0xff: an empty fsid file).
// The record must carry the store type that the whole first line of type names,
// and the probe must succeed exactly when the fsid's first line has 36 bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzLog.h"
#include "OsdInfo.h"
#include "OsdInfoMap.h"

namespace {

class Probe : public OsdInfoMap {
public:
    using OsdInfoMap::GetOsdType;
    using OsdInfoMap::OsdInfoMap;
};

// The scratch directory, named in plain characters: the exit handler that removes
// it must not depend on the order in which statics are destroyed.
char g_scratch[] = "/tmp/vaskorfuzzXXXXXX";

void RemoveScratch()
{
    const std::string dir(g_scratch);
    (void)::unlink((dir + "/osd-0/type").c_str());
    (void)::unlink((dir + "/osd-0/fsid").c_str());
    (void)::rmdir((dir + "/osd-0").c_str());
    (void)::rmdir(dir.c_str());
}

const std::string& Base()
{
    static const std::string base = [] {
        if (::mkdtemp(g_scratch) == nullptr) {
            std::abort();
        }
        // libFuzzer ends a run that found nothing with exit(); after a finding
        // the directory stays with the input's files.
        if (std::atexit(RemoveScratch) != 0) {
            std::abort();
        }
        std::string dir = std::string(g_scratch) + "/";
        if (::mkdir((dir + "osd-0").c_str(), 0755) != 0) {
            std::abort();
        }
        return dir;
    }();
    return base;
}

void Write(const std::string& path, const std::string& content)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    (void)std::fwrite(content.data(), 1, content.size(), file);
    (void)std::fclose(file);
}

std::string FirstLine(const std::string& text) { return text.substr(0, std::min(text.find('\n'), text.size())); }

int32_t ExpectedType(const std::string& line)
{
    if (line == "bluestore") {
        return kEngineBlueStore;
    }
    if (line == "filestore") {
        return kEngineFileStore;
    }
    if (line == "kvstore") {
        return kEngineKvStore;
    }
    if (line == "memstore") {
        return kEngineMemStore;
    }
    return kEngineUnknown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\xff');
    const std::string type = input.substr(0, cut);
    const std::string fsid = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    Write(Base() + "osd-0/type", type);
    Write(Base() + "osd-0/fsid", fsid);

    Probe inventory(Base());
    OsdInfo info;
    const int result = inventory.GetOsdType(Base(), "osd-0", info);
    const std::string fsidLine = FirstLine(fsid);
    const bool fsidOk = fsidLine.size() == 36;
    // Only the first 4 KiB of a file are read.
    const int32_t type0 = ExpectedType(FirstLine(type.substr(0, 4096)));
    if (info.engineType != type0) {
        std::abort();
    }
    // A BlueStore record also needs its links, which this directory lacks.
    const bool expectOk = fsidOk && type0 != kEngineBlueStore;
    if ((result == 0) != expectOk || (fsidOk && info.fsid != fsidLine)) {
        std::abort();
    }
    return 0;
}

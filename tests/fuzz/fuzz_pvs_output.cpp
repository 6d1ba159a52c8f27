// libFuzzer target: the LVM listing as the rebuild reads it. The input's first
// byte picks the device name, the rest is what "pvs" prints. The answer must be
// what the listing says, read line by line: the first line whose path (up to the
// third '|' from its end) is the device's, with a group of LVM's characters,
// decides; the tags of every volume are read too. Inputs with NUL bytes (which
// end a read piece early) are checked for safety only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzLog.h"
#include "OsdComFun.h"
#include "OsdTags.h"
#include "PvListing.h"

namespace {

const char* const kNames[] = {"bcache0", "bcache1", "bcache10", "bcache0p1", "bcache01234567890123456789"};

class ListingProbe : public OsdComFun {
public:
    ListingProbe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    FILE* Popen(const char* /*command*/, const char* /*mode*/) override
    {
        ++open_;
        // fmemopen needs a non-empty buffer; an empty listing is a stream at its end.
        return size_ == 0 ? std::fopen("/dev/null", "r") : fmemopen(const_cast<uint8_t*>(data_), size_, "r");
    }
    int Pclose(FILE* stream) override
    {
        --open_;
        return std::fclose(stream) == 0 ? 0 : -1;
    }
    int open_ = 0;

private:
    const uint8_t* data_;
    size_t size_;
};

std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool NameChars(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c != '\0' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             std::strchr("+_.-[]", c) != nullptr);
    });
}

// -1 when the device is not listed, 0 listed in no group, 1 listed in group vg.
int Expected(const std::string& text, const std::string& name, std::string& vg)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = Trim(text.substr(start, end - start));
        const size_t length = end - start;
        start = end;
        if (length > kPvsLineMax) {
            continue;
        }
        // The last three '|' end the path, the group and the volume.
        const size_t tags = line.rfind('|');
        const size_t lv = tags == std::string::npos || tags == 0 ? std::string::npos : line.rfind('|', tags - 1);
        const size_t group = lv == std::string::npos || lv == 0 ? std::string::npos : line.rfind('|', lv - 1);
        if (group == std::string::npos) {
            continue;
        }
        const std::string path = Trim(line.substr(0, group));
        const std::string g = Trim(line.substr(group + 1, lv - group - 1));
        const std::string v = Trim(line.substr(lv + 1, tags - lv - 1));
        if (path.compare(0, 5, "/dev/") != 0 || !NameChars(g) || !NameChars(v) || (g.empty() && !v.empty())) {
            continue;
        }
        if (path != "/dev/" + name) {
            continue;
        }
        if (g.empty()) {
            return 0;
        }
        vg = g;
        return 1;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
    ListingProbe probe(data + 1, size - 1);
    PvListing listing;
    if (probe.ListPhysicalVolumes(listing) != 0 || probe.open_ != 0) {
        std::abort();
    }
    (void)TaggedOsdsOf(listing);
    std::string vg;
    const int result = listing.GetVgName(name, vg);
    if (result == 0 && (vg.empty() || vg.find_first_of(" \t\r\n") != std::string::npos)) {
        std::abort();
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (text.find('\0') != std::string::npos) {
        return 0;
    }
    std::string expectedVg;
    const int expected = Expected(text, name, expectedVg);
    if (listing.IsLvmPv(name) != (expected >= 0) || (result == 0) != (expected == 1) || vg != expectedVg) {
        std::abort();
    }
    return 0;
}

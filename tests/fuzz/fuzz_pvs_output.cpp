// libFuzzer target: the LVM listing as the rebuild reads it. The input's first
// byte picks the device name, the rest is what "pvs" prints. The answer must be
// what the listing says, read line by line: the first line whose words are the
// device's path alone, or its path and one group name, decides. Inputs with NUL
// bytes (which end a read piece early) are checked for safety only.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzLog.h"
#include "OsdComFun.h"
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

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// -1 when the device is not listed, 0 listed in no group, 1 listed in group vg.
int Expected(const std::string& text, const std::string& name, std::string& vg)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        if (line.size() > kPvsLineMax) {
            continue;
        }
        const std::vector<std::string> words = Words(line);
        if (words.empty() || words[0] != "/dev/" + name || words.size() > 2) {
            continue;
        }
        if (words.size() == 1) {
            return 0;
        }
        vg = words[1];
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

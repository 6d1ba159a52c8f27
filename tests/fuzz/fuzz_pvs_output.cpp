// libFuzzer target: the LVM listing as IsLvmPv reads it. The input's first byte
// picks the device name, the rest is what "pvs" prints. The answer must be what
// the listing says read the way the daemon reads it: 255-byte pieces, each up to
// its newline, each searched up to its first NUL for "/dev/<name> ".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzLog.h"
#include "OsdComFun.h"

namespace {

const char* const kNames[] = {"bcache0", "bcache1", "bcache10", "bcache0p1", "bcache01234567890123456789"};

class ListingProbe : public OsdComFun {
public:
    ListingProbe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    FILE* Popen(const char*, const char*) override
    {
        ++open_;
        // fmemopen needs a non-empty buffer; an empty listing is a stream at its end.
        return size_ == 0 ? std::fopen("/dev/null", "r")
                          : fmemopen(const_cast<uint8_t*>(data_), size_, "r");
    }
    int Pclose(FILE* stream) override
    {
        --open_;
        return std::fclose(stream);
    }
    int open_ = 0;

private:
    const uint8_t* data_;
    size_t size_;
};

bool Expected(const uint8_t* data, size_t size, const std::string& pattern)
{
    size_t pos = 0;
    while (pos < size) {
        size_t len = 0;
        while (len < 255 && pos + len < size) {
            ++len;
            if (data[pos + len - 1] == '\n') {
                break;
            }
        }
        const std::string piece(reinterpret_cast<const char*>(data + pos), len);
        if (std::strstr(piece.c_str(), pattern.c_str()) != nullptr) {
            return true;
        }
        pos += len;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
    ListingProbe probe(data + 1, size - 1);
    const bool listed = probe.IsLvmPv(name);
    if (probe.open_ != 0 || listed != Expected(data + 1, size - 1, "/dev/" + name + " ")) {
        std::abort();
    }
    return 0;
}

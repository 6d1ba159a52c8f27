// libFuzzer target: sscanf_s with the switch file's pattern "%[^ = ] = %s" and its
// two 20-byte fields, against a plain model of what the pattern means: a run of
// 1 to 19 bytes that are neither space nor '=', any white space, '=', any white
// space, a run of 1 to 19 bytes that are not white space. Both must agree on
// whether the two fields are filled and on their contents; the fields must stay
// terminated inside their buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "securec.h"

namespace {

constexpr size_t kField = 20;

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct Model {
    bool both = false;
    std::string key;
    std::string value;
};

Model Expected(const char* text)
{
    Model m;
    const char* p = text;
    size_t len = 0;
    while (p[len] != '\0' && p[len] != ' ' && p[len] != '=') {
        ++len;
    }
    if (len == 0 || len >= kField) {
        return m;
    }
    m.key.assign(p, len);
    p += len;
    while (IsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p != '=') {
        return m;
    }
    ++p;
    while (IsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    len = 0;
    while (p[len] != '\0' && !IsSpace(static_cast<unsigned char>(p[len]))) {
        ++len;
    }
    if (len == 0 || len >= kField) {
        return m;
    }
    m.value.assign(p, len);
    m.both = true;
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    char key[kField];
    char value[kField];
    std::memset(key, 'K', sizeof(key));
    std::memset(value, 'V', sizeof(value));
    const int fields = sscanf_s(text.c_str(), "%[^ = ] = %s", key, static_cast<unsigned int>(sizeof(key)), value,
                                static_cast<unsigned int>(sizeof(value)));
    const Model model = Expected(text.c_str());
    if (fields < -1 || fields > 2 || (fields == 2) != model.both) {
        std::abort();
    }
    if (fields >= 1 && std::memchr(key, '\0', sizeof(key)) == nullptr) {
        std::abort();
    }
    if (fields == 2 && (model.key != key || model.value != value)) {
        std::abort();
    }
    return 0;
}

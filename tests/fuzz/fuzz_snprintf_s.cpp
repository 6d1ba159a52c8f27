// libFuzzer target: snprintf_s and vsnprintf_s as the daemon calls them, with
// the destination size and count taken from the input, against the C library's
// snprintf: a text that fits within count and the buffer is the same text with
// its length; anything else is -1. Nothing is written past destMax and the
// result is always terminated inside it.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "securec.h"

namespace {

int CallV(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return result;
}

void Check(int result, const char* dest, size_t destMax, size_t count, const std::string& expected)
{
    if (std::memchr(dest, '\0', destMax) == nullptr) {
        std::abort();
    }
    if (expected.size() <= count && expected.size() < destMax) {
        if (result != static_cast<int>(expected.size()) || expected != dest) {
            std::abort();
        }
    } else if (result != -1) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    // destMax 1..4200 and count 0..4200, then the text of the argument.
    const size_t destMax = 1 + (static_cast<size_t>(data[0]) << 8 | data[1]) % 4200;
    const size_t count = (static_cast<size_t>(data[2]) << 8 | data[3]) % 4201;
    const std::string arg(reinterpret_cast<const char*>(data + 4), size - 4);
    const char* text = arg.c_str();
    const int number = static_cast<int>(arg.size()) - 100;

    // A separate allocation of exactly destMax bytes: AddressSanitizer sees any overrun.
    std::vector<char> buffer(destMax);
    char expected[8192];

    (void)std::snprintf(expected, sizeof(expected), "%s/%s/queue/write_cache", "/sys/block", text);
    Check(snprintf_s(buffer.data(), destMax, count, "%s/%s/queue/write_cache", "/sys/block", text), buffer.data(),
          destMax, count, expected);

    (void)std::snprintf(expected, sizeof(expected), "[%04d-%02d][process(%u)]%s[", number, 7, 42U, text);
    Check(CallV(buffer.data(), destMax, count, "[%04d-%02d][process(%u)]%s[", number, 7, 42U, text), buffer.data(),
          destMax, count, expected);

    (void)std::snprintf(expected, sizeof(expected), "%s %d %p %%", text, number, static_cast<const void*>(text));
    Check(snprintf_s(buffer.data(), destMax, count, "%s %d %p %%", text, number, static_cast<const void*>(text)),
          buffer.data(), destMax, count, expected);
    return 0;
}

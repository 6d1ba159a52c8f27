// Behaviour of the bounds-checked functions as the daemon depends on them. Every
// case here holds for the system library as well as for bounds/securec.cpp, so the
// same table guards a build against either.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "securec.h"

namespace {

// Appears in none of the test texts and is not zero, so a byte that was written, or a stray
// terminator, stands out.
constexpr unsigned char kGuard = '#';

// ---------------------------------------------------------------- memset_s

struct MemsetCase {
    const char *name;
    bool nullDest;
    size_t destMax;
    size_t count;
    errno_t ret;
    // Number of bytes from the start of the destination that must change, whatever the return code
    // says.
    size_t filled;
};

// The two range errors differ in effect: ERANGE_AND_RESET still fills the destination up to
// destMax, while ERANGE rejects destMax itself and writes nothing.
const MemsetCase kMemsetCases[] = {
    {"count below destMax", false, 16, 5, EOK, 5},
    {"count equal to destMax", false, 16, 16, EOK, 16},
    {"zero count", false, 16, 0, EOK, 0},
    {"count over destMax fills destMax only", false, 16, 17, ERANGE_AND_RESET, 16},
    {"huge count fills destMax only", false, 16, SIZE_MAX, ERANGE_AND_RESET, 16},
    {"zero destMax", false, 0, 0, ERANGE, 0},
    {"destMax above the limit", false, SECUREC_MEM_MAX_LEN + 1, 4, ERANGE, 0},
    {"null dest", true, 16, 4, EINVAL, 0},
};

TEST(MemsetS, ResultAndNothingWrittenBeyondDestMax)
{
    // Starts the destination inside the region, so guard bytes lie before it as well as after it.
    // With destMax 16, bytes 0 to 15 and 32 to 63 must survive.
    constexpr size_t kOffset = 16;
    for (const auto &c : kMemsetCases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> region(64, kGuard);
        std::vector<unsigned char> expected = region;
        // The expected image covers the whole region; a filled count of 0 leaves it all guard,
        // which is what rejected arguments must produce.
        std::fill_n(expected.begin() + kOffset, c.filled, 0x5a);

        EXPECT_EQ(c.ret, memset_s(c.nullDest ? nullptr : region.data() + kOffset, c.destMax, 0x5a, c.count));
        EXPECT_EQ(expected, region);
    }
}

// ------------------------------------------------- snprintf_s / vsnprintf_s

enum class Dest { Holds, Terminated, Untouched };

// The dest field decides how much is checked. Holds demands the exact text, Terminated only a zero
// byte within destMax because the content is left open, and Untouched that no byte of the region
// changed.
struct PrintCase {
    const char *name;
    bool nullDest;
    size_t destMax;
    size_t count;
    const char *format;
    std::string arg;
    int ret;
    Dest dest;
    std::string text;  // what the destination holds, for Dest::Holds
};

// The fixed parts take 18 characters, so the name has 4077 and the full path 4095, which with its
// terminator exactly fills 4096 bytes. The three constants from here on must stay in this order,
// since each is initialised from those before it.
const std::string kLongName(4095 - std::strlen("/sys/block//bcache"), 'd');
const std::string kLongPath = "/sys/block/" + kLongName + "/bcache";

// The effective limit is the smaller of count and destMax - 1. With destMax 4 and count 100, "abc"
// fits and returns 3, while "abcd" returns -1 and only termination is required. The overlong path
// has 4096 characters and is cut by count at 4095, so its beginning must remain.
const std::vector<PrintCase> kPrintCases = {
    {"fits below count", false, 16, 15, "%s", "abc", 3, Dest::Holds, "abc"},
    {"exact fit at count", false, 16, 3, "%s", "abc", 3, Dest::Holds, "abc"},
    // Cut by count (count < destMax): failure, and the text that fitted stays.
    {"one over count", false, 16, 3, "%s", "abcd", -1, Dest::Holds, "abc"},
    {"zero count allows only empty output", false, 16, 0, "%s", "", 0, Dest::Holds, ""},
    {"zero count with output", false, 16, 0, "%s", "a", -1, Dest::Holds, ""},
    {"exact fit at destMax-1", false, 4, 3, "%s", "abc", 3, Dest::Holds, "abc"},
    {"count at destMax is held to destMax-1", false, 4, 4, "%s", "abc", 3, Dest::Holds, "abc"},
    {"count over destMax is held to destMax-1", false, 4, 100, "%s", "abc", 3, Dest::Holds, "abc"},
    {"one over destMax-1", false, 4, 100, "%s", "abcd", -1, Dest::Terminated, ""},
    {"destMax of one", false, 1, 100, "%s", "", 0, Dest::Holds, ""},
    {"destMax of one with output", false, 1, 100, "%s", "a", -1, Dest::Terminated, ""},
    {"sysfs path exactly 4095 chars", false, 4096, 4095, "/sys/block/%s/bcache", kLongName, 4095, Dest::Holds,
     kLongPath},
    {"sysfs path one char too long", false, 4096, 4095, "/sys/block/%s/bcache", kLongName + "d", -1, Dest::Holds,
     ("/sys/block/" + kLongName + "d/bcache").substr(0, 4095)},
    {"null dest", true, 16, 15, "%s", "a", -1, Dest::Untouched, ""},
    {"null format empties dest", false, 16, 15, nullptr, "a", -1, Dest::Holds, ""},
    {"zero destMax", false, 0, 15, "%s", "a", -1, Dest::Untouched, ""},
    {"destMax above the limit", false, SECUREC_STRING_MAX_LEN + 1, 15, "%s", "a", -1, Dest::Untouched, ""},
};

// Gives vsnprintf_s the same variadic signature as snprintf_s, so both can run through one
// function pointer type and one table.
int CallVsnprintfS(char *strDest, size_t destMax, size_t count, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int ret = vsnprintf_s(strDest, destMax, count, format, args);
    va_end(args);
    return ret;
}

using Printer = int (*)(char *, size_t, size_t, const char *, ...);

TEST(SnprintfS, LimitsTruncationAndBadArguments)
{
    const struct {
        const char *name;
        Printer print;
    } printers[] = {{"snprintf_s", snprintf_s}, {"vsnprintf_s", CallVsnprintfS}};

    for (const auto &p : printers) {
        for (const auto &c : kPrintCases) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.name);
            // The largest destMax that may be written to is 4096, which leaves 32 guard bytes
            // behind it.
            std::vector<char> region(4096 + 32, static_cast<char>(kGuard));
            char *dest = c.nullDest ? nullptr : region.data();

            EXPECT_EQ(c.ret, p.print(dest, c.destMax, c.count, c.format, c.arg.c_str()));

            // Bytes past destMax (or all of them, when nothing may be written) keep the guard.
            const size_t owned = c.dest == Dest::Untouched ? 0 : c.destMax;
            // The subtraction cannot wrap: a destMax larger than the region occurs only in an
            // Untouched row, where owned is 0.
            EXPECT_EQ(std::string(region.size() - owned, static_cast<char>(kGuard)),
                      std::string(region.begin() + static_cast<std::ptrdiff_t>(owned), region.end()));
            if (c.dest == Dest::Holds) {
                EXPECT_EQ(c.text, std::string(region.data()));
            }
            if (c.dest != Dest::Untouched) {
                // For Terminated rows this is the sole check on the content. The search stops at
                // destMax, so a zero byte further on does not count.
                EXPECT_NE(nullptr, std::memchr(region.data(), '\0', c.destMax)) << "not terminated within destMax";
            }
        }
    }
}

// ---------------------------------------------------------------- sscanf_s

struct SwitchCase {
    // In this table a null pointer and an empty string mean different things: null says the field
    // was never reached or matched nothing, empty says its text did not fit and the buffer was
    // cleared.
    const char *line;
    int ret;
    const char *key;  // nullptr: buffer untouched
    const char *value;
};

// A field of 20 bytes holds 19 characters and a terminator. The 19-letter key is accepted; one
// letter more stops the scan with 0 and an emptied key. An overlong value returns 1, because the
// key was already stored. An empty line is the end of input, hence -1, while "= true" is a
// mismatch, hence 0.
const SwitchCase kSwitchCases[] = {
    {"g_manageBcache = true", 2, "g_manageBcache", "true"},
    {"g_manageBcache=true", 2, "g_manageBcache", "true"},
    {"g_manageBcache = false\n", 2, "g_manageBcache", "false"},
    {"g_manageBcache  =\ttrue", 2, "g_manageBcache", "true"},
    {"g_manageBcache true", 1, "g_manageBcache", nullptr},
    {"g_manageBcache = ", 1, "g_manageBcache", nullptr},
    {"g_manageBcache", 1, "g_manageBcache", nullptr},
    {"= true", 0, nullptr, nullptr},
    {"abcdefghijklmnopqrs = on", 2, "abcdefghijklmnopqrs", "on"},
    {"abcdefghijklmnopqrst = on", 0, "", nullptr},
    {"k = abcdefghijklmnopqrst", 1, "k", ""},
    {"", -1, nullptr, nullptr},
};

TEST(SscanfS, SwitchFileLine)
{
    constexpr size_t kField = 20;
    for (const auto &c : kSwitchCases) {
        SCOPED_TRACE(std::string("line \"") + c.line + "\"");
        // Eight bytes more than the size reported to sscanf_s, kept as a guard zone.
        char key[kField + 8];
        char value[kField + 8];
        std::memset(key, kGuard, sizeof(key));
        std::memset(value, kGuard, sizeof(value));

        // The set stops the key at the first space or equals sign. A space in the format matches
        // any run of white space, even none, which is why "g_manageBcache=true" and a tab after
        // the sign both parse. Each buffer must be followed directly by its size.
        EXPECT_EQ(c.ret, sscanf_s(c.line, "%[^ = ] = %s", key, static_cast<unsigned int>(kField), value,
                                  static_cast<unsigned int>(kField)));

        const std::string untouched(kField, static_cast<char>(kGuard));
        // An untouched buffer has no terminator, so it is compared by length; only a written one
        // may be read as a C string.
        EXPECT_EQ(c.key != nullptr ? std::string(c.key) : untouched,
                  c.key != nullptr ? std::string(key) : std::string(key, kField));
        EXPECT_EQ(c.value != nullptr ? std::string(c.value) : untouched,
                  c.value != nullptr ? std::string(value) : std::string(value, kField));
        EXPECT_EQ(std::string(8, static_cast<char>(kGuard)), std::string(key + kField, 8));
        EXPECT_EQ(std::string(8, static_cast<char>(kGuard)), std::string(value + kField, 8));
    }
}

struct FieldCase {
    const char *format;
    const char *input;
    // Passed to sscanf_s as the buffer size and also used as the point where the guard bytes must
    // begin.
    unsigned size;
    int ret;
    const char *text;  // nullptr: content not checked
    bool terminated;   // false for %c, which writes no terminator
};

// Size is judged by the text matched, not by the width in the format: "%5s" on "ab" fits 4 bytes,
// on "abcdef" it does not, and the buffer is emptied. Strings and sets need room for a terminator,
// %c does not. A closing bracket placed first in a set, or a dash at either end, stands for
// itself. Input that is used up returns -1, a mismatch returns 0.
const FieldCase kFieldCases[] = {
    {"%s", "abc", 4, 1, "abc", true},          {"%s", "abcd", 4, 0, "", true},
    {"%s", "  lead tail", 8, 1, "lead", true}, {"%2s", "abcd", 3, 1, "ab", true},
    {"%5s", "ab", 4, 1, "ab", true},           {"%5s", "abcdef", 4, 0, "", true},
    {"%s", "", 8, -1, nullptr, true},          {"%s", " \t\n", 8, -1, nullptr, true},
    {"%[a-z]", "abc123", 8, 1, "abc", true},   {"%[a-c0-2]", "b1c3", 8, 1, "b1c", true},
    {"%[^,]", "x y,z", 8, 1, "x y", true},     {"%[]x]", "]x]y", 8, 1, "]x]", true},
    {"%[^]]", "ab]c", 8, 1, "ab", true},       {"%[-a]", "a-b", 8, 1, "a-", true},
    {"%[a-]", "-a-b", 8, 1, "-a-", true},      {"%3[a-z]", "abcdef", 4, 1, "abc", true},
    {"%[a-z]", "abcd", 4, 0, "", true},        {"%[a-z]", "123", 8, 0, nullptr, true},
    {"%[a-z]", "", 8, -1, nullptr, true},      {"%c", " x", 1, 1, " ", false},
    {"%3c", "abcdef", 3, 1, "abc", false},     {"%3c", "abcdef", 2, 0, nullptr, false},
    {"%c", "", 1, -1, nullptr, false},
};

// Variadic arguments are not converted to a declared type, so the callee sees whatever width the
// caller passed. The cases run once for each way a caller may write the size.
enum class SizeArg { SizeT, UnsignedInt, SizeTWithHighBits };

int ScanOne(const FieldCase &c, char *buf, SizeArg how)
{
    switch (how) {
        case SizeArg::SizeT:
            return sscanf_s(c.input, c.format, buf, static_cast<size_t>(c.size));
        case SizeArg::UnsignedInt:
            return sscanf_s(c.input, c.format, buf, c.size);
        case SizeArg::SizeTWithHighBits:
            // Only the low 32 bits are the size, whatever sits above them.
            return sscanf_s(c.input, c.format, buf, (static_cast<size_t>(0xdeadbeefu) << 32) | c.size);
    }
    // Equal to no expected result, so an enumerator without a branch would fail the test.
    return -2;
}

TEST(SscanfS, StringSetAndCharFieldsAgainstTheirSize)
{
    const struct {
        const char *name;
        SizeArg how;
    } ways[] = {{"size_t", SizeArg::SizeT},
                {"unsigned int", SizeArg::UnsignedInt},
                {"size_t with high bits", SizeArg::SizeTWithHighBits}};

    for (const auto &w : ways) {
        for (const auto &c : kFieldCases) {
            SCOPED_TRACE(std::string(w.name) + ": \"" + c.format + "\" on \"" + c.input + "\"");
            // Larger than the biggest size in the table, which is 8, so guard bytes remain behind
            // every field.
            char buf[32];
            std::memset(buf, kGuard, sizeof(buf));

            EXPECT_EQ(c.ret, ScanOne(c, buf, w.how));

            // Runs before the content check, so rows without an expected text are still checked
            // for writes past their size.
            EXPECT_EQ(std::string(sizeof(buf) - c.size, static_cast<char>(kGuard)),
                      std::string(buf + c.size, sizeof(buf) - c.size));
            if (c.text == nullptr) {
                continue;
            }
            const size_t len = std::strlen(c.text);
            // Compares only the text itself, because a %c field has no terminator to stop at.
            EXPECT_EQ(std::string(c.text), std::string(buf, len));
            if (c.terminated) {
                EXPECT_EQ('\0', buf[len]);
            } else if (len < c.size) {
                // When a %c field fills its size exactly, the byte after it is already covered by
                // the guard comparison above.
                EXPECT_EQ(static_cast<char>(kGuard), buf[len]) << "%c wrote a terminator";
            }
        }
    }
}

struct IntCase {
    const char *format;  // one assigned integer conversion, then %n
    const char *input;
    // Must agree with the length modifier in the format: 1 for hh, 2 for h, 8 for l, ll and z,
    // otherwise 4.
    size_t bytes;  // width of the target
    int ret;
    long long value;  // as stored, when ret is 1
    int consumed;     // from %n, or -1 when it is not reached
};

// Values are given as the target keeps them. 300 through %hhu becomes 300 - 256 = 44, whereas 20
// nines through %lld are held at LLONG_MAX with every digit consumed. "778" in octal stops before
// the 8, giving 63 after 2 characters. A width counts the characters read, and %n adds nothing to
// the return value.
const IntCase kIntCases[] = {
    {"%d%n", "42", 4, 1, 42, 2},
    {"%d%n", "  -17 x", 4, 1, -17, 5},
    {"%d%n", "+5", 4, 1, 5, 2},
    {"%3d%n", "12345", 4, 1, 123, 3},
    {"%i%n", "0x1f", 4, 1, 31, 4},
    {"%i%n", "010", 4, 1, 8, 3},
    {"%i%n", "-0x10", 4, 1, -16, 5},
    {"%x%n", "0XfF", 4, 1, 255, 4},
    {"%2x%n", "fff", 4, 1, 255, 2},
    {"%o%n", "778", 4, 1, 63, 2},
    {"%u%n", "4294967295", 4, 1, 4294967295LL, 10},
    {"%hhd%n", "-1", 1, 1, -1, 2},
    {"%hhu%n", "300", 1, 1, 44, 3},
    {"%hd%n", "-32768", 2, 1, -32768, 6},
    {"%hx%n", "beef", 2, 1, 0xbeef, 4},
    {"%ld%n", "-9223372036854775808", 8, 1, LLONG_MIN, 20},
    {"%lld%n", "9223372036854775807", 8, 1, LLONG_MAX, 19},
    {"%lld%n", "99999999999999999999", 8, 1, LLONG_MAX, 20},
    {"%lld%n", "-99999999999999999999", 8, 1, LLONG_MIN, 21},
    {"%zu%n", "18446744073709551615", 8, 1, static_cast<long long>(ULLONG_MAX), 20},
    {"%llx%n", "8000000000000000", 8, 1, LLONG_MIN, 16},
    {"%*d %d%n", "1 2", 4, 1, 2, 3},
    {"%d%n", "abc", 4, 0, 0, -1},
    {"%d%n", "-", 4, 0, 0, -1},
    {"%x%n", "g", 4, 0, 0, -1},
    {"%d%n", "", 4, -1, 0, -1},
    {"%d%n", "   ", 4, -1, 0, -1},
};

// Builds the full expected memory image: the value in its first bytes and the 0xa5 filler after
// it. For 44 in 1 byte of 16, that is 0x2c followed by 15 filler bytes.
std::vector<unsigned char> Stored(long long value, size_t bytes, size_t total)
{
    std::vector<unsigned char> out(total, 0xa5);
    // Narrowing to a type of the right width before copying gives the right bytes on either byte
    // order; copying the front of the long long would not. Signed types also serve the unsigned
    // conversions, since the bit pattern is the same.
    const int8_t v8 = static_cast<int8_t>(value);
    const int16_t v16 = static_cast<int16_t>(value);
    const int32_t v32 = static_cast<int32_t>(value);
    const int64_t v64 = value;
    const void *src = bytes == 1   ? static_cast<const void *>(&v8)
                      : bytes == 2 ? static_cast<const void *>(&v16)
                      : bytes == 4 ? static_cast<const void *>(&v32)
                                   : static_cast<const void *>(&v64);
    std::memcpy(out.data(), src, bytes);
    return out;
}

TEST(SscanfS, IntegersWithWidthsAndLengthModifiers)
{
    for (const auto &c : kIntCases) {
        SCOPED_TRACE(std::string("\"") + c.format + "\" on \"" + c.input + "\"");
        // Aligned because sscanf_s stores integers of up to 8 bytes through this address.
        alignas(16) unsigned char storage[16];
        std::memset(storage, 0xa5, sizeof(storage));
        // Keeps -1 when the scan ends before %n, which is what the failing rows expect.
        int consumed = -1;

        // Integer conversions and %n take a pointer alone; a size is passed only for string, set
        // and character fields.
        EXPECT_EQ(c.ret, sscanf_s(c.input, c.format, static_cast<void *>(storage), &consumed));

        // Exactly the target's bytes change: a %hhd that stores an int shows here.
        const auto expected =
            c.ret == 1 ? Stored(c.value, c.bytes, sizeof(storage)) : std::vector<unsigned char>(sizeof(storage), 0xa5);
        EXPECT_EQ(expected, std::vector<unsigned char>(storage, storage + sizeof(storage)));
        EXPECT_EQ(c.consumed, consumed);
    }
}

struct FlowCase {
    const char *format;  // up to two assigned string fields
    const char *input;
    int ret;
    const char *first;  // nullptr: buffer untouched
    const char *second;
};

// Suppressed fields and literals do not count in the result. "id" ends inside the literal before
// any conversion and gives -1, "ix=7" differs and gives 0. Once a field is stored, running out of
// input returns the count so far, so "only" gives 1. A literal that fails after a field, as in
// "50x off", also leaves the count at 1.
const FlowCase kFlowCases[] = {
    {"%s%s", "a b", 2, "a", "b"},
    {"%s %s", "a \t\n b", 2, "a", "b"},
    {"%[^:] : %s", "k:v", 2, "k", "v"},
    {"%[0-9]%% %s", "50% off", 2, "50", "off"},
    {"%[0-9]%% %s", "50x off", 1, "50", nullptr},
    {"%*s %s", "first second", 1, "second", nullptr},
    {"%*[a-z]%s", "abc123", 1, "123", nullptr},
    {"%*2c%s", "xyz", 1, "z", nullptr},
    {"id=%s", "id=7", 1, "7", nullptr},
    {"id=%s", "ix=7", 0, nullptr, nullptr},
    {"id=%s", "id", -1, nullptr, nullptr},
    {"id=%s", "", -1, nullptr, nullptr},
    {"%s %s", "only", 1, "only", nullptr},
    {"%s,%s", "a b", 1, "a", nullptr},
    {"%s end", "a end", 1, "a", nullptr},
};

TEST(SscanfS, LiteralsWhiteSpaceAndSuppression)
{
    for (const auto &c : kFlowCases) {
        SCOPED_TRACE(std::string("\"") + c.format + "\" on \"" + c.input + "\"");
        char first[16];
        char second[16];
        std::memset(first, kGuard, sizeof(first));
        std::memset(second, kGuard, sizeof(second));

        // A suppressed field that still took a pointer and size would shift the
        // result into the second buffer.
        EXPECT_EQ(c.ret, sscanf_s(c.input, c.format, first, sizeof(first), second, sizeof(second)));

        const std::string untouched(sizeof(first), static_cast<char>(kGuard));
        EXPECT_EQ(c.first != nullptr ? std::string(c.first) : untouched,
                  c.first != nullptr ? std::string(first) : std::string(first, sizeof(first)));
        EXPECT_EQ(c.second != nullptr ? std::string(c.second) : untouched,
                  c.second != nullptr ? std::string(second) : std::string(second, sizeof(second)));
    }
}

// Either missing argument is reported as -1, the same value as an exhausted input, so a caller
// cannot tell the two apart by the result.
TEST(SscanfS, NullBufferOrFormatIsEof)
{
    char buf[8];
    EXPECT_EQ(-1, sscanf_s(nullptr, "%s", buf, sizeof(buf)));
    EXPECT_EQ(-1, sscanf_s("x", nullptr, buf, sizeof(buf)));
}

}  // namespace

// The project's own memset_s, snprintf_s, vsnprintf_s and sscanf_s, used when the
// system has no libboundscheck. Results follow that library, so code written against
// it behaves the same whichever one is linked.
#include "securec.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

extern "C" errno_t memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) {
        return ERANGE;
    }
    if (dest == nullptr) {
        return EINVAL;
    }
    if (count > destMax) {
        // The caller asked for more than it owns: fill what it owns, and say so.
        std::memset(dest, c, destMax);
        return ERANGE_AND_RESET;
    }
    std::memset(dest, c, count);
    return EOK;
}

extern "C" int vsnprintf_s(char *strDest, size_t destMax, size_t count, const char *format, va_list argList)
{
    if (strDest == nullptr || destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) {
        // destMax cannot be trusted here, so not even the first byte is touched.
        return -1;
    }
    if (format == nullptr) {
        strDest[0] = '\0';
        return -1;
    }
    const size_t limit = count < destMax - 1 ? count : destMax - 1;
    const int written = std::vsnprintf(strDest, limit + 1, format, argList);
    if (written < 0) {
        strDest[0] = '\0';
        return -1;
    }
    if (static_cast<size_t>(written) > limit) {
        // Cut output is a failure, but the text that fitted is left in place
        // (vsnprintf has terminated it): a caller that logs anyway gets a readable
        // prefix rather than a blank line.
        return -1;
    }
    return written;
}

extern "C" int snprintf_s(char *strDest, size_t destMax, size_t count, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int ret = vsnprintf_s(strDest, destMax, count, format, args);
    va_end(args);
    return ret;
}

namespace {

bool IsSpace(unsigned char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

bool IsDigit(unsigned char ch) { return ch >= '0' && ch <= '9'; }

// Value of ch as a digit, or 36 when it is none (so it fails every base).
unsigned DigitValue(unsigned char ch)
{
    if (IsDigit(ch)) {
        return ch - '0';
    }
    const unsigned lower = ch | 0x20u;
    if (lower >= 'a' && lower <= 'z') {
        return lower - 'a' + 10;
    }
    return 36;
}

enum class Length { Default, Char, Short, Long, LongLong, Size, Max, Ptrdiff };

template <typename T>
bool Store(va_list *args, T value)
{
    T *target = va_arg(*args, T *);
    if (target == nullptr) {
        return false;
    }
    *target = value;
    return true;
}

// Narrowing below is the same wrap-around sscanf gives for a value that fits the
// 64-bit parse but not the target (e.g. 300 through %hhu is 44).
bool StoreSigned(va_list *args, Length length, long long value)
{
    switch (length) {
        case Length::Char:
            return Store(args, static_cast<signed char>(value));
        case Length::Short:
            return Store(args, static_cast<short>(value));
        case Length::Long:
            return Store(args, static_cast<long>(value));
        case Length::LongLong:
            return Store(args, value);
        case Length::Size:
            return Store(args, static_cast<std::make_signed_t<size_t>>(value));
        case Length::Max:
            return Store(args, static_cast<intmax_t>(value));
        case Length::Ptrdiff:
            return Store(args, static_cast<ptrdiff_t>(value));
        case Length::Default:
            break;
    }
    return Store(args, static_cast<int>(value));
}

bool StoreUnsigned(va_list *args, Length length, unsigned long long value)
{
    switch (length) {
        case Length::Char:
            return Store(args, static_cast<unsigned char>(value));
        case Length::Short:
            return Store(args, static_cast<unsigned short>(value));
        case Length::Long:
            return Store(args, static_cast<unsigned long>(value));
        case Length::LongLong:
            return Store(args, value);
        case Length::Size:
            return Store(args, static_cast<size_t>(value));
        case Length::Max:
            return Store(args, static_cast<uintmax_t>(value));
        case Length::Ptrdiff:
            return Store(args, static_cast<std::make_unsigned_t<ptrdiff_t>>(value));
        case Length::Default:
            break;
    }
    return Store(args, static_cast<unsigned>(value));
}

// The buffer size that follows each %s, %[ and %c pointer. Only its low 32 bits
// count: callers pass sizeof (a size_t) as often as an unsigned int, and on LP64 an
// unsigned int still takes a whole 64-bit slot whose upper half is not defined.
size_t TakeBufferSize(va_list *args) { return static_cast<size_t>(va_arg(*args, size_t) & 0xffffffffu); }

// A number as strtoll/strtoull read it: its sign, its magnitude (overflow marks
// one too large for it), its count of digits and the chars it took in all.
struct ScannedNumber {
    bool negative = false;
    bool overflow = false;
    unsigned long long magnitude = 0;
    size_t digits = 0;
    size_t length = 0;
};

// "0x" is a prefix only when a hex digit follows inside the width, as with
// strtol; otherwise the '0' alone is the number. Steps *i over the prefix.
unsigned NumberBase(const unsigned char *in, size_t limit, unsigned base, size_t *i)
{
    const bool hexPrefix = (base == 0 || base == 16) && limit - *i > 2 && in[*i] == '0' && (in[*i + 1] | 0x20) == 'x' &&
                           DigitValue(in[*i + 2]) < 16;
    if (hexPrefix) {
        *i += 2;
        return 16;
    }
    if (base == 0) {
        return (*i < limit && in[*i] == '0') ? 8 : 10;
    }
    return base;
}

// At most limit chars of in: an optional sign, the prefix, then the digits of the base.
ScannedNumber ScanNumber(const unsigned char *in, size_t limit, unsigned base)
{
    ScannedNumber number;
    size_t i = 0;
    if (i < limit && (in[i] == '+' || in[i] == '-')) {
        number.negative = in[i] == '-';
        ++i;
    }
    base = NumberBase(in, limit, base, &i);
    const size_t firstDigit = i;
    for (; i < limit; ++i) {
        const unsigned digit = DigitValue(in[i]);
        if (digit >= base) {
            break;
        }
        if (number.magnitude > (ULLONG_MAX - digit) / base) {
            number.overflow = true;
        } else {
            number.magnitude = number.magnitude * base + digit;
        }
    }
    number.digits = i - firstDigit;
    number.length = i;
    return number;
}

// strtoll clamps what does not fit to LLONG_MAX or LLONG_MIN.
long long SignedValue(const ScannedNumber &number)
{
    const unsigned long long maxPositive = static_cast<unsigned long long>(LLONG_MAX);
    if (!number.negative) {
        return (number.overflow || number.magnitude > maxPositive) ? LLONG_MAX
                                                                   : static_cast<long long>(number.magnitude);
    }
    if (number.overflow || number.magnitude >= maxPositive + 1) {
        return LLONG_MIN;
    }
    return -static_cast<long long>(number.magnitude);
}

// strtoull negates in unsigned arithmetic: "-1" is the largest value.
unsigned long long UnsignedValue(const ScannedNumber &number)
{
    if (number.overflow) {
        return ULLONG_MAX;
    }
    return number.negative ? 0 - number.magnitude : number.magnitude;
}

class Scanner {
public:
    Scanner(const char *input, const char *format, va_list *args)
        : start_(reinterpret_cast<const unsigned char *>(input)),
          in_(start_),
          fmt_(reinterpret_cast<const unsigned char *>(format)),
          args_(args)
    {
    }

    int Run()
    {
        while (*fmt_ != '\0') {
            if (IsSpace(*fmt_)) {
                // Any run of format white space matches any run of input white space, even none.
                while (IsSpace(*fmt_)) {
                    ++fmt_;
                }
                SkipInputSpace();
                continue;
            }
            if (*fmt_ != '%') {
                if (*in_ == '\0') {
                    return InputFailure();
                }
                if (*in_ != *fmt_) {
                    return assigned_;
                }
                ++in_;
                ++fmt_;
                continue;
            }
            ++fmt_;
            if (!Conversion()) {
                return stopResult_;
            }
        }
        return assigned_;
    }

private:
    // The input ran out: like glibc's sscanf this is EOF while no field has been
    // assigned (suppressed conversions do not count), else the fields so far.
    int InputFailure() const { return assigned_ > 0 ? assigned_ : -1; }

    bool Stop(int result)
    {
        stopResult_ = result;
        return false;
    }

    bool InputEnded() { return Stop(InputFailure()); }

    bool Mismatch() { return Stop(assigned_); }

    void SkipInputSpace()
    {
        while (IsSpace(*in_)) {
            ++in_;
        }
    }

    void ParseLength()
    {
        switch (*fmt_) {
            case 'h':
                ++fmt_;
                length_ = Length::Short;
                if (*fmt_ == 'h') {
                    ++fmt_;
                    length_ = Length::Char;
                }
                return;
            case 'l':
                ++fmt_;
                length_ = Length::Long;
                if (*fmt_ == 'l') {
                    ++fmt_;
                    length_ = Length::LongLong;
                }
                return;
            case 'z':
                ++fmt_;
                length_ = Length::Size;
                return;
            case 'j':
                ++fmt_;
                length_ = Length::Max;
                return;
            case 't':
                ++fmt_;
                length_ = Length::Ptrdiff;
                return;
            default:
                length_ = Length::Default;
                return;
        }
    }

    // One conversion, with fmt_ just past its '%'. False when scanning stops.
    bool Conversion()
    {
        if (*fmt_ == '%') {
            ++fmt_;
            SkipInputSpace();
            if (*in_ == '\0') {
                return InputEnded();
            }
            if (*in_ != '%') {
                return Mismatch();
            }
            ++in_;
            return true;
        }
        suppress_ = *fmt_ == '*';
        if (suppress_) {
            ++fmt_;
        }
        width_ = 0;
        while (IsDigit(*fmt_)) {
            // Saturate rather than wrap: no input is that long anyway.
            const size_t digit = *fmt_ - '0';
            width_ = width_ > (SIZE_MAX - digit) / 10 ? SIZE_MAX : width_ * 10 + digit;
            ++fmt_;
        }
        ParseLength();
        const unsigned char conv = *fmt_;
        if (conv == '\0') {
            return Mismatch();
        }
        ++fmt_;
        switch (conv) {
            case 'n':
                if (!suppress_ && !StoreSigned(args_, length_, static_cast<long long>(in_ - start_))) {
                    return Mismatch();
                }
                return true;
            case 'c':
                return Chars();
            case 's':
                return Word();
            case '[':
                return Set();
            case 'd':
                return Integer(10, true);
            case 'i':
                return Integer(0, true);
            case 'u':
                return Integer(10, false);
            case 'x':
            case 'X':
                return Integer(16, false);
            case 'o':
                return Integer(8, false);
            default:
                // Unsupported conversions stop the scan like a failed match.
                return Mismatch();
        }
    }

    // Destination and size of a %s, %[ or %c, consumed only when it is assigned.
    // Wide-character forms (%ls and the like) are not supported.
    bool TakeBuffer(char **dest, size_t *size)
    {
        if (length_ != Length::Default) {
            return false;
        }
        if (!suppress_) {
            // sscanf_s starts the list before it builds the Scanner; the analyzer loses
            // that through the va_list pointer.
            *dest = va_arg(*args_, char *);  // NOLINT(clang-analyzer-valist.Uninitialized)
            *size = TakeBufferSize(args_);
        }
        return true;
    }

    // Copies a matched run of len chars plus the terminator, or fails the conversion
    // leaving the buffer empty when it does not fit.
    bool PutString(char *dest, size_t size, size_t len)
    {
        if (!suppress_) {
            if (dest == nullptr) {
                return Mismatch();
            }
            if (len >= size) {
                if (size > 0) {
                    dest[0] = '\0';
                }
                return Mismatch();
            }
            std::memcpy(dest, in_, len);
            dest[len] = '\0';
            ++assigned_;
        }
        in_ += len;
        return true;
    }

    bool Chars()
    {
        char *dest = nullptr;
        size_t size = 0;
        if (!TakeBuffer(&dest, &size)) {
            return Mismatch();
        }
        const size_t want = width_ == 0 ? 1 : width_;
        size_t avail = 0;
        while (avail < want && in_[avail] != '\0') {
            ++avail;
        }
        // As with glibc, input that ends inside the width still gives a field of
        // the chars that were there; only no chars at all is the input running out.
        if (avail == 0) {
            return InputEnded();
        }
        if (!suppress_) {
            if (dest == nullptr) {
                return Mismatch();
            }
            if (avail > size) {
                if (size > 0) {
                    dest[0] = '\0';
                }
                return Mismatch();
            }
            std::memcpy(dest, in_, avail);
            ++assigned_;
        }
        in_ += avail;
        return true;
    }

    bool Word()
    {
        char *dest = nullptr;
        size_t size = 0;
        if (!TakeBuffer(&dest, &size)) {
            return Mismatch();
        }
        SkipInputSpace();
        if (*in_ == '\0') {
            return InputEnded();
        }
        size_t len = 0;
        while (in_[len] != '\0' && !IsSpace(in_[len]) && (width_ == 0 || len < width_)) {
            ++len;
        }
        return PutString(dest, size, len);
    }

    // Reads the scanset after "%[" up to its closing ']' into accept.
    bool ParseSet(bool accept[UCHAR_MAX + 1])
    {
        bool negate = false;
        if (*fmt_ == '^') {
            negate = true;
            ++fmt_;
        }
        if (*fmt_ == ']') {
            // A ']' straight after "[" or "[^" is a member, not the end.
            accept[static_cast<unsigned char>(']')] = true;
            ++fmt_;
        }
        while (*fmt_ != '\0' && *fmt_ != ']') {
            const unsigned char lo = fmt_[0];
            if (fmt_[1] == '-' && fmt_[2] != '\0' && fmt_[2] != ']') {
                const unsigned char hi = fmt_[2];
                if (lo <= hi) {
                    for (unsigned ch = lo; ch <= hi; ++ch) {
                        accept[ch] = true;
                    }
                } else {
                    // A backwards range means its three chars literally.
                    accept[lo] = true;
                    accept[static_cast<unsigned char>('-')] = true;
                    accept[hi] = true;
                }
                fmt_ += 3;
            } else {
                // Includes a '-' that is first or last: that one is literal.
                accept[lo] = true;
                ++fmt_;
            }
        }
        if (*fmt_ != ']') {
            return false;
        }
        ++fmt_;
        if (negate) {
            for (unsigned ch = 0; ch <= UCHAR_MAX; ++ch) {
                accept[ch] = !accept[ch];
            }
        }
        accept[0] = false;
        return true;
    }

    bool Set()
    {
        bool accept[UCHAR_MAX + 1] = {};
        if (!ParseSet(accept)) {
            return Mismatch();
        }
        char *dest = nullptr;
        size_t size = 0;
        if (!TakeBuffer(&dest, &size)) {
            return Mismatch();
        }
        if (*in_ == '\0') {
            return InputEnded();
        }
        size_t len = 0;
        while (accept[in_[len]] && (width_ == 0 || len < width_)) {
            ++len;
        }
        if (len == 0) {
            return Mismatch();
        }
        return PutString(dest, size, len);
    }

    // Integer conversions take what strtoll/strtoull would from at most width_
    // chars, and clamp on overflow the way they do, so no input can cause UB.
    bool Integer(unsigned base, bool isSigned)
    {
        SkipInputSpace();
        if (*in_ == '\0') {
            return InputEnded();
        }
        const ScannedNumber number = ScanNumber(in_, width_ == 0 ? SIZE_MAX : width_, base);
        if (number.digits == 0) {
            return Mismatch();
        }
        in_ += number.length;
        if (suppress_) {
            return true;
        }
        const bool stored = isSigned ? StoreSigned(args_, length_, SignedValue(number))
                                     : StoreUnsigned(args_, length_, UnsignedValue(number));
        if (!stored) {
            return Mismatch();
        }
        ++assigned_;
        return true;
    }

    const unsigned char *start_;
    const unsigned char *in_;
    const unsigned char *fmt_;
    va_list *args_;
    int assigned_ = 0;
    int stopResult_ = 0;
    // The conversion being worked on.
    bool suppress_ = false;
    size_t width_ = 0;
    Length length_ = Length::Default;
};

}  // namespace

extern "C" int sscanf_s(const char *buffer, const char *format, ...)
{
    if (buffer == nullptr || format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int ret = Scanner(buffer, format, &args).Run();
    va_end(args);
    return ret;
}

// The two bcache control calls as the driver sees them: request numbers and the
// bytes of the records at the driver's offsets, written out as numbers here so that
// a changed constant or a field that moved on some architecture shows up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "BcacheDev.h"
#include "Result.h"

namespace {

constexpr int kFd = 9;

// Answers the statistics call with raw driver bytes and keeps the bytes of the tuning call.
class RawBcache : public BcacheDev {
public:
    RawBcache() : BcacheDev("bcache0") {}

    std::vector<uint8_t> driverStats;
    std::vector<unsigned long> requests;
    std::vector<uint8_t> sentTuning;

    int IoctlPtr(int, unsigned long request, void* record) override
    {
        requests.push_back(request);
        if (requests.size() == 1) {
            std::memcpy(record, driverStats.data(), driverStats.size());
        } else {
            const auto* bytes = static_cast<const uint8_t*>(record);
            sentTuning.assign(bytes, bytes + 24);
        }
        return 0;
    }
};

// The generic Linux encoding of a request: direction in bits 31-30 (2 read, 1 write),
// the record size in bits 29-16, the type letter in bits 15-8, the number in bits 7-0.
struct Encoded {
    unsigned long direction;
    unsigned long size;
    unsigned long type;
    unsigned long number;
};

Encoded Decode(unsigned long request)
{
    return {request >> 30, (request >> 16) & 0x3FFF, (request >> 8) & 0xFF, request & 0xFF};
}

TEST(BcacheRecords, SizesAreTheDrivers)
{
    EXPECT_EQ(sizeof(BcacheStats), 32u);
    EXPECT_EQ(sizeof(BcacheTuning), 24u);
}

TEST(BcacheRecords, StatisticsAreReadAtTheDriversOffsets)
{
    RawBcache dev;
    // Little-endian, as the driver writes it on arm64 and x86_64.
    dev.driverStats = {
        0x11, 0x22, 0x33, 0x44,                          // 0: baseA
        0x55, 0x66, 0x77, 0x08,                          // 4: baseB
        0x01, 0x02, 0x03, 0x04,                          // 8: modeGate
        0xEE, 0xEE, 0xEE, 0xEE,                          // 12: reserved
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 16: wideValue
        0x1E, 0x00, 0x00, 0x00,                          // 24: level
        0xEE, 0xEE, 0xEE, 0xEE,                          // 28: reserved
    };
    ASSERT_EQ(dev.ReadStats(kFd), kResultOk);
    ASSERT_EQ(dev.requests, std::vector<unsigned long>{0x80204200UL});
    EXPECT_EQ(dev.stats.baseA, 0x44332211u);
    EXPECT_EQ(dev.stats.baseB, 0x08776655u);
    EXPECT_EQ(dev.stats.modeGate, 0x04030201u);
    EXPECT_EQ(dev.stats.wideValue, 0x0807060504030201ULL);
    EXPECT_EQ(dev.stats.level, 30u);
}

TEST(BcacheRecords, TuningGoesOutAtTheDriversOffsets)
{
    RawBcache dev;
    std::memset(&dev.tuning, 0xEE, sizeof(dev.tuning));
    dev.tuning.scaledA = 0x44332211u;
    dev.tuning.scaledB = 0x08776655u;
    dev.tuning.lowLevel = 1;
    dev.tuning.veryLowLevel = 2;
    dev.tuning.reserved = 0;
    dev.tuning.wideValueZero = 3;
    dev.tuning.tuneMode = 0x04030201u;
    dev.tuning.lowLevelValue = 0x00400000u;
    dev.tuning.fixedValue = 85;
    dev.requests.push_back(0);  // the double's statistics turn is spent
    ASSERT_EQ(dev.WriteTuning(kFd), kResultOk);
    ASSERT_EQ(dev.requests.size(), 2u);
    EXPECT_EQ(dev.requests[1], 0x40184201UL);
    const std::vector<uint8_t> expected = {
        0x11, 0x22, 0x33, 0x44,  // 0: scaledA
        0x55, 0x66, 0x77, 0x08,  // 4: scaledB
        0x01, 0x02, 0x00, 0x03,  // 8: lowLevel, veryLowLevel, reserved, wideValueZero
        0x01, 0x02, 0x03, 0x04,  // 12: tuneMode
        0x00, 0x00, 0x40, 0x00,  // 16: lowLevelValue
        0x55, 0x00, 0x00, 0x00,  // 20: fixedValue
    };
    EXPECT_EQ(dev.sentTuning, expected);
}

TEST(BcacheRecords, RequestNumbersEncodeTheRecordTheyCarry)
{
    struct Case {
        const char* call;
        unsigned long request;
        Encoded encoded;
    };
    // Read from the driver: 32 bytes, 'B' 0; written to it: 24 bytes, 'B' 1.
    const Case kCases[] = {
        {"statistics", 0x80204200UL, {2, 32, 0x42, 0}},
        {"tuning", 0x40184201UL, {1, 24, 0x42, 1}},
    };
    RawBcache dev;
    dev.driverStats.assign(32, 0);
    ASSERT_EQ(dev.ReadStats(kFd), kResultOk);
    ASSERT_EQ(dev.WriteTuning(kFd), kResultOk);
    ASSERT_EQ(dev.requests.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.call);
        EXPECT_EQ(dev.requests[i], c.request);
        const Encoded got = Decode(c.request);
        EXPECT_EQ(got.direction, c.encoded.direction);
        EXPECT_EQ(got.size, c.encoded.size);
        EXPECT_EQ(got.type, c.encoded.type);
        EXPECT_EQ(got.number, c.encoded.number);
    }
}

}  // namespace

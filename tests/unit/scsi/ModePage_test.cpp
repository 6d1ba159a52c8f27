// Reading the caching page: the two-step MODE SENSE read with its length checks,
// where the page lies in the data, and the WCE bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "DiskAttached.h"
#include "LogCapture.h"
#include "ModeData.h"
#include "ScsiDefs.h"
#include "ScsiTestSupport.h"

namespace {

constexpr int kFd = 4;

// QEMU's scsi-hd with DBD clear: header, the 8-byte block descriptor, the caching page.
const char* const kQemuTen =
    "00 22 00 00 00 00 00 08 00 04 00 00 00 00 02 00 "
    "08 12 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// The length field in a mode header doesn't count itself: 1f is 31, so 32 bytes follow from 4 of
// header, 8 of block descriptor and 20 of page. In the ten-byte form 00 22 is 34, and 34 + 2 gives
// 36 = 8 + 8 + 20. Byte 2 of the page is 04 in both, which is the WCE bit alone.
const char* const kQemuSix =
    "1f 00 00 08 00 04 00 00 00 00 02 00 "
    "08 12 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Outcome of one page read. The bytes are a copy, so a test never has to free what the command
// object allocated.
struct Read {
    int result;
    std::vector<uint8_t> data;
    uint32_t length;
};

// Runs the real read of either form and takes over its buffer. On success the buffer is copied and
// released with std::free. On failure data stays empty and the pointer is not touched, while
// length keeps whatever the call left there, or 0.
Read ReadPage(ScsiCmd& cmd, int longForm, int pageControl = 0)
{
    uint8_t* data = nullptr;
    uint32_t length = 0;
    const int result = longForm != 0 ? cmd.GetModePage10(kFd, pageControl, kCachingSelector, &data, &length)
                                     : cmd.GetModePage6(kFd, pageControl, kCachingSelector, &data, &length);
    Read read{result, {}, length};
    if (result == kScsiOk) {
        // This reads length bytes, so the length handed out must not be larger than the allocation
        // behind it.
        read.data.assign(data, data + length);
        std::free(data);
    }
    return read;
}

// An answer with only its data set; the other fields keep their defaults, which the model treats
// as success.
ScriptedAnswer Data(const std::string& hex)
{
    ScriptedAnswer answer;
    answer.data = Hex(hex);
    return answer;
}

// The first command asks for the header alone, and its length field decides how much the second
// one asks for. DBD stays clear in both, so block descriptors are part of the answer and of the
// length.
TEST(GetModePage, ReadsTheHeaderThenTheWholeData)
{
    struct Case {
        int longForm;
        std::string data;
        const char* headerCdb;
        const char* fullCdb;
    };
    // The allocation length is in bytes 7 and 8 of the ten-byte CDB (8, then 24h = 36) and in byte
    // 4 of the six-byte one (4, then 20h = 32).
    const Case kCases[] = {
        {1, kQemuTen, "5a 00 08 00 00 00 00 00 08 00", "5a 00 08 00 00 00 00 00 24 00"},
        {0, kQemuSix, "1a 00 08 00 04 00", "1a 00 08 00 20 00"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.longForm);
        DiskModel disk = DiskModel::QemuScsiDisk();
        DiskScsiCmd cmd(disk);
        const Read read = ReadPage(cmd, c.longForm);
        ASSERT_EQ(read.result, kScsiOk);
        EXPECT_EQ(HexOf(read.data), c.data);
        ASSERT_EQ(disk.Commands().size(), 2u);
        EXPECT_EQ(HexOf(disk.Commands()[0].cdb), c.headerCdb);
        EXPECT_EQ(HexOf(disk.Commands()[1].cdb), c.fullCdb);
    }
}

// Page control fills the top two bits of CDB byte 2 above the page code: 3 << 6 is C0h, and with
// page 08h that makes C8h. Both reads must carry it, so that the length and the data describe the
// same set of values.
TEST(GetModePage, PageControlReachesBothReads)
{
    DiskModel disk = DiskModel::SasDisk();
    DiskScsiCmd cmd(disk);
    ASSERT_EQ(ReadPage(cmd, 1, 3).result, kScsiOk);
    EXPECT_EQ(disk.Commands()[0].cdb[2], 0xC8);
    EXPECT_EQ(disk.Commands()[1].cdb[2], 0xC8);
}

// FFFFh plus the 2 bytes of the length field is 65537. The sum must be formed in more than 16
// bits, since it would otherwise wrap to 1 and pass the upper limit.
TEST(GetModePage, TenByteLengthAbove8192IsRefused)
{
    DiskModel disk;
    disk.ReportModeDataLength(1, 0xFFFF);
    DiskScsiCmd cmd(disk);
    LogCapture log;
    EXPECT_EQ(ReadPage(cmd, 1).result, kScsiFailed);
    EXPECT_GE(log.Count("[ERROR][bufferLen exceeds: 65537!]"), 1u);
    EXPECT_EQ(disk.Commands().size(), 1u);  // no second read
}

// The limit is inclusive: 1FFEh is 8190, plus 2 is 8192, sent as 20h 00h in the allocation length.
// The scripted second answer holds just 8 bytes and still succeeds, because the check is on the
// length the disk reports.
TEST(GetModePage, TenByteLengthOf8192IsRead)
{
    DiskModel disk;
    disk.Script(kModeSense10, {Data("1f fe 00 00 00 00 00 00"), Data(std::string("1f fe 00 00 00 00 00 00"))});
    DiskScsiCmd cmd(disk);
    const Read read = ReadPage(cmd, 1);
    EXPECT_EQ(read.result, kScsiOk);
    EXPECT_EQ(read.length, 8192u);
    EXPECT_EQ(HexOf(disk.Commands()[1].cdb), "5a 00 08 00 00 00 00 20 00 00");
}

// 6 + 2 = 8 and 3 + 1 = 4 are the bare headers, with no room for a page. The length is judged
// after the full read, which is why two commands are expected here and one in the test for lengths
// above 8192.
TEST(GetModePage, ReportedLengthEqualToTheHeaderIsInvalid)
{
    for (int longForm : {0, 1}) {
        SCOPED_TRACE(longForm);
        DiskModel disk;
        disk.ReportModeDataLength(longForm, longForm != 0 ? 6 : 3);
        DiskScsiCmd cmd(disk);
        LogCapture log;
        EXPECT_EQ(ReadPage(cmd, longForm).result, kScsiFailed);
        EXPECT_GE(log.Count("[WARNING][bufferLen invalied!]"), 1u);
        EXPECT_EQ(disk.Commands().size(), 2u);
    }
}

// 255 + 1 = 256 doesn't fit the single allocation byte of the six-byte CDB and goes out as 0,
// although the buffer offered for the answer is 256 bytes long.
TEST(GetModePage, SixByteLengthOf256PutsZeroInTheAllocationByte)
{
    DiskModel disk;
    disk.ReportModeDataLength(0, 255);
    DiskScsiCmd cmd(disk);
    LogCapture log;
    // The disk returns nothing for an allocation length of 0, so the second read
    // finds no header.
    EXPECT_EQ(ReadPage(cmd, 0).result, kScsiFailed);
    ASSERT_EQ(disk.Commands().size(), 2u);
    EXPECT_EQ(HexOf(disk.Commands()[1].cdb), "1a 00 08 00 00 00");
    EXPECT_EQ(disk.Commands()[1].dataLength, 256u);
    EXPECT_GE(log.Count("[WARNING][bufferLen invalied!]"), 1u);
}

// The buffer is sized from the first answer. A larger length in the second one must not be handed
// out, or the caller would read past the end of the allocation.
TEST(GetModePage, ReportedLengthAboveTheAllocationIsInvalid)
{
    for (int longForm : {0, 1}) {
        SCOPED_TRACE(longForm);
        DiskModel disk;
        // The header promises 36 (32) bytes, the full answer then claims 50 (48).
        const std::string first = longForm != 0 ? "00 22 00 00 00 00 00 08" : "1f 00 00 08";
        const std::string second = longForm != 0 ? "00 30 00 00 00 00 00 08" : "2f 00 00 08";
        disk.Script(longForm != 0 ? kModeSense10 : kModeSense6, {Data(first), Data(second)});
        DiskScsiCmd cmd(disk);
        LogCapture log;
        EXPECT_EQ(ReadPage(cmd, longForm).result, kScsiFailed);
        EXPECT_GE(log.Count("[WARNING][bufferLen invalied!]"), 1u);
    }
}

// The two forms differ when the second answer reports less than the first. The ten-byte read
// returns the new length, 22h + 2 = 36, while the six-byte read returns its allocation, 28h + 1 =
// 41. A caller of the six-byte form can't take the length as the number of bytes the disk sent.
TEST(GetModePage, TenByteHandsOutTheReportedLengthSixByteTheAllocated)
{
    DiskModel disk;
    // First read: 42 (41) bytes; the full answer reports 36 (32).
    disk.Script(kModeSense10, {Data("00 28 00 00 00 00 00 08"), Data(kQemuTen)});
    disk.Script(kModeSense6, {Data("28 00 00 08"), Data(kQemuSix)});
    DiskScsiCmd cmd(disk);
    const Read ten = ReadPage(cmd, 1);
    ASSERT_EQ(ten.result, kScsiOk);
    EXPECT_EQ(ten.length, 36u);
    const Read six = ReadPage(cmd, 0);
    ASSERT_EQ(six.result, kScsiOk);
    EXPECT_EQ(six.length, 41u);
    EXPECT_EQ(HexOf(std::vector<uint8_t>(six.data.begin(), six.data.begin() + 32)), kQemuSix);
    EXPECT_EQ(six.data[40], 0);  // zero-filled beyond what the disk sent
}

TEST(GetModePage, FailedReadsAreReported)
{
    struct Case {
        const char* name;
        bool failFirst;
        const char* message;
    };
    const Case cases[] = {
        {"header", true, "[ERROR][get mode parameter header failed!]"},
        {"whole data", false, "[ERROR][get mode parameter list failed!]"},
    };
    for (const auto& c : cases) {
        for (int longForm : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (longForm != 0 ? " ten" : " six"));
            DiskModel disk;
            ScriptedAnswer refused;
            // Status 2 is CHECK CONDITION; the sense data has key 5, illegal request.
            refused.status = 2;
            refused.sense = Hex("70 00 05 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00");
            std::vector<ScriptedAnswer> answers;
            // Answers are used up in order, so for the second read to fail a good header has to
            // come before the refusal.
            if (!c.failFirst) {
                answers.push_back(Data(longForm != 0 ? "00 22 00 00 00 00 00 08" : "1f 00 00 08"));
            }
            answers.push_back(refused);
            disk.Script(longForm != 0 ? kModeSense10 : kModeSense6, answers);
            DiskScsiCmd cmd(disk);
            LogCapture log;
            EXPECT_EQ(ReadPage(cmd, longForm).result, kScsiFailed);
            EXPECT_GE(log.Count(c.message), 1u);
        }
    }
}

struct OffsetCase {
    const char* name;
    const char* header;  // header (and block descriptors)
    uint32_t pageAt;     // where the page bytes are put
    const char* page;    // the page's first bytes
    // The length passed to the function. It can be smaller than what the header or the page
    // claims, which is what the short cases rely on.
    uint32_t length;
    int longForm;
    long expected;  // -1: no page
};

// The page starts at header plus descriptor length and ends 2 + PAGE LENGTH later, and that end
// may not pass the length. With 8 + 8 + 2 + 18 = 36 a 36-byte answer just fits; PAGE LENGTH 13h
// needs 37 and fails. The largest case starts at 1FE2h + 8 = 8170 and ends at 8190, within 8192.
// PS is ignored in the page code (88h passes), but the subpage bit is not (48h fails).
const OffsetCase kOffsetCases[] = {
    {"six, no descriptors", "17 00 00 00", 4, "08 12", 24, 0, 4},
    {"six, one byte short", "17 00 00 00", 4, "08 12", 23, 0, -1},
    {"six, block descriptor", "1f 00 00 08", 12, "08 12", 32, 0, 12},
    {"six, block descriptor, short", "1f 00 00 08", 12, "08 12", 31, 0, -1},
    {"six, descriptor length past the data", "1f 00 00 c8", 12, "08 12", 32, 0, -1},
    {"six, descriptor length 255", "1f 00 00 ff", 12, "08 12", 256, 0, -1},
    {"six, no header", "17 00 00", 3, "", 3, 0, -1},
    {"ten, no descriptors", "00 1a 00 00 00 00 00 00", 8, "08 12", 28, 1, 8},
    {"ten, one byte short", "00 1a 00 00 00 00 00 00", 8, "08 12", 27, 1, -1},
    {"ten, block descriptor", "00 22 00 00 00 00 00 08", 16, "08 12", 36, 1, 16},
    {"ten, descriptor length 0xffff", "00 22 00 00 00 00 ff ff", 16, "08 12", 36, 1, -1},
    {"ten, descriptor length up to 8192", "1f fe 00 00 00 00 1f e2", 8170, "08 12", 8192, 1, 8170},
    {"ten, no header", "00 1a 00 00 00 00 00", 7, "", 7, 1, -1},
    // A page is as long as its PAGE LENGTH says; SCSI-2 drives and some bridges
    // serve the caching page with 0Ah (12 bytes, WCE in byte 2 all the same).
    {"ten, descriptor, PAGE LENGTH 0Ah", "00 1a 00 00 00 00 00 08", 16, "08 0a", 28, 1, 16},
    {"ten, descriptor, PAGE LENGTH 10h", "00 20 00 00 00 00 00 08", 16, "08 10", 34, 1, 16},
    {"six, descriptor, PAGE LENGTH 0Ah", "17 00 00 08", 12, "08 0a", 24, 0, 12},
    {"ten, PAGE LENGTH 0Ah, one byte short", "00 19 00 00 00 00 00 08", 16, "08 0a", 27, 1, -1},
    {"ten, PAGE LENGTH 09h is no caching page", "00 22 00 00 00 00 00 08", 16, "08 09", 36, 1, -1},
    {"ten, PAGE LENGTH past the data", "00 22 00 00 00 00 00 08", 16, "08 13", 36, 1, -1},
    {"ten, wrong page code", "00 22 00 00 00 00 00 08", 16, "0a 12", 36, 1, -1},
    {"six, wrong page code", "1f 00 00 08", 12, "00 12", 32, 0, -1},
    {"ten, subpage format", "00 22 00 00 00 00 00 08", 16, "48 00 00 10", 36, 1, -1},
    {"ten, PS set", "00 22 00 00 00 00 00 08", 16, "88 12", 36, 1, 16},
    {"ten, page followed by stray bytes", "00 26 00 00 00 00 00 08", 16, "08 12", 40, 1, 16},
    {"ten, long-LBA descriptor", "00 2a 00 00 01 00 00 10", 24, "08 12", 44, 1, 24},
};

TEST(CachingPageOffset, PageMustLieInsideTheData)
{
    for (const auto& c : kOffsetCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = Hex(c.header);
        const std::vector<uint8_t> page = Hex(c.page);
        // The buffer is at least as long as the page bytes need, so the copy below stays inside
        // it; the gaps are zero.
        data.resize(std::max<size_t>(c.length, c.pageAt + page.size()), 0);
        std::copy(page.begin(), page.end(), data.begin() + c.pageAt);
        const auto offset = CachingPageOffset(data.data(), c.length, c.longForm);
        // A missing offset becomes -1, which no real offset can equal.
        EXPECT_EQ(offset ? static_cast<long>(*offset) : -1, c.expected);
    }
    EXPECT_FALSE(CachingPageOffset(nullptr, 28, 1).has_value());
}

struct WceCase {
    const char* name;
    // Builds a fresh model for each case, so no change carries over to the next.
    DiskModel (*make)();
    bool wce;
    // Runs after the WCE state is set and before the first command.
    void (*adjust)(DiskModel&);
    int expectedResult;
    // -7 means the output was never written.
    int expectedEnabled;
    std::vector<std::string> commands;
};

void Nothing(DiskModel&) {}
void RefuseTen(DiskModel& disk) { disk.Refuse(kModeSense10); }
// The ten-byte read itself succeeds, but descriptors of 200 bytes would put the page at 8 + 200 =
// 208, past the data. The failure therefore shows only when the page is looked for.
void ShortTen(DiskModel& disk) { disk.ReportBlockDescriptorLength(1, 200); }
void ShortBoth(DiskModel& disk)
{
    disk.ReportBlockDescriptorLength(1, 200);
    disk.ReportBlockDescriptorLength(0, 200);
}
void NoDescriptors(DiskModel& disk) { disk.SendBlockDescriptors(false); }
void TwelveBytePage(DiskModel& disk) { disk.SetCachingPageLength(0x0A); }

// The commands show where the ten-byte route ended. A refused header read costs one MODE
// SENSE(10), an answer without a usable page costs two, and in both cases the six-byte pair
// follows.
const std::vector<std::string> kTenTwice = {"MODE SENSE(10)", "MODE SENSE(10)"};
const std::vector<std::string> kSixAfterTen = {"MODE SENSE(10)", "MODE SENSE(6)", "MODE SENSE(6)"};
const std::vector<std::string> kSixAfterShortTen = {"MODE SENSE(10)", "MODE SENSE(10)", "MODE SENSE(6)",
                                                    "MODE SENSE(6)"};

const WceCase kWceCases[] = {
    {"SCSI disk, cache on", &DiskModel::QemuScsiDisk, true, &Nothing, kScsiOk, 1, kTenTwice},
    {"SCSI disk, cache off", &DiskModel::QemuScsiDisk, false, &Nothing, kScsiOk, 0, kTenTwice},
    {"SATA disk, translated page", &DiskModel::QemuSataDisk, true, &Nothing, kScsiOk, 1, kTenTwice},
    {"no block descriptors", &DiskModel::QemuSataDisk, false, &NoDescriptors, kScsiOk, 0, kTenTwice},
    {"MODE SENSE(10) refused", &DiskModel::QemuScsiDisk, true, &RefuseTen, kScsiOk, 1, kSixAfterTen},
    {"ten-byte answer too short", &DiskModel::QemuScsiDisk, false, &ShortTen, kScsiOk, 0, kSixAfterShortTen},
    {"both answers too short", &DiskModel::QemuScsiDisk, true, &ShortBoth, kScsiFailed, -7, kSixAfterShortTen},
    {"12-byte caching page, cache on", &DiskModel::QemuScsiDisk, true, &TwelveBytePage, kScsiOk, 1, kTenTwice},
    {"12-byte caching page, cache off", &DiskModel::QemuScsiDisk, false, &TwelveBytePage, kScsiOk, 0, kTenTwice},
};

TEST(GetWriteCache, ReadsWceFromTheCachingPage)
{
    for (const auto& c : kWceCases) {
        SCOPED_TRACE(c.name);
        DiskModel disk = c.make();
        disk.SetWriteCacheEnabled(c.wce);
        c.adjust(disk);
        DiskScsiCmd cmd(disk);
        // Neither 0 nor 1, so a failed call that still writes a result is noticed.
        int enabled = -7;
        EXPECT_EQ(cmd.GetWriteCache(kFd, 0, &enabled), c.expectedResult);
        EXPECT_EQ(enabled, c.expectedEnabled);
        EXPECT_EQ(disk.CommandNames(), c.commands);
        EXPECT_EQ(disk.MalformedCount(), 0);
    }
}

// Page control 3 asks for the saved values and 0 for the current ones. The two are set to opposite
// states, so reading the wrong set gives the wrong answer.
TEST(GetWriteCache, SavedValuesWithPageControl3)
{
    DiskModel disk = DiskModel::SasDisk();
    disk.SetWriteCacheEnabled(false);
    disk.SetSavedWriteCacheEnabled(true);
    DiskScsiCmd cmd(disk);
    int enabled = -1;
    ASSERT_EQ(cmd.GetWriteCache(kFd, 3, &enabled), kScsiOk);
    EXPECT_EQ(enabled, 1);
    ASSERT_EQ(cmd.GetWriteCache(kFd, 0, &enabled), kScsiOk);
    EXPECT_EQ(enabled, 0);
}

TEST(GetWriteCache, GoesThroughTheVirtualPageReads)
{
    // A derived class replaces the 10-byte read with a failure and the 6-byte read
    // with its own data; GetWriteCache must use both overrides.
    class OwnPages : public DiskScsiCmd {
    public:
        using DiskScsiCmd::DiskScsiCmd;
        // Leaves both outputs unwritten, so the caller may not use them after a failure.
        int GetModePage10(int, int, ModePageSelector, uint8_t**, uint32_t*) override { return kScsiFailed; }
        int GetModePage6(int, int, ModePageSelector, uint8_t** data, uint32_t* length) override
        {
            // 17h + 1 = 24 = 4 + 2 + 18: a header without descriptors and a full page with WCE
            // set. Only the first 8 bytes are given; the rest stay zero from calloc.
            const std::vector<uint8_t> page = Hex("17 00 00 00 08 12 04 00");
            *length = 24;
            *data = static_cast<uint8_t*>(std::calloc(24, 1));
            std::copy(page.begin(), page.end(), *data);
            return kScsiOk;
        }
    };
    DiskModel disk;
    OwnPages cmd(disk);
    int enabled = 0;
    EXPECT_EQ(cmd.GetWriteCache(kFd, 0, &enabled), kScsiOk);
    EXPECT_EQ(enabled, 1);
    // With no command recorded, the value can only have come from the override.
    EXPECT_TRUE(disk.Commands().empty());
}

}  // namespace

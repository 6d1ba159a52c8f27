// The bytes each command builder puts into the CDB and the sg_io_hdr, against the
// tables of MODE SENSE, MODE SELECT, SYNCHRONIZE CACHE and ATA PASS-THROUGH.
#include <gtest/gtest.h>

#include <vector>

#include "DiskAttached.h"
#include "ScsiDefs.h"
#include "ScsiTestSupport.h"

namespace {

// Not an open descriptor, just a number to recognise: the ModeSense test checks that it reaches
// the recorded command unchanged.
constexpr int kFd = 7;

struct ModeSenseCase {
    const char* name;
    // Lands in the top two bits of CDB byte 2, above the page code: 3 gives 3 << 6 = c0, and with
    // page 08 that is c8. Of 5 (binary 101) the low two bits leave 1, so the byte is 48.
    int pageControl;
    ModePageSelector selector;
    uint32_t length;
    int longForm;
    // Compared as text with HexOf(), so it must be lower-case hex pairs with single spaces.
    const char* cdb;
};

// The short form has one length byte, at CDB byte 4, so 256 becomes 00. The long form has two, at
// bytes 7 and 8, high byte first: 8192 is 0x2000 and gives "20 00". The subpage goes into byte 3
// in both forms.
const ModeSenseCase kModeSenseCases[] = {
    {"six, current caching page", 0, {0x08, 0x00}, 24, 0, "1a 00 08 00 18 00"},
    {"six, header only", 0, {0x08, 0x00}, 4, 0, "1a 00 08 00 04 00"},
    {"six, saved values", 3, {0x08, 0x00}, 32, 0, "1a 00 c8 00 20 00"},
    {"six, only the low two bits of page control", 5, {0x08, 0x00}, 32, 0, "1a 00 48 00 20 00"},
    {"six, subpage byte", 2, {0x3f, 0xff}, 255, 0, "1a 00 bf ff ff 00"},
    {"six, page code not masked", 0, {0xc8, 0x00}, 24, 0, "1a 00 c8 00 18 00"},
    {"six, 256 keeps the low 8 bits", 0, {0x08, 0x00}, 256, 0, "1a 00 08 00 00 00"},
    {"ten, header only", 0, {0x08, 0x00}, 8, 1, "5a 00 08 00 00 00 00 00 08 00"},
    {"ten, current caching page", 0, {0x08, 0x00}, 36, 1, "5a 00 08 00 00 00 00 00 24 00"},
    {"ten, changeable, largest read", 1, {0x08, 0x00}, 8192, 1, "5a 00 48 00 00 00 00 20 00 00"},
    {"ten, big-endian length", 2, {0x08, 0x01}, 0x1234, 1, "5a 00 88 01 00 00 00 12 34 00"},
};

TEST(CommandBuilders, ModeSenseCdbFollowsTheTable)
{
    for (const auto& c : kModeSenseCases) {
        SCOPED_TRACE(c.name);
        DiskModel disk;
        DiskScsiCmd cmd(disk);
        std::vector<uint8_t> buffer(c.length, 0);
        (void)cmd.ModeSense(kFd, c.pageControl, c.selector, ModeBuffer{c.length, buffer.data()}, c.longForm);
        // Stops the test before Commands()[0] is read from an empty list, and shows that one call
        // sends one command.
        ASSERT_EQ(disk.Commands().size(), 1u);
        const RecordedCommand& sent = disk.Commands()[0];
        EXPECT_EQ(HexOf(sent.cdb), c.cdb);
        EXPECT_EQ(sent.direction, kDxferFromDev);
        // The transfer length keeps the full value even where the CDB cannot: the 256 row has 00
        // in CDB byte 4 but 256 here.
        EXPECT_EQ(sent.dataLength, c.length);
        EXPECT_EQ(sent.fd, kFd);
    }
}

struct ModeSelectCase {
    const char* name;
    int flags;
    uint32_t length;
    int longForm;
    const char* cdb;
};

// Byte 1 starts as 10 and the caller's flags are OR-ed into it, so flags 1 gives 11. The length
// sits where MODE SENSE has it: byte 4 in the short form, bytes 7 and 8 in the long one.
const ModeSelectCase kModeSelectCases[] = {
    {"six", 0, 24, 0, "15 10 00 00 18 00"},
    {"six with block descriptor", 0, 32, 0, "15 10 00 00 20 00"},
    {"six, 256 keeps the low 8 bits", 0, 256, 0, "15 10 00 00 00 00"},
    {"six, flags OR-ed", 1, 24, 0, "15 11 00 00 18 00"},
    {"ten", 0, 28, 1, "55 10 00 00 00 00 00 00 1c 00"},
    {"ten with block descriptor", 0, 36, 1, "55 10 00 00 00 00 00 00 24 00"},
    {"ten, big-endian length", 0, 0x0102, 1, "55 10 00 00 00 00 00 01 02 00"},
    {"ten, flags OR-ed", 1, 36, 1, "55 11 00 00 00 00 00 00 24 00"},
};

TEST(CommandBuilders, ModeSelectCdbFollowsTheTableAndClearsOnlyTheModeDataLength)
{
    for (const auto& c : kModeSelectCases) {
        SCOPED_TRACE(c.name);
        DiskModel disk;
        DiskScsiCmd cmd(disk);
        // A filler other than zero, so that each byte the builder clears, or wrongly leaves alone,
        // shows up in the comparison.
        std::vector<uint8_t> data(c.length, 0xA5);
        (void)cmd.ModeSelect(kFd, c.flags, ModeBuffer{c.length, data.data()}, c.longForm);
        ASSERT_EQ(disk.Commands().size(), 1u);
        const RecordedCommand& sent = disk.Commands()[0];
        EXPECT_EQ(HexOf(sent.cdb), c.cdb);
        EXPECT_EQ(sent.direction, kDxferToDev);
        EXPECT_EQ(sent.dataLength, c.length);
        std::vector<uint8_t> expected(c.length, 0xA5);
        // The mode data length is one byte in the short form and two in the long form. The bytes
        // after it must still be A5.
        expected[0] = 0;
        if (c.longForm != 0) {
            expected[1] = 0;
        }
        EXPECT_EQ(sent.dataOut, expected);
        // The caller's own buffer shows the cleared bytes too, so a caller cannot count on its
        // length field after the call.
        EXPECT_EQ(data, expected);
    }
}

struct NoDataCase {
    const char* name;
    int which;  // 0: SendSyncCache(form), 1: AtaSetFeatures(subcommand, use16)
    int form;
    uint8_t subcommand;
    bool use16;
    const char* cdb;
};

// The 16-byte form has the subcommand at byte 4, the device 40 at byte 13 and the command ef at
// byte 14; in the 12-byte form they are at bytes 3, 8 and 9.
const NoDataCase kNoDataCases[] = {
    {"sync 10", 0, 1, 0, false, "35 00 00 00 00 00 00 00 00 00"},
    {"sync 16", 0, 2, 0, false, "91 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"sync, any other form is 16", 0, 0, 0, false, "91 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"ata 16 disable", 1, 0, 0x82, true, "85 06 20 00 82 00 00 00 00 00 00 00 00 40 ef 00"},
    {"ata 12 disable", 1, 0, 0x82, false, "a1 06 20 82 00 00 00 00 40 ef 00 00"},
    {"ata 16 enable", 1, 0, 0x02, true, "85 06 20 00 02 00 00 00 00 00 00 00 00 40 ef 00"},
    {"ata 12 enable", 1, 0, 0x02, false, "a1 06 20 02 00 00 00 00 40 ef 00 00"},
};

TEST(CommandBuilders, NoDataCommandsFollowTheTables)
{
    for (const auto& c : kNoDataCases) {
        SCOPED_TRACE(c.name);
        // A SATA disk is needed for the pass-through rows: a SCSI disk refuses those opcodes.
        DiskModel disk(DiskKind::Sata);
        DiskScsiCmd cmd(disk);
        if (c.which == 0) {
            EXPECT_EQ(cmd.SendSyncCache(kFd, c.form), kScsiOk);
        } else {
            // CK_COND (the 20 in CDB byte 2) makes the disk end even a successful command with
            // CHECK CONDITION, so kScsiOk here means the sense data was taken into account, not
            // just the status.
            EXPECT_EQ(cmd.AtaSetFeatures(kFd, c.subcommand, c.use16), kScsiOk);
        }
        ASSERT_EQ(disk.Commands().size(), 1u);
        const RecordedCommand& sent = disk.Commands()[0];
        EXPECT_EQ(HexOf(sent.cdb), c.cdb);
        EXPECT_EQ(sent.direction, kDxferNone);
        EXPECT_EQ(sent.dataLength, 0u);
        EXPECT_EQ(disk.MalformedCount(), 0);
    }
}

TEST(CommandBuilders, EveryRequestCarriesTheSgHeaderDefaults)
{
    DiskModel disk(DiskKind::Sata);
    DiskScsiCmd cmd(disk);
    // Room for a long-form answer with block descriptor: 8 header + 8 descriptor + 20 page bytes.
    // The same buffer is then sent back by ModeSelect.
    std::vector<uint8_t> buffer(36, 0);
    (void)cmd.ModeSense(kFd, 0, kCachingSelector, ModeBuffer{36, buffer.data()}, 1);
    (void)cmd.ModeSelect(kFd, 0, ModeBuffer{36, buffer.data()}, 1);
    (void)cmd.SendSyncCache(kFd, 1);
    (void)cmd.AtaSetFeatures(kFd, 0x82, true);
    ASSERT_EQ(disk.Commands().size(), 4u);
    for (const RecordedCommand& sent : disk.Commands()) {
        SCOPED_TRACE(sent.Name());
        EXPECT_EQ(sent.request, 0x2285u);
        EXPECT_EQ(sent.interfaceId, 'S');
        // Milliseconds. No builder takes a timeout from its caller, so this is the default; the
        // next test sets one explicitly.
        EXPECT_EQ(sent.timeout, 60000u);
        EXPECT_EQ(sent.senseCapacity, 64u);
    }
}

TEST(CommandBuilders, SendSgIoPassesATimeoutThatIsSet)
{
    DiskModel disk;
    DiskScsiCmd cmd(disk);
    uint8_t cdb[10] = {kSynchronizeCache10};
    uint8_t sense[64] = {};
    SgRequest request{cdb, 10, kDxferNone, nullptr, 0, sense, 64, 1234};
    EXPECT_EQ(cmd.SendSgIo(kFd, request, false), kScsiOk);
    ASSERT_EQ(disk.Commands().size(), 1u);
    EXPECT_EQ(disk.Commands()[0].timeout, 1234u);
}

}  // namespace

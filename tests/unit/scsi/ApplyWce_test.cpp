// Changing WCE by MODE SELECT: the data goes back as read, up to the end of the
// caching page as its PAGE LENGTH gives it, except the WCE bit, the MODE DATA
// LENGTH and the two fields that are reserved in MODE SELECT (the page's PS bit
// and the header's device-specific parameter); SP stays clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DiskAttached.h"
#include "DiskSense.h"
#include "ScsiDefs.h"
#include "ScsiTestSupport.h"

namespace {

constexpr int kFd = 6;

struct PreserveCase {
    const char* name;
    int longForm;
    int enable;
    uint32_t pageOffset;  // header + block descriptors
    uint8_t pageLength = 0x12;
};

const PreserveCase kPreserveCases[] = {
    {"six, no descriptors, switching off", 0, 0, 4},
    {"six, block descriptor, switching on", 0, 1, 12},
    {"ten, no descriptors, switching on", 1, 1, 8},
    {"ten, block descriptor, switching off", 1, 0, 16},
    // LONGLBA (header byte 4, bit 0) and the 16-byte descriptor go back as read.
    {"ten, long-LBA descriptor, switching off", 1, 0, 24},
    {"ten, 12-byte page, switching off", 1, 0, 16, 0x0A},
    {"ten, 18-byte page, switching on", 1, 1, 16, 0x10},
    {"six, 12-byte page, switching off", 0, 0, 12, 0x0A},
};

uint32_t PageEnd(const PreserveCase& c) { return c.pageOffset + 2u + c.pageLength; }

// Data whose every byte is set, so that any byte touched by mistake shows.
std::vector<uint8_t> Busy(const PreserveCase& c)
{
    std::vector<uint8_t> data(PageEnd(c) + 5);  // something after the page too
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(0x5A + 7 * i) | 0x01;
    }
    uint8_t* page = &data[c.pageOffset];
    page[0] = 0x88;  // PS and page 08h
    page[1] = c.pageLength;
    page[2] = c.enable != 0 ? 0xFB : 0xFF;  // every bit but WCE as reported
    const uint32_t descriptors = c.pageOffset - (c.longForm != 0 ? 8 : 4);
    if (c.longForm != 0) {
        data[3] = 0x90;  // WP and DPOFUA
        data[6] = 0;
        data[7] = static_cast<uint8_t>(descriptors);
    } else {
        data[2] = 0x90;
        data[3] = static_cast<uint8_t>(descriptors);
    }
    return data;
}

TEST(ApplyWce, SendsTheDataAsReadExceptWceLengthPsAndDeviceSpecific)
{
    // Header, descriptors and the caching page as long as its PAGE LENGTH says, and
    // nothing after it: a disk reads bytes after the page as a further page.
    for (const auto& c : kPreserveCases) {
        SCOPED_TRACE(c.name);
        DiskModel disk;
        disk.Script(c.longForm != 0 ? kModeSelect10 : kModeSelect6, {ScriptedAnswer{}});
        DiskScsiCmd cmd(disk);
        std::vector<uint8_t> data = Busy(c);
        const std::vector<uint8_t> read = data;
        ModeBuffer whole{static_cast<uint32_t>(data.size()), data.data()};
        EXPECT_EQ(cmd.ApplyWce(kFd, c.enable, data.data() + c.pageOffset, whole, c.longForm), kScsiOk);

        std::vector<uint8_t> expected(read.begin(), read.begin() + PageEnd(c));
        expected[0] = 0;
        if (c.longForm != 0) {
            expected[1] = 0;
            expected[3] = 0;
        } else {
            expected[2] = 0;
        }
        expected[c.pageOffset] = 0x08;
        expected[c.pageOffset + 2] = c.enable != 0 ? 0xFF : 0xFB;
        EXPECT_EQ(disk.Commands().size(), 1u);
        if (disk.Commands().size() != 1) {
            continue;
        }
        const RecordedCommand& sent = disk.Commands()[0];
        EXPECT_EQ(HexOf(sent.dataOut), HexOf(expected));
        EXPECT_EQ(sent.cdb[1], 0x10);  // PF, SP clear
        const uint32_t listLength = c.longForm != 0 ? GetBigEndian16(&sent.cdb[7]) : sent.cdb[4];
        EXPECT_EQ(listLength, PageEnd(c));
    }
}

TEST(ApplyWce, AlreadyInTheWantedStateSendsNothing)
{
    for (const auto& c : kPreserveCases) {
        SCOPED_TRACE(c.name);
        DiskModel disk;
        DiskScsiCmd cmd(disk);
        std::vector<uint8_t> data = Busy(c);
        data[c.pageOffset + 2] ^= 0x04;  // WCE already as wanted
        const std::vector<uint8_t> read = data;
        ModeBuffer whole{static_cast<uint32_t>(data.size()), data.data()};
        EXPECT_EQ(cmd.ApplyWce(kFd, c.enable, data.data() + c.pageOffset, whole, c.longForm), kScsiAlreadySet);
        EXPECT_TRUE(disk.Commands().empty());
        EXPECT_EQ(data, read);
    }
}

TEST(ApplyWce, PageOutsideTheDataIsRefused)
{
    DiskModel disk;
    DiskScsiCmd cmd(disk);
    std::vector<uint8_t> data(28, 0);
    data[9] = 0x08;
    data[10] = 0x12;
    ModeBuffer whole{28, data.data()};
    EXPECT_EQ(cmd.ApplyWce(kFd, 0, data.data() + 9, whole, 1), kScsiFailed);  // 1 byte short
    EXPECT_EQ(cmd.ApplyWce(kFd, 0, data.data() + 4, whole, 1), kScsiFailed);  // inside the header
    EXPECT_EQ(cmd.ApplyWce(kFd, 0, nullptr, whole, 1), kScsiFailed);
    EXPECT_TRUE(disk.Commands().empty());
}

TEST(ApplyWce, ModeSelectFailureIsOne)
{
    DiskModel disk;
    disk.Refuse(kModeSelect6);
    DiskScsiCmd cmd(disk);
    std::vector<uint8_t> data = Busy(kPreserveCases[0]);
    ModeBuffer whole{static_cast<uint32_t>(data.size()), data.data()};
    EXPECT_EQ(cmd.ApplyWce(kFd, 0, data.data() + 4, whole, 0), kScsiFailed);
}

// The fault mended: a SAS disk reports PS=1 and DPOFUA=1 and refuses a MODE SELECT
// that sends them back.
TEST(ReservedBits, SasDiskRefusesTheDataSentBackAsReported)
{
    for (int longForm : {0, 1}) {
        SCOPED_TRACE(longForm);
        DiskModel disk = DiskModel::SasDisk();
        DiskScsiCmd cmd(disk);
        uint8_t* raw = nullptr;
        uint32_t length = 0;
        const int read = longForm != 0 ? cmd.GetModePage10(kFd, 0, kCachingSelector, &raw, &length)
                                       : cmd.GetModePage6(kFd, 0, kCachingSelector, &raw, &length);
        ASSERT_EQ(read, kScsiOk);
        const uint32_t page = longForm != 0 ? 16 : 12;
        EXPECT_EQ(raw[page] & 0x80, 0x80);                   // PS
        EXPECT_EQ(raw[longForm != 0 ? 3 : 2] & 0x10, 0x10);  // DPOFUA
        raw[page + 2] &= static_cast<uint8_t>(~0x04);
        // Sent back as read (only WCE and the length changed): refused.
        EXPECT_EQ(cmd.ModeSelect(kFd, 0, ModeBuffer{length, raw}, longForm), kScsiFailed);
        EXPECT_TRUE(disk.WriteCacheEnabled());
        std::free(raw);
    }
}

TEST(ReservedBits, SetWriteCacheSwitchesASasDiskOffWithTheFirstModeSelect)
{
    DiskModel disk = DiskModel::SasDisk();
    DiskScsiCmd cmd(disk);
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    EXPECT_FALSE(disk.WriteCacheEnabled());
    EXPECT_EQ(Routes(disk), (std::vector<std::string>{"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)", "ATA PASS-THROUGH(12)",
                                                      "MODE SELECT(10)"}));
    const RecordedCommand* select = Last(disk, "MODE SELECT(10)");
    ASSERT_NE(select, nullptr);
    // Header (length, device-specific cleared), the block descriptor and the vendor
    // bytes of the page as the disk reported them.
    EXPECT_EQ(HexOf(select->dataOut),
              "00 00 00 00 00 00 00 08 00 04 00 00 00 00 02 00 "
              "08 12 10 00 ff ff 00 00 ff ff ff ff 80 14 00 00 00 00 00 00");
}

TEST(ReservedBits, SixByteRouteAlsoClearsThem)
{
    DiskModel disk = DiskModel::SasDisk();
    disk.Refuse(kModeSense10);
    DiskScsiCmd cmd(disk);
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    EXPECT_FALSE(disk.WriteCacheEnabled());
    const RecordedCommand* select = Last(disk, "MODE SELECT(6)");
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(HexOf(select->dataOut),
              "00 00 00 08 00 04 00 00 00 00 02 00 "
              "08 12 10 00 ff ff 00 00 ff ff ff ff 80 14 00 00 00 00 00 00");
}

TEST(SavedPages, ModeSelectChangesOnlyTheCurrentValues)
{
    DiskModel disk = DiskModel::SasDisk();
    DiskScsiCmd cmd(disk);
    ASSERT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    EXPECT_FALSE(disk.WriteCacheEnabled());
    EXPECT_TRUE(disk.SavedWriteCacheEnabled());
    for (const RecordedCommand& sent : disk.Commands()) {
        if (sent.Name().rfind("MODE SELECT", 0) == 0) {
            EXPECT_EQ(sent.cdb[1] & 0x01, 0);
        }
    }
    disk.PowerCycle();
    EXPECT_TRUE(disk.WriteCacheEnabled());
}

TEST(SavedPages, TheModelSavesWhenAskedTo)
{
    // The other side of the test above: with SP set the disk keeps the change.
    DiskModel disk = DiskModel::SasDisk();
    DiskScsiCmd cmd(disk);
    std::vector<uint8_t> data =
        Hex("00 00 00 00 00 00 00 08 00 04 00 00 00 00 02 00 "
            "08 12 10 00 ff ff 00 00 ff ff ff ff 80 14 00 00 00 00 00 00");
    EXPECT_EQ(cmd.ModeSelect(kFd, 0x01, ModeBuffer{static_cast<uint32_t>(data.size()), data.data()}, 1), kScsiOk);
    disk.PowerCycle();
    EXPECT_FALSE(disk.WriteCacheEnabled());
}

}  // namespace

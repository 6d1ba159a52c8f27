// The disk model answers as the measured kernels did (QEMU virtio-scsi disk and
// AHCI SATA disk behind libata, Linux 6.1): the same bytes for the same CDBs.
#include <gtest/gtest.h>

#include <scsi/sg.h>

#include <cerrno>
#include <string>
#include <vector>

#include "DiskModel.h"
#include "DiskSense.h"
#include "ScsiDefs.h"
#include "ScsiTestSupport.h"

namespace {

// Keeps the two levels of failure apart: result and err tell how the ioctl itself ended,
// header.status what the disk said. A refused command has result 0 and status 02.
struct Answer {
    int result;
    int err;
    sg_io_hdr_t header;
    std::vector<uint8_t> data;
    std::vector<uint8_t> sense;
};

// Sends one CDB through SG_IO and collects the outcome. The data comes in by value, so the model
// writes to a local copy and the caller's vector stays as it was. Read data and sense from the
// Answer's vectors: the pointers in its header refer to locals that are gone after the return.
Answer Send(DiskModel& disk, const std::string& cdbHex, int direction, std::vector<uint8_t> data = {})
{
    std::vector<uint8_t> cdb = Hex(cdbHex);
    uint8_t sense[64] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = direction;
    header.cmd_len = static_cast<unsigned char>(cdb.size());
    header.cmdp = cdb.data();
    header.mx_sb_len = sizeof(sense);
    header.sbp = sense;
    header.dxfer_len = static_cast<unsigned int>(data.size());
    header.dxferp = data.empty() ? nullptr : data.data();
    header.timeout = 60000;
    errno = 0;
    // Braced initialisers are evaluated left to right, so the ioctl runs first and errno and
    // header are copied after it. With a plain function call that order would not be guaranteed.
    Answer answer{disk.HandleIoctl(SG_IO, &header), errno, header, {}, {}};
    // resid is the part of the buffer left unused: with fc (252) bytes offered and 28 answered it
    // is 224, and 252 - 224 gives 28 back.
    const size_t got = header.dxfer_len - static_cast<size_t>(header.resid);
    if (direction == SG_DXFER_FROM_DEV) {
        answer.data.assign(data.begin(), data.begin() + static_cast<long>(got));
    }
    answer.sense.assign(sense, sense + header.sb_len_wr);
    return answer;
}

// Fixed format: sense key 05 at byte 2, additional length 0a at byte 7 (8 + 10 = 18 bytes in all),
// and code 20, invalid opcode, at byte 12.
const char* const kInvalidOpcode = "70 00 05 00 00 00 00 0a 00 00 00 00 20 00 00 00 00 00";
// Descriptor format: key 01 and code 00/1d in bytes 1 to 3, additional length 0e at byte 7 (8 + 14
// = 22 bytes). The ATA descriptor starts at byte 8 with 09 0c and ends with the device register at
// byte 20 and the ATA status at byte 21.
const char* const kAtaPassThroughInformation = "72 01 00 1d 00 00 00 0e 09 0c 00 00 00 00 00 00 00 00 00 00 00 50";

TEST(DiskModel, ScsiDiskModeSenseAsMeasured)
{
    DiskModel disk = DiskModel::QemuScsiDisk();
    // The 08 in CDB byte 1 is DBD, which leaves out the block descriptor, so the page follows the
    // header directly.
    Answer ten = Send(disk, "5a 08 08 00 00 00 00 00 fc 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(0xfc));
    EXPECT_EQ(ten.result, 0);
    EXPECT_EQ(ten.header.status, 0);
    // The length field does not count itself: 8 header + 20 page bytes are 28, less 2 gives 1a. In
    // the short form below, 4 + 20 = 24 less 1 gives 17. Page byte 2 is 04, the write cache bit.
    EXPECT_EQ(HexOf(ten.data), "00 1a 00 00 00 00 00 00 08 12 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    Answer six = Send(disk, "1a 08 08 00 fc 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(0xfc));
    EXPECT_EQ(HexOf(six.data), "17 00 00 00 08 12 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(DiskModel, SataDiskTranslatedPageAsMeasured)
{
    DiskModel disk = DiskModel::QemuSataDisk();
    Answer ten = Send(disk, "5a 08 08 00 00 00 00 00 fc 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(0xfc));
    // Differs from the SCSI disk's answer in one byte: 20 at offset 20, the DRA bit in byte 12 of
    // the page.
    EXPECT_EQ(HexOf(ten.data), "00 1a 00 00 00 00 00 00 08 12 04 00 00 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00");
}

TEST(DiskModel, BlockDescriptorWhenDbdIsClear)
{
    DiskModel scsi = DiskModel::QemuScsiDisk();
    // With the descriptor the page moves to offset 12 in the short form (4 + 8) and to 16 in the
    // long form (8 + 8). Code that looks for the page must add the descriptor length from the
    // header instead of assuming a fixed place.
    Answer a = Send(scsi, "1a 00 08 00 ff 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(255));
    EXPECT_EQ(HexOf(a.data),
              "1f 00 00 08 00 04 00 00 00 00 02 00 08 12 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    DiskModel sata = DiskModel::QemuSataDisk();
    Answer b = Send(sata, "5a 00 08 00 00 00 00 00 ff 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(255));
    EXPECT_EQ(HexOf(b.data),
              "00 22 00 00 00 00 00 08 00 00 00 00 00 00 02 00 "
              "08 12 04 00 00 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00");
}

TEST(DiskModel, AnswerIsCutToTheAllocationLength)
{
    DiskModel disk = DiskModel::QemuScsiDisk();
    Answer header = Send(disk, "5a 00 08 00 00 00 00 00 08 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(8));
    // The length field still tells the full size, 0x22 + 2 = 36 bytes, although 8 were sent. A
    // caller can read the header first and size its second read from it.
    EXPECT_EQ(HexOf(header.data), "00 22 00 00 00 00 00 08");
    // An allocation length of zero is no error: the command ends GOOD with nothing transferred.
    // This is what a 256-byte read comes to in the short form, where the CDB keeps the low 8 bits.
    Answer none = Send(disk, "1a 00 08 00 00 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(256));
    EXPECT_EQ(none.header.status, 0);
    EXPECT_TRUE(none.data.empty());
    EXPECT_EQ(none.header.resid, 256);
}

TEST(DiskModel, ScsiDiskRefusesPassThroughAndSync16WithFixedSense)
{
    DiskModel disk = DiskModel::QemuScsiDisk();
    for (const char* cdb : {"85 06 20 00 82 00 00 00 00 00 00 00 00 00 ef 00", "a1 06 20 82 00 00 00 00 00 ef 00 00",
                            "91 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}) {
        SCOPED_TRACE(cdb);
        Answer a = Send(disk, cdb, SG_DXFER_NONE);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.header.status, 0x02);
        // The same status shifted right by one: 02 >> 1 = 01.
        EXPECT_EQ(a.header.masked_status, 0x01);
        EXPECT_EQ(a.header.host_status, 0);
        // 08 says that sense data is present. With CHECK CONDITION it does not stand for a fault
        // in the driver.
        EXPECT_EQ(a.header.driver_status, 0x08);
        EXPECT_EQ(a.header.sb_len_wr, 18);
        EXPECT_EQ(a.header.info & SG_INFO_CHECK, SG_INFO_CHECK);
        EXPECT_EQ(HexOf(a.sense), kInvalidOpcode);
    }
    EXPECT_EQ(Send(disk, "35 00 00 00 00 00 00 00 00 00", SG_DXFER_NONE).header.status, 0);
    // One, not two: the refused 16-byte sync above did not count as a flush.
    EXPECT_EQ(disk.SyncCount(), 1);
}

TEST(DiskModel, SataDiskAnswersSetFeaturesWithTheAtaStatusReturnDescriptor)
{
    DiskModel disk = DiskModel::QemuSataDisk();
    Answer off = Send(disk, "85 06 20 00 82 00 00 00 00 00 00 00 00 00 ef 00", SG_DXFER_NONE);
    // CHECK CONDITION although the command worked: with CK_COND set, the registers come back as
    // sense data. Success has to be read from the sense bytes, and the cache state below confirms
    // it.
    EXPECT_EQ(off.header.status, 0x02);
    EXPECT_EQ(off.header.masked_status, 0x01);
    EXPECT_EQ(off.header.driver_status, 0x08);
    EXPECT_EQ(off.header.sb_len_wr, 22);
    EXPECT_EQ(HexOf(off.sense), kAtaPassThroughInformation);
    EXPECT_FALSE(disk.WriteCacheEnabled());
    Answer on = Send(disk, "85 06 20 00 02 00 00 00 00 00 00 00 00 00 ef 00", SG_DXFER_NONE);
    EXPECT_EQ(HexOf(on.sense), kAtaPassThroughInformation);
    EXPECT_TRUE(disk.WriteCacheEnabled());
    Answer twelve = Send(disk, "a1 06 20 82 00 00 00 00 00 ef 00 00", SG_DXFER_NONE);
    EXPECT_EQ(HexOf(twelve.sense), kAtaPassThroughInformation);
    EXPECT_FALSE(disk.WriteCacheEnabled());
    // Without CK_COND the command completes GOOD (sg_sat_set_features).
    Answer plain = Send(disk, "85 06 0c 00 02 00 00 00 00 00 00 00 00 00 ef 00", SG_DXFER_NONE);
    EXPECT_EQ(plain.header.status, 0);
    EXPECT_TRUE(disk.WriteCacheEnabled());
}

TEST(DiskModel, HdioSetWcacheIsRefusedAsByTheKernels)
{
    DiskModel scsi = DiskModel::QemuScsiDisk();
    EXPECT_EQ(scsi.HandleIoctlValue(0x032b, 0), -1);
    // Read errno before the next model call, which may set it anew.
    EXPECT_EQ(errno, EINVAL);
    DiskModel sata = DiskModel::QemuSataDisk();
    EXPECT_EQ(sata.HandleIoctlValue(0x032b, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    // A refused request must leave the cache as it was, so that code under test cannot pass by
    // accident.
    EXPECT_TRUE(sata.WriteCacheEnabled());
    // Switches to a disk that takes the request; the value 0 then turns the cache off.
    sata.AcceptHdioSetWcache(true);
    EXPECT_EQ(sata.HandleIoctlValue(0x032b, 0), 0);
    EXPECT_FALSE(sata.WriteCacheEnabled());
}

TEST(DiskModel, AtaStatusReturnEchoesTheDeviceRegisterSent)
{
    // The daemon's SET FEATURES sets DEVICE to 40h; libata returned it at byte 20.
    DiskModel disk = DiskModel::QemuSataDisk();
    Answer off = Send(disk, "85 06 20 00 82 00 00 00 00 00 00 00 00 40 ef 00", SG_DXFER_NONE);
    EXPECT_EQ(HexOf(off.sense), "72 01 00 1d 00 00 00 0e 09 0c 00 00 00 00 00 00 00 00 00 00 40 50");
    // From here the model fails opcode 85. The device register is still echoed, and the status
    // becomes 51, which is 50 with the error bit (01) set.
    disk.AbortAta(0x85);
    Answer aborted = Send(disk, "85 06 20 00 82 00 00 00 00 00 00 00 00 40 ef 00", SG_DXFER_NONE);
    ASSERT_EQ(aborted.sense.size(), 22U);
    EXPECT_EQ(aborted.sense[20], 0x40);
    EXPECT_EQ(aborted.sense[21], 0x51);
}

TEST(DiskModel, UnknownRequestsAreRefusedAsByTheirDrivers)
{
    // The bcache statistics request, sent to the disk node itself or handed on to
    // it by the bcache driver: sd on virtio-scsi says EINVAL, libata ENOTTY.
    struct Case {
        const char* name;
        // A factory instead of a disk, so that each row starts with a fresh one.
        DiskModel (*make)();
        int err;
    };
    const Case cases[] = {
        {"virtio-scsi disk", &DiskModel::QemuScsiDisk, EINVAL},
        {"AHCI SATA disk", &DiskModel::QemuSataDisk, ENOTTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskModel disk = c.make();
        // The size is part of the request number: the 0020 in the upper half of 0x80204200 means
        // 32 bytes.
        uint8_t record[32] = {};
        errno = 0;
        EXPECT_EQ(disk.HandleIoctl(0x80204200UL, record), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(disk.UnknownRequestErrno(), c.err);
        EXPECT_TRUE(disk.WriteCacheEnabled());
    }
}

TEST(DiskModel, SavedPagesAndSpAsMeasured)
{
    // The loop variable is a copy of the list's element, so it can be changed although an
    // initializer list holds const objects.
    for (DiskModel disk : {DiskModel::QemuScsiDisk(), DiskModel::QemuSataDisk()}) {
        // c8 is page control 3, saved values, over page code 08.
        Answer saved = Send(disk, "5a 00 c8 00 00 00 00 00 24 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(36));
        EXPECT_EQ(saved.header.status, 0x02);
        EXPECT_EQ(AscOf(saved.sense), kAscSavingParametersNotSupported);
        std::vector<uint8_t> page =
            Hex("00 00 00 00 00 00 00 00 08 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
        if (disk.Kind() == DiskKind::Sata) {
            // The DRA bit must come back as the disk reported it, otherwise libata's check of the
            // page would refuse the list and hide what is tested here.
            page[20] = 0x20;
        }
        // Byte 1 is 11: the 10 sent below plus SP. The list has the cache bit at offset 10 clear,
        // so the cache still being on shows that nothing was applied.
        Answer sp = Send(disk, "55 11 00 00 00 00 00 00 1c 00", SG_DXFER_TO_DEV, page);
        EXPECT_EQ(sp.header.status, 0x02);
        EXPECT_EQ(SenseKeyOf(sp.sense), kSenseKeyIllegalRequest);
        EXPECT_EQ(AscOf(sp.sense), kAscInvalidFieldInCdb);
        EXPECT_TRUE(disk.WriteCacheEnabled());
        // The same list without SP is accepted, which proves that SP alone caused the refusal
        // above.
        Answer pf = Send(disk, "55 10 00 00 00 00 00 00 1c 00", SG_DXFER_TO_DEV, page);
        EXPECT_EQ(pf.header.status, 0);
        EXPECT_FALSE(disk.WriteCacheEnabled());
    }
}

TEST(DiskModel, ModeSelectChecksTheBytesThatCannotChange)
{
    struct Case {
        const char* name;
        DiskModel (*make)();
        size_t byte;  // of the 10-byte parameter list without descriptors
        // Stored at the given byte, except for byte 10, where it is OR-ed in.
        uint8_t value;
        uint8_t asc;  // 0: accepted
    };
    const Case cases[] = {
        {"SCSI: another bit of byte 2", &DiskModel::QemuScsiDisk, 10, 0x01, kAscInvalidFieldInParameterList},
        {"SCSI: a vendor byte", &DiskModel::QemuScsiDisk, 20, 0x01, kAscInvalidFieldInParameterList},
        {"SCSI: PS is not checked by QEMU", &DiskModel::QemuScsiDisk, 8, 0x88, 0},
        {"SCSI: device-specific byte not checked by QEMU", &DiskModel::QemuScsiDisk, 3, 0x10, 0},
        {"SAS: PS", &DiskModel::SasDisk, 8, 0x88, kAscInvalidFieldInParameterList},
        {"SAS: DPOFUA", &DiskModel::SasDisk, 3, 0x10, kAscInvalidFieldInParameterList},
        {"SAS: MODE DATA LENGTH", &DiskModel::SasDisk, 1, 0x1a, kAscInvalidFieldInParameterList},
        {"SATA: DRA must stay", &DiskModel::QemuSataDisk, 20, 0x00, kAscInvalidFieldInParameterList},
        {"SATA: page length must be 12h", &DiskModel::QemuSataDisk, 9, 0x10, kAscInvalidFieldInParameterList},
        {"SATA: PS ignored by libata", &DiskModel::QemuSataDisk, 8, 0x88, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskModel disk = c.make();
        // The current page is read from a second disk of the same kind, so the disk under test
        // sees just the MODE SELECT.
        DiskModel probe = c.make();
        std::vector<uint8_t> current(28);
        Answer read = Send(probe, "5a 08 08 00 00 00 00 00 1c 00", SG_DXFER_FROM_DEV, current);
        std::vector<uint8_t> list = read.data;
        // Brings the answer into the form a parameter list needs: mode data length and
        // device-specific byte zero. A row that targets one of these bytes sets it again below.
        list[0] = list[1] = list[3] = 0;
        // Drops the top two bits of the page code byte, PS among them, so 88 would become 08.
        list[8] &= 0x3F;
        // Clears the write cache bit, so that an accepted list shows itself by turning the cache
        // off and a refused one by leaving it on.
        list[10] &= static_cast<uint8_t>(~0x04);
        // For the first row byte 10 goes from 04 to 00 above and to 01 here: the cache is still to
        // be turned off, and the one extra bit is what gets refused.
        list[c.byte] = c.byte == 10 ? static_cast<uint8_t>(list[10] | c.value) : c.value;
        Answer a = Send(disk, "55 10 00 00 00 00 00 00 1c 00", SG_DXFER_TO_DEV, list);
        if (c.asc == 0) {
            EXPECT_EQ(a.header.status, 0);
            EXPECT_FALSE(disk.WriteCacheEnabled());
        } else {
            EXPECT_EQ(a.header.status, 0x02);
            EXPECT_EQ(AscOf(a.sense), c.asc);
            EXPECT_TRUE(disk.WriteCacheEnabled());
        }
    }
}

TEST(DiskModel, MalformedRequestsAreNoticed)
{
    DiskModel disk;
    sg_io_hdr_t header{};
    // A wrong interface id fails the ioctl itself, whereas the two bad CDBs below get status 2.
    // All three add to the malformed count.
    header.interface_id = 'Q';
    errno = 0;
    EXPECT_EQ(disk.HandleIoctl(SG_IO, &header), -1);
    EXPECT_EQ(errno, EINVAL);
    // MODE SENSE(10) sent with 6 CDB bytes, and with no data direction.
    EXPECT_EQ(Send(disk, "5a 00 08 00 08 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(8)).header.status, 2);
    EXPECT_EQ(Send(disk, "5a 00 08 00 00 00 00 00 08 00", SG_DXFER_NONE).header.status, 2);
    EXPECT_EQ(disk.MalformedCount(), 3);
}

TEST(DiskModel, FaultSwitches)
{
    DiskModel disk = DiskModel::QemuSataDisk();
    // The switches are set per opcode, so those set earlier in this test do not touch the commands
    // that follow.
    disk.Refuse(kModeSense10, SenseFormat::Descriptor);
    Answer refused = Send(disk, "5a 00 08 00 00 00 00 00 08 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(8));
    EXPECT_EQ(HexOf(refused.sense), "72 05 20 00 00 00 00 00");
    disk.FailIoctl(kModeSense6, EIO);
    Answer failed = Send(disk, "1a 00 08 00 04 00", SG_DXFER_FROM_DEV, std::vector<uint8_t>(4));
    // No SCSI status is involved here: the ioctl returns -1 and the reason is in errno.
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.err, EIO);
    disk.FailHost(kSynchronizeCache10, 0x01);
    EXPECT_EQ(Send(disk, "35 00 00 00 00 00 00 00 00 00", SG_DXFER_NONE).header.host_status, 0x01);
    disk.AbortAta(kAtaPassThrough16);
    Answer aborted = Send(disk, "85 06 20 00 82 00 00 00 00 00 00 00 00 40 ef 00", SG_DXFER_NONE);
    EXPECT_EQ(aborted.sense.size(), 22u);
    EXPECT_EQ(aborted.sense[21], 0x51);
    // An aborted SET FEATURES must not change the cache.
    EXPECT_TRUE(disk.WriteCacheEnabled());
    disk.AbortAta(kAtaPassThrough12, SenseFormat::Fixed);
    Answer fixed = Send(disk, "a1 06 20 82 00 00 00 00 40 ef 00 00", SG_DXFER_NONE);
    // In fixed format the ATA status 51 is at byte 4 and the error 04 at byte 3, under sense key
    // 0b, aborted command. Code that looks at byte 21, as for the descriptor format, would be past
    // these 18 bytes.
    EXPECT_EQ(HexOf(fixed.sense), "f0 00 0b 04 51 00 00 0a 00 00 00 00 00 00 00 00 00 00");
    disk.Heal(kAtaPassThrough12);
    // After Heal() the same CDB works again, and this is the first command in the test that turns
    // the cache off.
    EXPECT_EQ(Send(disk, "a1 06 20 82 00 00 00 00 40 ef 00 00", SG_DXFER_NONE).sense[21], 0x50);
    EXPECT_FALSE(disk.WriteCacheEnabled());
    // Injected faults are not malformed requests, so the count stays zero.
    EXPECT_EQ(disk.MalformedCount(), 0);
}

TEST(DiskModel, ReportsTheStateForTheKernelView)
{
    // A newly built disk has its write cache on.
    DiskModel disk;
    EXPECT_STREQ(disk.QueueWriteCacheText(), "write back");
    disk.SetWriteCacheEnabled(false);
    EXPECT_STREQ(disk.QueueWriteCacheText(), "write through");
}

}  // namespace

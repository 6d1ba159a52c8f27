// How SendSgIo judges a command's outcome from the sg_io_hdr and, for ATA
// pass-through, from the sense data: ATA PASS-THROUGH INFORMATION AVAILABLE with
// the ATA status in the ATA Status Return descriptor or in the INFORMATION field.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "DiskAttached.h"
#include "DiskSense.h"
#include "LogCapture.h"
#include "ScsiDefs.h"
#include "ScsiTestSupport.h"

namespace {

// Checks the verdict SendSgIo draws from a finished command, first with scripted answers and then
// with disk models that make up their own. Send issues an ATA PASS-THROUGH(16) and the test
// scripts the answer to that opcode, so the table row decides the outcome. A plain command passes
// when status, host status and the masked driver status are 0. With ataCheck on, an answer that
// carries driver sense is judged by the ATA status byte instead. A negative ioctl result fails and
// is logged as an error with that number.
constexpr int kFd = 3;

// What libata returns for ATA PASS-THROUGH with CK_COND, status 50h (DRDY, DSC).
const char* const kAtaReturnOk = "72 01 00 1d 00 00 00 0e 09 0c 00 00 00 00 00 00 00 00 00 00 00 50";
const char* const kAtaReturnErr = "72 0b 00 00 00 00 00 0e 09 0c 00 04 00 00 00 00 00 00 00 00 00 51";
const char* const kAtaReturnDrq = "72 01 00 1d 00 00 00 0e 09 0c 00 00 00 00 00 00 00 00 00 00 00 58";
const char* const kAtaReturnDf = "72 01 00 1d 00 00 00 0e 09 0c 00 00 00 00 00 00 00 00 00 00 00 60";
// ABORTED COMMAND with an ATA status that shows no error: the sense key decides.
const char* const kAtaReturnAbortedKey = "72 0b 00 00 00 00 00 0e 09 0c 00 00 00 00 00 00 00 00 00 00 00 50";
// No ATA Status Return descriptor at all.
const char* const kDescriptorWithoutAtaReturn = "72 01 00 1d 00 00 00 00";
// An INFORMATION descriptor first, then the ATA Status Return descriptor: byte 21
// is the second descriptor's length (0Ch), its STATUS is at byte 33.
const char* const kAtaReturnSecond =
    "72 01 00 1d 00 00 00 1a 00 0a 80 00 00 00 00 00 00 00 00 00 09 0c 00 00 00 00 00 00 00 00 00 00 00 50";
// Fixed format (SAT): ERROR, STATUS, DEVICE and COUNT in the INFORMATION field.
const char* const kAtaReturnFixedOk = "f0 00 01 00 50 40 00 0a 00 00 00 00 00 1d 00 00 00 00";
const char* const kAtaReturnFixedErr = "f0 00 01 04 51 40 00 0a 00 00 00 00 00 1d 00 00 00 00";
// A SCSI disk refusing the opcode: fixed format, 18 bytes, nothing at byte 21.
const char* const kInvalidOpcodeFixed = "70 00 05 00 00 00 00 0a 00 00 00 00 20 00 00 00 00 00";

struct OutcomeCase {
    const char* name;
    ScriptedAnswer answer;
    bool ataCheck;
    int expected;
    const char* message;  // the WARNING line, or null when none
};

ScriptedAnswer Answer(uint8_t status, uint16_t host, int driver, const char* sense = "")
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.hostStatus = host;
    answer.driverStatus = driver;
    answer.sense = Hex(sense);
    return answer;
}

const OutcomeCase kCases[] = {
    {"good", Answer(0, 0, 0), false, kScsiOk, nullptr},
    {"good under ataCheck", Answer(0, 0, 0), true, kScsiOk, nullptr},
    {"check condition", Answer(2, 0, 8, kInvalidOpcodeFixed), false, kScsiFailed, "SG IO excute failed 1 0 8."},
    {"host error", Answer(0, 7, 0), false, kScsiFailed, "SG IO excute failed 0 7 0."},
    {"busy", Answer(8, 0, 0), false, kScsiFailed, "SG IO excute failed 4 0 0."},
    {"driver error", Answer(0, 0, 6), false, kScsiFailed, "SG IO excute failed 0 0 6."},
    {"only the low four bits of driver_status count", Answer(0, 0, 0x30), false, kScsiOk, nullptr},
    {"driver_status shown masked", Answer(2, 0, 0x28, kInvalidOpcodeFixed), false, kScsiFailed,
     "SG IO excute failed 1 0 8."},
    {"ata return ok", Answer(2, 0, 8, kAtaReturnOk), true, kScsiOk, nullptr},
    {"ata return ok whatever host_status holds", Answer(2, 7, 8, kAtaReturnOk), true, kScsiOk, nullptr},
    {"ata return ok, high driver bits ignored", Answer(2, 0, 0x18, kAtaReturnOk), true, kScsiOk, nullptr},
    {"ata return ok needs ataCheck", Answer(2, 0, 8, kAtaReturnOk), false, kScsiFailed, "SG IO excute failed 1 0 8."},
    {"ata status ERR", Answer(2, 0, 8, kAtaReturnErr), true, kScsiFailed, "SG IO excute failed 1 0 8."},
    {"ata status DRQ", Answer(2, 0, 8, kAtaReturnDrq), true, kScsiFailed, "SG IO excute failed 1 0 8."},
    {"fixed sense, invalid opcode: failure", Answer(2, 0, 8, kInvalidOpcodeFixed), true, kScsiFailed,
     "SG IO excute failed 1 0 8."},
    {"ata status DF", Answer(2, 0, 8, kAtaReturnDf), true, kScsiFailed, "SG IO excute failed 1 0 8."},
    {"ata return with ABORTED COMMAND", Answer(2, 0, 8, kAtaReturnAbortedKey), true, kScsiFailed,
     "SG IO excute failed 1 0 8."},
    {"descriptor sense without an ata return descriptor", Answer(2, 0, 8, kDescriptorWithoutAtaReturn), true,
     kScsiFailed, "SG IO excute failed 1 0 8."},
    {"ata return as the second descriptor", Answer(2, 0, 8, kAtaReturnSecond), true, kScsiOk, nullptr},
    {"fixed ata return, ERR clear", Answer(2, 0, 8, kAtaReturnFixedOk), true, kScsiOk, nullptr},
    {"fixed ata return, ERR set", Answer(2, 0, 8, kAtaReturnFixedErr), true, kScsiFailed, "SG IO excute failed 1 0 8."},
    {"ata check needs driver sense", Answer(2, 0, 0, kAtaReturnOk), true, kScsiFailed, "SG IO excute failed 1 0 0."},
    {"host error without sense under ataCheck", Answer(0, 1, 0), true, kScsiFailed, "SG IO excute failed 0 1 0."},
};

int Send(DiskScsiCmd& cmd, bool ataCheck)
{
    // CK_COND (0x20 in byte 2) asks for the ATA registers to be returned even on success, which is
    // why a command that worked can arrive as CHECK CONDITION.
    uint8_t cdb[16] = {kAtaPassThrough16, 0x06, 0x20, 0, 0x82};
    // The buffer is zeroed, so sense data that is too short leaves 0 at byte 21. The 18 bytes of
    // fixed-format sense cover bytes 0 to 17, and the ATA check then sees a status with neither
    // ERR nor DRQ.
    uint8_t sense[64] = {};
    SgRequest request{cdb, 16, kDxferNone, nullptr, 0, sense, 64, 0};
    return cmd.SendSgIo(kFd, request, ataCheck);
}

TEST(SendSgIo, JudgesTheOutcome)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DiskModel disk(DiskKind::Sata);
        disk.Script(kAtaPassThrough16, {c.answer});
        DiskScsiCmd cmd(disk);
        LogCapture log;
        EXPECT_EQ(Send(cmd, c.ataCheck), c.expected);
        if (c.message != nullptr) {
            EXPECT_GE(log.Count(std::string("[WARNING][") + c.message + "]"), 1u);
        }
    }
}

TEST(SendSgIo, FailedRequestIsLoggedWithItsResult)
{
    DiskModel disk;
    ScriptedAnswer answer;
    // The ioctl itself fails, so there is no status or sense to judge. The log line carries the
    // result of the call, -1, and not the errno.
    answer.ioctlErrno = EIO;
    disk.Script(kAtaPassThrough16, {answer});
    DiskScsiCmd cmd(disk);
    LogCapture log;
    EXPECT_EQ(Send(cmd, true), kScsiFailed);
    EXPECT_GE(log.Count("[ERROR][send sg IO failed -1.]"), 1u);
}

// A class of the tree whose IoctlPtr answers with a result other than -1.
class NegativeIoctl : public ScsiCmd {
public:
    // Derives straight from ScsiCmd, so no disk stands behind it. A test for exactly -1 in
    // SendSgIo would let this -5 through as a completed request.
    int IoctlPtr(int, unsigned long, void*) override { return -5; }
};

TEST(SendSgIo, AnyNegativeResultOfTheRequestFails)
{
    NegativeIoctl cmd;
    uint8_t cdb[10] = {kSynchronizeCache10};
    uint8_t sense[64] = {};
    SgRequest request{cdb, 10, kDxferNone, nullptr, 0, sense, 64, 0};
    LogCapture log;
    EXPECT_EQ(cmd.SendSgIo(kFd, request, false), kScsiFailed);
    EXPECT_GE(log.Count("[ERROR][send sg IO failed -5.]"), 1u);
}

struct DiskAnswerCase {
    const char* name;
    DiskModel (*make)();
    bool use16;
    int expected;
};

DiskModel SataAbortingDescriptor()
{
    DiskModel disk = DiskModel::QemuSataDisk();
    // Descriptor sense carries the ATA status at byte 21, so the check sees the abort.
    disk.AbortAta(kAtaPassThrough16, SenseFormat::Descriptor);
    return disk;
}

DiskModel SataAbortingFixed()
{
    DiskModel disk = DiskModel::QemuSataDisk();
    // Fixed sense does not carry the ATA status at byte 21, so the same abort passes the check. A
    // result of kScsiOk thus does not prove that the feature was set, and SetWriteCache reads the
    // cache state again for that reason.
    disk.AbortAta(kAtaPassThrough16, SenseFormat::Fixed);
    return disk;
}

// The rule against the disks' own answers.
const DiskAnswerCase kDiskCases[] = {
    {"SATA disk completes SET FEATURES with CK_COND", &DiskModel::QemuSataDisk, true, kScsiOk},
    {"SATA disk, 12-byte form", &DiskModel::QemuSataDisk, false, kScsiOk},
    {"SCSI disk refuses with fixed sense", &DiskModel::QemuScsiDisk, true, kScsiFailed},
    {"SCSI disk refuses the 12-byte form with fixed sense", &DiskModel::QemuScsiDisk, false, kScsiFailed},
    {"SATA drive aborts, descriptor sense", &SataAbortingDescriptor, true, kScsiFailed},
    {"SATA drive aborts, libata's fixed sense", &SataAbortingFixed, true, kScsiFailed},
};

TEST(SendSgIo, AtaSetFeaturesOnRealShapedDisks)
{
    for (const auto& c : kDiskCases) {
        SCOPED_TRACE(c.name);
        DiskModel disk = c.make();
        DiskScsiCmd cmd(disk);
        // AtaSetFeatures has to send with the ATA check on. Judged as a plain command, the CHECK
        // CONDITION that CK_COND brings would turn the completed cases into failures.
        EXPECT_EQ(cmd.AtaSetFeatures(kFd, kSetFeaturesDisableWriteCache, c.use16), c.expected);
    }
}

}  // namespace

// libFuzzer target: GetWriteCache, SetWriteCache and the two-step mode page reads
// against a disk whose MODE SENSE answers (bytes, lengths, sense, ioctl outcome)
// come from the input. Under AddressSanitizer any read or write outside what the
// layer allocated is a finding; the checks below make a wrong MODE SELECT one too.
//
// Input: one control byte, then answer records.
//   control bit 0  enable for SetWriteCache
//           bit 1  HDIO_SET_WCACHE accepted
//           bit 2  the drive aborts ATA PASS-THROUGH(16)
//           bit 3  the drive aborts ATA PASS-THROUGH(12)
//           bit 4  MODE SELECT(10) refused
//           bit 5  MODE SELECT(6) refused
//           bit 6  SATA disk behind a SAT layer (else a SCSI disk)
//           bit 7  page control 3 (saved values) for the GetWriteCache call
//   record  [selector][length, 2 bytes little-endian][length bytes]
//           selector bit 7: MODE SENSE(10) (else MODE SENSE(6))
//           selector bits 1-0: 0 GOOD, the bytes are the data (the disk cuts them
//           to the allocation length); 1 SG_IO fails with EIO; 2 CHECK CONDITION,
//           the bytes are the sense; 3 GOOD but host status 7 (DID_ERROR)
// Each form's records answer that form's commands in turn, over and over; a form
// without records is answered by the disk model itself.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "DiskAttached.h"
#include "DiskModel.h"
// The layer logs every failed command; at fuzzing speed the real writer would
// rotate the daemon's log many times a second.
#include "FuzzLog.h"
#include "ModeData.h"
#include "ScsiDefs.h"

namespace {

constexpr int kFd = 9;
constexpr size_t kMaxRecord = 9000;  // past the layer's 8192-byte limit

struct Input {
    const uint8_t* p;
    size_t left;

    bool Byte(uint8_t* out)
    {
        if (left == 0) {
            return false;
        }
        *out = *p++;
        --left;
        return true;
    }
};

void Check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// Reads every byte handed out, so that a length longer than the allocation shows.
void TouchAndFree(int result, uint8_t* data, uint32_t length)
{
    if (result != kScsiOk) {
        return;
    }
    Check(data != nullptr && length <= kMaxModeDataSize);
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    (void)sum;
    std::free(data);
}

// A MODE SELECT goes out with the length of the data, MODE DATA LENGTH and the
// device-specific byte cleared, and the caching page's PS bit clear.
void CheckModeSelect(const RecordedCommand& sent)
{
    const bool ten = sent.Opcode() == kModeSelect10;
    const std::vector<uint8_t>& out = sent.dataOut;
    const uint32_t listLength = ten ? GetBigEndian16(&sent.cdb[kCdb10LengthBytes]) : sent.cdb[kCdb6LengthByte];
    Check(listLength == (ten ? out.size() & 0xFFFF : out.size() & 0xFF));
    Check((sent.cdb[kCdbFlagsByte] & kModeSelectSp) == 0);
    const auto page = CachingPageOffset(out.data(), static_cast<uint32_t>(out.size()), ten ? 1 : 0);
    Check(page.has_value());
    Check(out[0] == 0 && (!ten || out[1] == 0));
    Check(out[DeviceSpecificOffset(ten ? 1 : 0)] == 0);
    Check((out[*page] & kPageSavableBit) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{data, size};
    uint8_t control = 0;
    if (!in.Byte(&control)) {
        return 0;
    }
    DiskModel disk((control & 0x40) != 0 ? DiskKind::Sata : DiskKind::Scsi);
    disk.AcceptHdioSetWcache((control & 0x02) != 0);
    if ((control & 0x04) != 0) {
        disk.AbortAta(kAtaPassThrough16);
    }
    if ((control & 0x08) != 0) {
        disk.AbortAta(kAtaPassThrough12);
    }
    if ((control & 0x10) != 0) {
        disk.Refuse(kModeSelect10);
    }
    if ((control & 0x20) != 0) {
        disk.Refuse(kModeSelect6);
    }

    std::vector<ScriptedAnswer> answers[2];
    uint8_t selector = 0;
    uint8_t low = 0;
    uint8_t high = 0;
    while (in.Byte(&selector) && in.Byte(&low) && in.Byte(&high)) {
        size_t length = static_cast<size_t>(low) | (static_cast<size_t>(high) << 8);
        length = std::min({length, in.left, kMaxRecord});
        std::vector<uint8_t> bytes(in.p, in.p + length);
        in.p += length;
        in.left -= length;
        ScriptedAnswer answer;
        switch (selector & 0x03) {
            case 0:
                answer.data = std::move(bytes);
                break;
            case 1:
                answer.ioctlErrno = EIO;
                break;
            case 2:
                answer.status = 0x02;
                answer.sense = std::move(bytes);
                break;
            default:
                answer.hostStatus = 0x07;
                break;
        }
        answers[(selector & 0x80) != 0 ? 1 : 0].push_back(std::move(answer));
    }
    if (!answers[0].empty()) {
        disk.Script(kModeSense6, answers[0], true);
    }
    if (!answers[1].empty()) {
        disk.Script(kModeSense10, answers[1], true);
    }

    DiskScsiCmd cmd(disk);
    int enabled = -1;
    if (cmd.GetWriteCache(kFd, (control & 0x80) != 0 ? 3 : 0, &enabled) == kScsiOk) {
        Check(enabled == 0 || enabled == 1);
    }
    uint8_t* page = nullptr;
    uint32_t length = 0;
    int result = cmd.GetModePage10(kFd, 0, kCachingSelector, &page, &length);
    TouchAndFree(result, page, length);
    page = nullptr;
    length = 0;
    result = cmd.GetModePage6(kFd, 0, kCachingSelector, &page, &length);
    TouchAndFree(result, page, length);

    disk.ClearCommands();
    const int enable = control & 0x01;
    result = cmd.SetWriteCache(kFd, enable);
    Check(result == kScsiOk || result == kScsiFailed || result == kScsiAlreadySet);
    for (const RecordedCommand& sent : disk.Commands()) {
        if (sent.Opcode() == kModeSelect6 || sent.Opcode() == kModeSelect10) {
            CheckModeSelect(sent);
        }
    }
    (void)cmd.SyncCache(kFd);
    Check(disk.MalformedCount() == 0);
    return 0;
}

/*
 * Finds the ATA STATUS register in sense data of either format. AtaReturnStatus picks the reader
 * by response code, and both readers share one test for the sense that announces ATA registers. A
 * byte is read only after a length check has covered it, and data that falls short gives nullopt.
 */
#include "SenseData.h"

#include <algorithm>

#include "ScsiDefs.h"

namespace {

bool AtaPassThroughInformation(uint8_t key, uint8_t asc, uint8_t ascq)
{
    return (key & kSenseKeyMask) == kSenseKeyRecoveredError && asc == kAscAtaPassThroughInformation &&
           ascq == kAscqAtaPassThroughInformation;
}

// The shortest data accepted is 14 bytes with an ADDITIONAL SENSE LENGTH of 6, as 7 + 1 + 6 = 14
// just takes in ASCQ at byte 13. STATUS at byte 4 then lies inside as well.
std::optional<uint8_t> FixedFormatStatus(const uint8_t* sense, uint32_t length)
{
    // ASC and ASCQ must be among the bytes the disk sent and that the ADDITIONAL
    // SENSE LENGTH covers.
    if (length <= kFixedSenseAscqByte ||
        kFixedSenseAdditionalLengthByte + 1u + sense[kFixedSenseAdditionalLengthByte] <= kFixedSenseAscqByte) {
        return std::nullopt;
    }
    if (!AtaPassThroughInformation(sense[kFixedSenseKeyByte], sense[kFixedSenseAscByte], sense[kFixedSenseAscqByte])) {
        return std::nullopt;
    }
    return sense[kFixedSenseAtaStatusByte];
}

std::optional<uint8_t> DescriptorFormatStatus(const uint8_t* sense, uint32_t length)
{
    if (length < kSenseDescriptorHeaderSize ||
        !AtaPassThroughInformation(sense[kDescriptorSenseKeyByte], sense[kDescriptorSenseAscByte],
                                   sense[kDescriptorSenseAscqByte])) {
        return std::nullopt;
    }
    // The descriptors follow the header, ADDITIONAL SENSE LENGTH bytes of them; the
    // ATA Status Return descriptor need not be the first.
    const uint32_t end = std::min<uint32_t>(
        length, static_cast<uint32_t>(kSenseDescriptorHeaderSize) + sense[kDescriptorSenseAdditionalLengthByte]);
    uint32_t at = kSenseDescriptorHeaderSize;
    // Both header bytes of a descriptor must lie before end. A turn moves on by at least 2, so a
    // descriptor of length 0 cannot stall the loop.
    while (end >= at + 2) {
        const uint32_t size = 2u + sense[at + 1];
        if (sense[at] == kAtaStatusReturnDescriptor) {
            // The descriptor takes at least 2 + 12 = 14 bytes, with STATUS at offset 13: one that
            // starts at byte 8 needs end to be 22 or more.
            if (sense[at + 1] < kAtaStatusReturnLength || end - at < size) {
                return std::nullopt;
            }
            return sense[at + kAtaReturnStatusField];
        }
        at += size;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint8_t> AtaReturnStatus(const uint8_t* sense, uint32_t length)
{
    if (sense == nullptr || length == 0) {
        return std::nullopt;
    }
    switch (sense[0] & kSenseResponseCodeMask) {
        case kSenseFixedCurrent:
        case kSenseFixedDeferred:
            return FixedFormatStatus(sense, length);
        case kSenseDescriptorCurrent:
        case kSenseDescriptorDeferred:
            return DescriptorFormatStatus(sense, length);
        default:
            return std::nullopt;
    }
}

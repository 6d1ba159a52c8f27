/*
 * Builds sense bytes in the fixed or descriptor layout and reads the key and ASC back from either.
 * The ATA builder extends the plain builder's result for the fixed layout, but fills the
 * descriptor layout itself because a status return descriptor follows the header. Both readers
 * choose their offsets by the response code in byte 0, so callers need not name the format.
 */
#include "DiskSense.h"

#include "ScsiDefs.h"

namespace {

constexpr size_t kFixedSenseSize = 18;
// Counts the bytes after byte 7: 18 - 8 = 10.
constexpr uint8_t kFixedAdditionalLength = 0x0A;
constexpr uint8_t kFixedValidBit = 0x80;
constexpr size_t kAtaReturnSenseSize = kSenseDescriptorHeaderSize + 2 + kAtaStatusReturnLength;
constexpr size_t kAtaReturnDeviceField = 12;  // DEVICE within the descriptor

// The mask drops the VALID bit, so F0h compares as 70h and counts as fixed; empty sense does too.
bool Descriptor(const std::vector<uint8_t>& sense)
{
    return !sense.empty() && (sense[0] & 0x7F) >= kSenseDescriptorCurrent;
}

}  // namespace

std::vector<uint8_t> BuildSense(SenseFormat format, uint8_t key, uint8_t asc, uint8_t ascq)
{
    if (format == SenseFormat::Descriptor) {
        std::vector<uint8_t> sense(kSenseDescriptorHeaderSize, 0);
        sense[0] = kSenseDescriptorCurrent;
        sense[1] = key;
        sense[2] = asc;
        sense[3] = ascq;
        return sense;
    }
    std::vector<uint8_t> sense(kFixedSenseSize, 0);
    sense[0] = kSenseFixedCurrent;
    sense[2] = key;
    sense[7] = kFixedAdditionalLength;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

std::vector<uint8_t> BuildAtaSense(SenseFormat format, bool failed, uint8_t error, uint8_t status, uint8_t device)
{
    const uint8_t key = failed ? kSenseKeyAbortedCommand : kSenseKeyRecoveredError;
    const uint8_t ascq = failed ? 0 : kAscqAtaPassThroughInformation;
    if (format == SenseFormat::Fixed) {
        // This layout carries only error and status; device is dropped.
        std::vector<uint8_t> sense = BuildSense(SenseFormat::Fixed, key, 0, ascq);
        sense[0] |= kFixedValidBit;
        sense[3] = error;
        sense[4] = status;
        return sense;
    }
    std::vector<uint8_t> sense(kAtaReturnSenseSize, 0);
    sense[0] = kSenseDescriptorCurrent;
    sense[1] = key;
    sense[3] = ascq;
    // Length of what follows the header: 22 - 8 = 14.
    sense[7] = static_cast<uint8_t>(kAtaReturnSenseSize - kSenseDescriptorHeaderSize);
    uint8_t* descriptor = &sense[kSenseDescriptorHeaderSize];
    descriptor[0] = kAtaStatusReturnDescriptor;
    descriptor[1] = kAtaStatusReturnLength;
    descriptor[3] = error;
    descriptor[kAtaReturnDeviceField] = device;
    descriptor[kAtaReturnStatusField] = status;
    return sense;
}

// A buffer cut off before the key's byte gives 0, the same value as NO SENSE.
uint8_t SenseKeyOf(const std::vector<uint8_t>& sense)
{
    if (Descriptor(sense)) {
        return sense.size() > 1 ? (sense[1] & 0x0F) : 0;
    }
    return sense.size() > 2 ? (sense[2] & 0x0F) : 0;
}

uint8_t AscOf(const std::vector<uint8_t>& sense)
{
    if (Descriptor(sense)) {
        return sense.size() > 2 ? sense[2] : 0;
    }
    return sense.size() > 12 ? sense[12] : 0;
}

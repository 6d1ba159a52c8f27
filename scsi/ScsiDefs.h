// Names of the operation codes, fields and values of the standards that the SCSI
// layer speaks (SPC, SBC, SAT, ATA) and of the Linux requests that carry them, so
// that command builders and the disk model read like the tables they come from.
#ifndef VASKOR_SCSI_SCSIDEFS_H
#define VASKOR_SCSI_SCSIDEFS_H

#include <cstddef>
#include <cstdint>

// Linux requests on a disk node.
constexpr unsigned long kSgIo = 0x2285;           // SG_IO, <scsi/sg.h>
constexpr unsigned long kHdioSetWcache = 0x032b;  // HDIO_SET_WCACHE, <linux/hdreg.h>
constexpr int kSgInterfaceId = 'S';
constexpr unsigned int kSgDefaultTimeoutMs = 60000;
// driver_status: the low four bits are the driver byte, DRIVER_SENSE says sense data came back.
constexpr unsigned int kDriverStatusMask = 0x0F;
constexpr unsigned int kDriverSense = 0x08;

// sg transfer directions (SG_DXFER_*).
constexpr int kDxferNone = -1;
constexpr int kDxferToDev = -2;
constexpr int kDxferFromDev = -3;

// Command descriptor block lengths and the buffers the builders hold them in.
constexpr int kCdb6Length = 6;
constexpr int kCdb10Length = 10;
constexpr int kCdb12Length = 12;
constexpr int kCdb16Length = 16;
constexpr size_t kModeCdbBufferSize = 10;  // MODE SENSE, MODE SELECT
constexpr size_t kLongCdbBufferSize = 16;  // SYNCHRONIZE CACHE, ATA PASS-THROUGH
constexpr int kSenseCapacity = 64;

// SPC and SBC operation codes.
constexpr uint8_t kModeSelect6 = 0x15;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kModeSelect10 = 0x55;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kSynchronizeCache16 = 0x91;
// SAT operation codes.
constexpr uint8_t kAtaPassThrough16 = 0x85;
constexpr uint8_t kAtaPassThrough12 = 0xA1;

// MODE SENSE CDB: byte 1 DBD, byte 2 PC and PAGE CODE, byte 3 SUBPAGE CODE.
constexpr size_t kCdbFlagsByte = 1;
constexpr uint8_t kModeSenseDbd = 0x08;
constexpr uint8_t kModeSenseLlbaa = 0x10;
constexpr size_t kCdbPageByte = 2;
constexpr size_t kCdbSubpageByte = 3;
constexpr unsigned int kPageControlShift = 6;
constexpr uint8_t kPageCodeMask = 0x3F;
constexpr int kPageControlCurrent = 0;
constexpr int kPageControlChangeable = 1;
constexpr int kPageControlDefault = 2;
constexpr int kPageControlSaved = 3;
// MODE SELECT CDB: byte 1 PF and SP.
constexpr uint8_t kModeSelectPf = 0x10;
constexpr uint8_t kModeSelectSp = 0x01;
// ALLOCATION LENGTH (MODE SENSE) and PARAMETER LIST LENGTH (MODE SELECT).
constexpr size_t kCdb6LengthByte = 4;
constexpr size_t kCdb10LengthBytes = 7;  // bytes 7-8, big-endian

// Mode parameter header (SPC).
constexpr uint32_t kModeHeader6Size = 4;
constexpr uint32_t kModeHeader10Size = 8;
constexpr size_t kModeDataLengthByte = 0;     // 1 byte in the 6-byte form, 2 in the 10-byte form
constexpr uint32_t kModeDataLength6Bias = 1;  // the field does not count itself
constexpr uint32_t kModeDataLength10Bias = 2;
constexpr size_t kMediumType6Byte = 1;
constexpr size_t kMediumType10Byte = 2;
constexpr size_t kDeviceSpecific6Byte = 2;
constexpr size_t kDeviceSpecific10Byte = 3;
constexpr size_t kLongLba10Byte = 4;
constexpr size_t kBlockDescLength6Byte = 3;
constexpr size_t kBlockDescLength10Byte = 6;  // bytes 6-7, big-endian
constexpr uint32_t kShortBlockDescriptorSize = 8;
// Device-specific parameter of a direct-access device (SBC); both bits are
// reserved in MODE SELECT.
constexpr uint8_t kDeviceSpecificWp = 0x80;
constexpr uint8_t kDeviceSpecificDpofua = 0x10;
// The two-step read refuses mode data longer than this.
constexpr uint32_t kMaxModeDataSize = 8192;

// Mode page header and the caching mode page (SBC).
constexpr size_t kPageCodeByte = 0;
constexpr size_t kPageLengthByte = 1;
constexpr uint8_t kPageSavableBit = 0x80;    // PS: reserved in MODE SELECT
constexpr uint8_t kSubpageFormatBit = 0x40;  // SPF
constexpr uint32_t kModePageHeaderSize = 2;  // PAGE CODE, PAGE LENGTH
constexpr uint8_t kCachingPage = 0x08;
constexpr uint8_t kCachingPageLength = 0x12;  // PAGE LENGTH since SBC-2
// SCSI-2 drives and some bridges serve the 12-byte page of old (PAGE LENGTH 0Ah);
// any caching page at least that long holds byte 2 with WCE.
constexpr uint8_t kCachingPageMinLength = 0x0A;
constexpr size_t kCachingWceByte = 2;
constexpr uint8_t kWceBit = 0x04;  // caching page byte 2
constexpr uint8_t kRcdBit = 0x01;  // caching page byte 2
constexpr size_t kCachingDraByte = 12;
constexpr uint8_t kDraBit = 0x20;  // caching page byte 12

// ATA PASS-THROUGH (SAT).
constexpr size_t kAtaProtocolByte = 1;  // PROTOCOL in bits 4-1, EXTEND in bit 0
constexpr unsigned int kAtaProtocolShift = 1;
constexpr uint8_t kAtaProtocolNonData = 3;
constexpr uint8_t kAtaExtendBit = 0x01;
constexpr size_t kAtaFlagsByte = 2;  // OFF_LINE, CK_COND, T_TYPE, T_DIR, BYTE_BLOCK, T_LENGTH
constexpr uint8_t kAtaCkCond = 0x20;
constexpr uint8_t kAtaTLengthMask = 0x03;
constexpr size_t kAta16FeaturesHighByte = 3;
constexpr size_t kAta16FeaturesByte = 4;
constexpr size_t kAta16DeviceByte = 13;
constexpr size_t kAta16CommandByte = 14;
constexpr size_t kAta12FeaturesByte = 3;
constexpr size_t kAta12DeviceByte = 8;
constexpr size_t kAta12CommandByte = 9;
constexpr uint8_t kAtaDeviceLba = 0x40;

// ATA commands, SET FEATURES subcommands and status bits.
constexpr uint8_t kAtaSetFeatures = 0xEF;
constexpr uint8_t kSetFeaturesEnableWriteCache = 0x02;
constexpr uint8_t kSetFeaturesDisableWriteCache = 0x82;
constexpr uint8_t kAtaStatusErr = 0x01;
constexpr uint8_t kAtaStatusDrq = 0x08;
constexpr uint8_t kAtaStatusDf = 0x20;
constexpr uint8_t kAtaStatusDsc = 0x10;
constexpr uint8_t kAtaStatusDrdy = 0x40;
constexpr uint8_t kAtaErrorAbrt = 0x04;

// Sense data (SPC): response codes, and where key, ASC and ASCQ lie in each format.
constexpr uint8_t kSenseResponseCodeMask = 0x7F;  // bit 7 is VALID in the fixed format
constexpr uint8_t kSenseFixedCurrent = 0x70;
constexpr uint8_t kSenseFixedDeferred = 0x71;
constexpr uint8_t kSenseDescriptorCurrent = 0x72;
constexpr uint8_t kSenseDescriptorDeferred = 0x73;
constexpr uint8_t kSenseKeyMask = 0x0F;
constexpr size_t kFixedSenseKeyByte = 2;
constexpr size_t kFixedSenseAdditionalLengthByte = 7;
constexpr size_t kFixedSenseAscByte = 12;
constexpr size_t kFixedSenseAscqByte = 13;
constexpr size_t kDescriptorSenseKeyByte = 1;
constexpr size_t kDescriptorSenseAscByte = 2;
constexpr size_t kDescriptorSenseAscqByte = 3;
constexpr size_t kDescriptorSenseAdditionalLengthByte = 7;
constexpr size_t kSenseDescriptorHeaderSize = 8;
constexpr uint8_t kSenseKeyRecoveredError = 0x01;
// ASC 00h, ASCQ 1Dh: ATA PASS-THROUGH INFORMATION AVAILABLE (SAT).
constexpr uint8_t kAscAtaPassThroughInformation = 0x00;
constexpr uint8_t kAscqAtaPassThroughInformation = 0x1D;
// The ATA Status Return descriptor (SAT) and, in the fixed format, the ATA
// registers in the INFORMATION field: ERROR in byte 3, STATUS in byte 4.
constexpr uint8_t kAtaStatusReturnDescriptor = 0x09;
constexpr uint8_t kAtaStatusReturnLength = 0x0C;  // ADDITIONAL DESCRIPTOR LENGTH
constexpr size_t kAtaReturnStatusField = 13;      // STATUS within the descriptor
constexpr size_t kFixedSenseAtaStatusByte = 4;

// SYNCHRONIZE CACHE forms of SendSyncCache.
constexpr int kSyncCacheForm10 = 1;
constexpr int kSyncCacheForm16 = 2;

// longForm argument of the mode functions.
constexpr int kShortForm = 0;
constexpr int kLongForm = 1;

inline void PutBigEndian16(uint8_t* field, uint32_t value)
{
    field[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
    field[1] = static_cast<uint8_t>(value & 0xFF);
}

inline uint32_t GetBigEndian16(const uint8_t* field) { return (static_cast<uint32_t>(field[0]) << 8) | field[1]; }

inline uint8_t PageControlBits(int pageControl)
{
    return static_cast<uint8_t>((static_cast<unsigned int>(pageControl) & 0x03) << kPageControlShift);
}

inline uint8_t AtaProtocolBits(uint8_t protocol) { return static_cast<uint8_t>(protocol << kAtaProtocolShift); }

#endif

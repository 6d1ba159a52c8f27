// Reading the mode parameter data that MODE SENSE returns: header sizes, the
// lengths a device reports, and where the caching page lies. Every offset taken
// from a device is checked here against the bytes actually held.
#ifndef VASKOR_SCSI_MODEDATA_H
#define VASKOR_SCSI_MODEDATA_H

#include <cstdint>
#include <optional>

// 4 for the 6-byte form, 8 for the 10-byte form.
uint32_t ModeHeaderSize(int longForm);

// MODE DATA LENGTH plus the bytes of the field itself: the size of the whole
// mode data as the header reports it. The header must be held (at least 1 byte
// in the 6-byte form, 2 in the 10-byte form), else nullopt.
std::optional<uint32_t> ReportedModeDataSize(const uint8_t* data, uint32_t length, int longForm);

// Offset of the caching page in mode data of `length` bytes: header, BLOCK
// DESCRIPTOR LENGTH bytes of descriptors, then the page, which must lie wholly
// inside the data (at least 24 + L bytes in the 6-byte form, 28 + L in the
// 10-byte form). nullopt when it does not.
std::optional<uint32_t> CachingPageOffset(const uint8_t* data, uint32_t length, int longForm);

// Offset of the device-specific parameter byte of the header.
uint32_t DeviceSpecificOffset(int longForm);

#endif

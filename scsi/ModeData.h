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

// Size of the caching page at `offset` in mode data of `length` bytes: 2 + its
// PAGE LENGTH. The page code must be 08h in the page format (PS aside), the
// PAGE LENGTH at least 0Ah, and the whole page inside the data; else nullopt.
std::optional<uint32_t> CachingPageSize(const uint8_t* data, uint32_t length, uint32_t offset);

// Offset of the caching page in mode data of `length` bytes: header, BLOCK
// DESCRIPTOR LENGTH bytes of descriptors, then the page, as CachingPageSize
// accepts it. nullopt when there is no such page there.
std::optional<uint32_t> CachingPageOffset(const uint8_t* data, uint32_t length, int longForm);

// Offset of the device-specific parameter byte of the header.
uint32_t DeviceSpecificOffset(int longForm);

#endif

#include "ModeData.h"

#include "ScsiDefs.h"

uint32_t ModeHeaderSize(int longForm) { return longForm != 0 ? kModeHeader10Size : kModeHeader6Size; }

uint32_t DeviceSpecificOffset(int longForm) { return longForm != 0 ? kDeviceSpecific10Byte : kDeviceSpecific6Byte; }

std::optional<uint32_t> ReportedModeDataSize(const uint8_t* data, uint32_t length, int longForm)
{
    if (data == nullptr) {
        return std::nullopt;
    }
    if (longForm != 0) {
        if (length < kModeDataLengthByte + 2) {
            return std::nullopt;
        }
        return GetBigEndian16(&data[kModeDataLengthByte]) + kModeDataLength10Bias;
    }
    if (length < kModeDataLengthByte + 1) {
        return std::nullopt;
    }
    return data[kModeDataLengthByte] + kModeDataLength6Bias;
}

std::optional<uint32_t> CachingPageSize(const uint8_t* data, uint32_t length, uint32_t offset)
{
    if (data == nullptr || offset > length || length - offset < kModePageHeaderSize) {
        return std::nullopt;
    }
    const uint8_t* page = data + offset;
    // PS says only whether the page can be saved; SPF would make it a subpage.
    if ((page[kPageCodeByte] & static_cast<uint8_t>(~kPageSavableBit)) != kCachingPage ||
        page[kPageLengthByte] < kCachingPageMinLength) {
        return std::nullopt;
    }
    const uint32_t size = kModePageHeaderSize + page[kPageLengthByte];
    if (length - offset < size) {
        return std::nullopt;
    }
    return size;
}

std::optional<uint32_t> CachingPageOffset(const uint8_t* data, uint32_t length, int longForm)
{
    const uint32_t header = ModeHeaderSize(longForm);
    if (data == nullptr || length < header) {
        return std::nullopt;
    }
    const uint32_t descriptors =
        longForm != 0 ? GetBigEndian16(&data[kBlockDescLength10Byte]) : data[kBlockDescLength6Byte];
    // header + descriptors is at most 8 + 65535: no wrap in 32 bits.
    const uint32_t page = header + descriptors;
    if (!CachingPageSize(data, length, page)) {
        return std::nullopt;
    }
    return page;
}

// MODE SENSE and MODE SELECT of the disk model: the caching page with its current,
// changeable, default and saved values, the header and the block descriptor, and
// the checks a disk (QEMU's scsi-disk, a strict SAS disk) or libata's SAT layer
// makes on the parameter list it is sent.
#include <algorithm>
#include <cstring>

#include "DiskModel.h"
#include "DiskSense.h"
#include "ScsiDefs.h"

namespace {

constexpr uint8_t kAllPages = 0x3F;
constexpr uint8_t kAllSubpages = 0xFF;
constexpr uint32_t kBlockLength = 512;
// The additional sense code of a parameter list that is taken: none.
constexpr uint8_t kAccepted = 0;

// A short block descriptor: its block length (bytes 5 to 7) is 0 (keep the one in
// use) or the disk's own.
uint8_t BlockDescriptorError(const uint8_t* d, uint32_t length)
{
    if (length != kShortBlockDescriptorSize) {
        return kAscInvalidFieldInParameterList;
    }
    const uint32_t blockLength = (static_cast<uint32_t>(d[5]) << 16) | (static_cast<uint32_t>(d[6]) << 8) | d[7];
    if (blockLength != 0 && blockLength != kBlockLength) {
        return kAscInvalidFieldInParameterList;
    }
    return kAccepted;
}

}  // namespace

DiskModel::CachingPage DiskModel::PageFor(int pageControl) const
{
    CachingPage page = template_;
    page[kPageCodeByte] = kCachingPage | (reportPsDpofua_ ? kPageSavableBit : 0);
    page[kPageLengthByte] = pageLength_;
    page[kCachingWceByte] &= static_cast<uint8_t>(~kWceBit);
    switch (pageControl) {
        case kPageControlChangeable:
            // Only WCE can be changed.
            for (size_t i = 2; i < page.size(); ++i) {
                page[i] = 0;
            }
            page[kCachingWceByte] = kWceBit;
            break;
        case kPageControlSaved:
            page[kCachingWceByte] |= savedWce_ ? kWceBit : 0;
            break;
        default:
            // Current; QEMU and libata serve the current values as default values too.
            page[kCachingWceByte] |= wce_ ? kWceBit : 0;
            break;
    }
    return page;
}

DiskModel::Reply DiskModel::ModeSense(const std::vector<uint8_t>& cdb)
{
    const bool ten = cdb[0] == kModeSense10;
    const bool dbd = (cdb[kCdbFlagsByte] & kModeSenseDbd) != 0;
    const int pageControl = cdb[kCdbPageByte] >> kPageControlShift;
    const uint8_t pageCode = cdb[kCdbPageByte] & kPageCodeMask;
    const uint8_t subpage = cdb[kCdbSubpageByte];
    if ((pageCode != kCachingPage && pageCode != kAllPages) || (subpage != 0 && subpage != kAllSubpages)) {
        return IllegalRequest(senseFormat_, kAscInvalidFieldInCdb, 0);
    }
    if (pageControl == kPageControlSaved && !savedPages_) {
        return IllegalRequest(senseFormat_, kAscSavingParametersNotSupported, 0);
    }
    const uint32_t headerSize = ten ? kModeHeader10Size : kModeHeader6Size;
    const bool descriptors = !dbd && blockDescriptors_;
    std::vector<uint8_t> data(headerSize, 0);
    if (descriptors) {
        data.insert(data.end(), blockDescriptor_.begin(), blockDescriptor_.end());
    }
    const CachingPage page = PageFor(pageControl);
    data.insert(data.end(), page.begin(), page.begin() + std::min<uint32_t>(PageSize(), kPageSize));
    data.insert(data.end(), padding_.begin(), padding_.end());

    const uint8_t deviceSpecific = reportPsDpofua_ ? kDeviceSpecificDpofua : 0;
    const uint32_t descriptorLength = descriptors ? kShortBlockDescriptorSize : 0;
    const uint32_t size = static_cast<uint32_t>(data.size());
    if (ten) {
        PutBigEndian16(&data[kModeDataLengthByte], size - kModeDataLength10Bias);
        data[kDeviceSpecific10Byte] = deviceSpecific;
        PutBigEndian16(&data[kBlockDescLength10Byte], descriptorLength);
        if (mdlOverride_[1] >= 0) {
            PutBigEndian16(&data[kModeDataLengthByte], static_cast<uint32_t>(mdlOverride_[1]));
        }
        if (bdlOverride_[1] >= 0) {
            PutBigEndian16(&data[kBlockDescLength10Byte], static_cast<uint32_t>(bdlOverride_[1]));
        }
    } else {
        data[kModeDataLengthByte] = static_cast<uint8_t>(size - kModeDataLength6Bias);
        data[kDeviceSpecific6Byte] = deviceSpecific;
        data[kBlockDescLength6Byte] = static_cast<uint8_t>(descriptorLength);
        if (mdlOverride_[0] >= 0) {
            data[kModeDataLengthByte] = static_cast<uint8_t>(mdlOverride_[0]);
        }
        if (bdlOverride_[0] >= 0) {
            data[kBlockDescLength6Byte] = static_cast<uint8_t>(bdlOverride_[0]);
        }
    }
    Reply reply;
    reply.data = std::move(data);
    // A disk returns at most the allocation length; MODE SENSE(6) with 0 returns nothing.
    reply.allocation = ten ? GetBigEndian16(&cdb[kCdb10LengthBytes]) : cdb[kCdb6LengthByte];
    return reply;
}

bool DiskModel::CachingPageAcceptable(const uint8_t* page) const
{
    const CachingPage current = PageFor(kPageControlCurrent);
    const size_t size = std::min<size_t>(PageSize(), kPageSize);
    if (kind_ == DiskKind::Sata) {
        // libata compares every byte after byte 2 with its translation of the drive's state.
        return std::memcmp(page + kCachingWceByte + 1, current.data() + kCachingWceByte + 1,
                           size - kCachingWceByte - 1) == 0;
    }
    // QEMU: bits that are not changeable must equal what MODE SENSE reports.
    const CachingPage changeable = PageFor(kPageControlChangeable);
    for (size_t i = 2; i < size; ++i) {
        if (((current[i] ^ page[i]) & static_cast<uint8_t>(~changeable[i])) != 0) {
            return false;
        }
    }
    return true;
}

// MODE DATA LENGTH, and WP and DPOFUA of the device-specific parameter, are
// reserved in MODE SELECT; the medium type of a direct-access disk is 0.
bool DiskModel::ReservedHeaderFieldSet(const uint8_t* p, bool ten) const
{
    if (!rejectReserved_) {
        return false;
    }
    const bool lengthSet = ten ? (p[0] | p[1]) != 0 : p[0] != 0;
    const uint8_t medium = p[ten ? kMediumType10Byte : kMediumType6Byte];
    const uint8_t deviceSpecific = p[ten ? kDeviceSpecific10Byte : kDeviceSpecific6Byte];
    return lengthSet || medium != 0 || deviceSpecific != 0 || (ten && p[5] != 0);
}

// The pages that follow header and block descriptor: the caching page alone, whole
// and acceptable; *newWce takes its WCE bit.
uint8_t DiskModel::ModePagesError(const uint8_t* page, uint32_t remaining, std::optional<bool>* newWce) const
{
    const bool sata = kind_ == DiskKind::Sata;
    while (remaining > 0) {
        if (remaining < 2) {
            return kAscParameterListLengthError;
        }
        const uint8_t code = page[kPageCodeByte] & kPageCodeMask;
        const uint32_t pageSize = 2u + page[kPageLengthByte];
        if ((page[kPageCodeByte] & kSubpageFormatBit) != 0 ||
            (rejectReserved_ && (page[kPageCodeByte] & kPageSavableBit) != 0)) {
            return kAscInvalidFieldInParameterList;
        }
        if (pageSize > remaining) {
            return kAscParameterListLengthError;
        }
        if (code != kCachingPage || pageSize != PageSize() || !CachingPageAcceptable(page)) {
            return kAscInvalidFieldInParameterList;
        }
        *newWce = (page[kCachingWceByte] & kWceBit) != 0;
        page += pageSize;
        remaining -= pageSize;
        if (sata && remaining > 0) {
            return kAscInvalidFieldInParameterList;  // libata takes one page at a time
        }
    }
    return kAccepted;
}

// The parameter list of a MODE SELECT, checked in the order a disk checks it.
uint8_t DiskModel::ParameterListError(const uint8_t* p, uint32_t listLength, bool ten,
                                      std::optional<bool>* newWce) const
{
    const uint32_t headerSize = ten ? kModeHeader10Size : kModeHeader6Size;
    if (listLength < headerSize) {
        return kAscParameterListLengthError;
    }
    if (ReservedHeaderFieldSet(p, ten)) {
        return kAscInvalidFieldInParameterList;
    }
    const uint32_t descriptorLength = ten ? GetBigEndian16(&p[kBlockDescLength10Byte]) : p[kBlockDescLength6Byte];
    if (listLength - headerSize < descriptorLength) {
        return kAscParameterListLengthError;
    }
    if (kind_ != DiskKind::Sata && descriptorLength != 0) {
        const uint8_t asc = BlockDescriptorError(p + headerSize, descriptorLength);
        if (asc != kAccepted) {
            return asc;
        }
    }
    return ModePagesError(p + headerSize + descriptorLength, listLength - headerSize - descriptorLength, newWce);
}

DiskModel::Reply DiskModel::ModeSelect(const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& dataOut)
{
    const bool ten = cdb[0] == kModeSelect10;
    const bool sata = kind_ == DiskKind::Sata;
    const uint8_t flags = cdb[kCdbFlagsByte];
    const bool sp = (flags & kModeSelectSp) != 0;
    if ((flags & kModeSelectPf) == 0 || (sp && (!savedPages_ || sata)) ||
        (rejectReserved_ && (flags & ~(kModeSelectPf | kModeSelectSp)) != 0)) {
        return IllegalRequest(senseFormat_, kAscInvalidFieldInCdb, 0);
    }
    const uint32_t listLength = ten ? GetBigEndian16(&cdb[kCdb10LengthBytes]) : cdb[kCdb6LengthByte];
    if (listLength > dataOut.size()) {
        return IllegalRequest(senseFormat_, kAscParameterListLengthError, 0);
    }
    if (listLength == 0) {
        return Reply{};  // SPC: no data is transferred, not an error
    }
    std::optional<bool> newWce;
    const uint8_t asc = ParameterListError(dataOut.data(), listLength, ten, &newWce);
    if (asc != kAccepted) {
        return IllegalRequest(senseFormat_, asc, 0);
    }
    // Checked whole before anything changes, as disks do.
    if (newWce) {
        wce_ = *newWce;
        if (sp) {
            savedWce_ = *newWce;
        }
    }
    return Reply{};
}

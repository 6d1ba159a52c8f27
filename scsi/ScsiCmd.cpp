#include "ScsiCmd.h"

#include <linux/hdreg.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "LogWriter.h"
#include "ModeData.h"
#include "ScsiDefs.h"
#include "SenseData.h"
#include "StopRequest.h"
#include "securec.h"

// These project constants stand in for the kernel's own numbers, so a mismatch has to stop the
// build instead of sending a different request to a disk.
static_assert(kSgIo == SG_IO, "SG_IO request number");
static_assert(kHdioSetWcache == HDIO_SET_WCACHE, "HDIO_SET_WCACHE request number");
static_assert(kDxferNone == SG_DXFER_NONE && kDxferToDev == SG_DXFER_TO_DEV && kDxferFromDev == SG_DXFER_FROM_DEV,
              "sg transfer directions");

namespace {

// Mode data comes from malloc and leaves GetModePage as a raw pointer, so whoever takes it over
// must release it with free, not delete.
struct FreeDeleter {
    void operator()(uint8_t* data) const { std::free(data); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The CDB, sense buffer and request of one command, zero-filled on the builder's stack.
template <size_t CdbSize>
struct CommandFrame {
    uint8_t cdb[CdbSize];
    uint8_t sense[kSenseCapacity];
    SgRequest request;

    // The request points into this same object, so a frame must not be copied and must outlive the
    // call that sends it. Data pointer, data length and time-out stay zero unless the builder sets
    // them, which is right for commands without a data phase.
    CommandFrame(int commandLength, int direction)
    {
        (void)memset_s(cdb, sizeof(cdb), 0, sizeof(cdb));
        (void)memset_s(sense, sizeof(sense), 0, sizeof(sense));
        (void)memset_s(&request, sizeof(request), 0, sizeof(request));
        request.command = cdb;
        request.commandLength = commandLength;
        request.direction = direction;
        request.sense = sense;
        request.senseCapacity = kSenseCapacity;
    }
};

// Null when malloc fails. The zeros matter when a device returns fewer bytes than asked for: the
// rest then reads as zero, not as leftover heap contents.
MallocBuffer AllocateZeroed(uint32_t size)
{
    MallocBuffer buffer(static_cast<uint8_t*>(std::malloc(size)));
    if (buffer) {
        (void)memset_s(buffer.get(), size, 0, size);
    }
    return buffer;
}

bool WceOf(const uint8_t* page) { return (page[kCachingWceByte] & kWceBit) != 0; }

// ApplyWce is given a page pointer and the data around it; the page must be a
// caching page lying wholly inside the data, after the header. The length of the
// data up to the page's end, or nullopt.
std::optional<uint32_t> PageEnd(const uint8_t* page, const ModeBuffer& whole, int longForm)
{
    if (page == nullptr || whole.data == nullptr) {
        return std::nullopt;
    }
    const uintptr_t begin = reinterpret_cast<uintptr_t>(whole.data);
    const uintptr_t at = reinterpret_cast<uintptr_t>(page);
    if (at < begin + ModeHeaderSize(longForm) || at - begin > whole.length) {
        return std::nullopt;
    }
    const auto offset = static_cast<uint32_t>(at - begin);
    const auto size = CachingPageSize(whole.data, whole.length, offset);
    if (!size) {
        return std::nullopt;
    }
    return offset + *size;
}

// A stop asked for while a disk hangs ends the work on it after the command in
// flight: nothing more is sent, so the stop waits for one command's time-out at most.
bool RefusedForStop()
{
    if (!StopRequested()) {
        return false;
    }
    // Kept for the life of the process, so the warning is logged once however many commands are
    // refused afterwards.
    static bool logged = false;
    if (!logged) {
        logged = true;
        WriteLog(kLogWarning, "no more commands sent to disks: the daemon is stopping\n");
    }
    return true;
}

}  // namespace

int ScsiCmd::SendSgIo(int fd, const SgRequest& request, bool ataCheck)
{
    if (CommandsWithheld() || RefusedForStop()) {
        return kScsiFailed;
    }
    sg_io_hdr_t header;
    (void)memset_s(&header, sizeof(header), 0, sizeof(header));
    header.interface_id = kSgInterfaceId;
    header.dxfer_direction = request.direction;
    header.cmd_len = static_cast<unsigned char>(request.commandLength);
    header.mx_sb_len = static_cast<unsigned char>(request.senseCapacity);
    header.dxfer_len = request.dataLength;
    header.dxferp = request.data;
    header.cmdp = request.command;
    header.sbp = request.sense;
    header.timeout = request.timeout == 0 ? kSgDefaultTimeoutMs : static_cast<unsigned int>(request.timeout);

    const int result = IoctlPtr(fd, kSgIo, &header);
    if (result < 0) {
        WriteLog(kLogError, "send sg IO failed %d.\n", result);
        return kScsiFailed;
    }
    const unsigned int driverStatus = header.driver_status & kDriverStatusMask;
    if (header.masked_status == 0 && header.host_status == 0 && driverStatus == 0) {
        return kScsiOk;
    }
    // With CK_COND a SAT layer completes every ATA command with CHECK CONDITION and
    // the ATA registers as sense data (ATA PASS-THROUGH INFORMATION AVAILABLE); the
    // ATA status then tells success. Any other sense, such as a SCSI disk's ILLEGAL
    // REQUEST for an opcode it does not know, is a failure.
    if (ataCheck && driverStatus == kDriverSense && request.sense != nullptr && request.senseCapacity > 0) {
        const uint32_t senseLength = std::min<uint32_t>(static_cast<uint32_t>(request.senseCapacity), header.sb_len_wr);
        const auto ataStatus = AtaReturnStatus(request.sense, senseLength);
        // DRQ still set after a non-data command means it did not end either.
        if (ataStatus && (*ataStatus & (kAtaStatusErr | kAtaStatusDf | kAtaStatusDrq)) == 0) {
            return kScsiOk;
        }
    }
    WriteLog(kLogWarning, "SG IO excute failed %d %d %d.\n", header.masked_status, header.host_status,
             static_cast<int>(driverStatus));
    return kScsiFailed;
}

// Asks for one page, or just the start of it: the allocation length in the CDB and the transfer
// length both come from buffer.length, so a buffer of header size fetches the header alone.
int ScsiCmd::ModeSense(int fd, int pageControl, ModePageSelector selector, const ModeBuffer& buffer, int longForm)
{
    CommandFrame<kModeCdbBufferSize> frame(longForm != 0 ? kCdb10Length : kCdb6Length, kDxferFromDev);
    uint8_t* cdb = frame.cdb;
    // DBD stays clear: the block descriptors come back in front of the page.
    cdb[kCdbPageByte] = PageControlBits(pageControl) | selector.page;
    cdb[kCdbSubpageByte] = selector.subpage;
    if (longForm != 0) {
        cdb[0] = kModeSense10;
        PutBigEndian16(&cdb[kCdb10LengthBytes], buffer.length);
    } else {
        cdb[0] = kModeSense6;
        cdb[kCdb6LengthByte] = static_cast<uint8_t>(buffer.length & 0xFF);
    }
    frame.request.data = buffer.data;
    frame.request.dataLength = buffer.length;
    return SendSgIo(fd, frame.request, false);
}

// Sends the caller's mode data back to the disk and changes it on the way, since the length field
// is cleared in place. ApplyWce passes no flags, so the SP bit stays clear and the disk is not
// asked to save the page.
int ScsiCmd::ModeSelect(int fd, int flags, const ModeBuffer& buffer, int longForm)
{
    // MODE DATA LENGTH is reserved in MODE SELECT.
    const uint32_t lengthField = longForm != 0 ? 2 : 1;
    // The field is two bytes long in the 10-byte form and one in the 6-byte form; the other
    // conditions keep the loop off a null or shorter buffer.
    for (uint32_t i = 0; buffer.data != nullptr && i < lengthField && i < buffer.length; ++i) {
        buffer.data[kModeDataLengthByte + i] = 0;
    }
    CommandFrame<kModeCdbBufferSize> frame(longForm != 0 ? kCdb10Length : kCdb6Length, kDxferToDev);
    uint8_t* cdb = frame.cdb;
    cdb[kCdbFlagsByte] = static_cast<uint8_t>(kModeSelectPf | flags);
    if (longForm != 0) {
        cdb[0] = kModeSelect10;
        PutBigEndian16(&cdb[kCdb10LengthBytes], buffer.length);
    } else {
        cdb[0] = kModeSelect6;
        cdb[kCdb6LengthByte] = static_cast<uint8_t>(buffer.length & 0xFF);
    }
    frame.request.data = buffer.data;
    frame.request.dataLength = buffer.length;
    return SendSgIo(fd, frame.request, false);
}

int ScsiCmd::SendSyncCache(int fd, int form)
{
    // LBA 0 and NUMBER OF LOGICAL BLOCKS 0 cover the whole medium; IMMED clear
    // makes the command complete only once the cache is on the medium.
    const bool ten = form == kSyncCacheForm10;
    // Only the opcode is filled in; the zeros the block range and IMMED need come from the frame.
    CommandFrame<kLongCdbBufferSize> frame(ten ? kCdb10Length : kCdb16Length, kDxferNone);
    frame.cdb[0] = ten ? kSynchronizeCache10 : kSynchronizeCache16;
    return SendSgIo(fd, frame.request, false);
}

// Wraps SET FEATURES in an ATA PASS-THROUGH command. The 16-byte and 12-byte forms carry the same
// registers at different offsets, so the caller can try one after the other.
int ScsiCmd::AtaSetFeatures(int fd, uint8_t subcommand, bool use16)
{
    CommandFrame<kLongCdbBufferSize> frame(use16 ? kCdb16Length : kCdb12Length, kDxferNone);
    uint8_t* cdb = frame.cdb;
    // Non-data protocol; CK_COND asks for the ATA registers back as sense data.
    cdb[kAtaProtocolByte] = AtaProtocolBits(kAtaProtocolNonData);
    cdb[kAtaFlagsByte] = kAtaCkCond;
    if (use16) {
        cdb[0] = kAtaPassThrough16;
        cdb[kAta16FeaturesByte] = subcommand;
        cdb[kAta16DeviceByte] = kAtaDeviceLba;
        cdb[kAta16CommandByte] = kAtaSetFeatures;
    } else {
        cdb[0] = kAtaPassThrough12;
        cdb[kAta12FeaturesByte] = subcommand;
        cdb[kAta12DeviceByte] = kAtaDeviceLba;
        cdb[kAta12CommandByte] = kAtaSetFeatures;
    }
    // The ATA check must be on, because CK_COND makes even a successful command come back as CHECK
    // CONDITION.
    return SendSgIo(fd, frame.request, true);
}

// Reads the page in two steps: the header alone to learn the full size, then everything into a
// buffer of that size. On success the caller owns *data and must free it; on failure neither *data
// nor *length is written.
int ScsiCmd::GetModePage(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length,
                         int longForm)
{
    const uint32_t headerSize = ModeHeaderSize(longForm);
    MallocBuffer header = AllocateZeroed(headerSize);
    if (!header) {
        WriteLog(kLogError, "malloc memory failed!\n");
        return kScsiFailed;
    }
    if (ModeSense(fd, pageControl, selector, ModeBuffer{headerSize, header.get()}, longForm) != kScsiOk) {
        WriteLog(kLogError, "get mode parameter header failed!\n");
        return kScsiFailed;
    }
    const uint32_t fullLength = ReportedModeDataSize(header.get(), headerSize, longForm).value_or(0);
    header.reset();
    // The size is the device's word: the 10-byte form can claim up to 65535 + 2 = 65537 bytes. The
    // cap limits what is allocated for it.
    if (fullLength > kMaxModeDataSize) {
        WriteLog(kLogError, "bufferLen exceeds: %d!\n", static_cast<int>(fullLength));
        return kScsiFailed;
    }
    MallocBuffer full = AllocateZeroed(fullLength);
    if (!full) {
        WriteLog(kLogError, "malloc memory failed!\n");
        return kScsiFailed;
    }
    if (ModeSense(fd, pageControl, selector, ModeBuffer{fullLength, full.get()}, longForm) != kScsiOk) {
        WriteLog(kLogError, "get mode parameter list failed!\n");
        return kScsiFailed;
    }
    const uint32_t reported = ReportedModeDataSize(full.get(), fullLength, longForm).value_or(0);
    // The second answer is judged anew. A size no larger than the header means there is no page
    // behind it, and one above fullLength means the data grew between the two commands and is held
    // only in part.
    if (reported <= headerSize || reported > fullLength) {
        WriteLog(kLogWarning, "bufferLen invalied!\n");
        return kScsiFailed;
    }
    *length = longForm != 0 ? reported : fullLength;
    *data = full.release();
    return kScsiOk;
}

int ScsiCmd::GetModePage6(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length)
{
    return GetModePage(fd, pageControl, selector, data, length, kShortForm);
}

int ScsiCmd::GetModePage10(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length)
{
    return GetModePage(fd, pageControl, selector, data, length, kLongForm);
}

// Sets *enabled to 1 or 0 from the WCE bit, and leaves it untouched on failure. The 6-byte form is
// tried both when the 10-byte command fails and when its data holds no complete caching page.
int ScsiCmd::GetWriteCache(int fd, int pageControl, int* enabled)
{
    uint8_t* raw = nullptr;
    uint32_t length = 0;
    if (GetModePage10(fd, pageControl, kCachingSelector, &raw, &length) == kScsiOk) {
        // Takes ownership at once, so the buffer is freed on the return as well as on the way to
        // the fallback.
        MallocBuffer data(raw);
        if (const auto page = CachingPageOffset(data.get(), length, kLongForm)) {
            *enabled = WceOf(data.get() + *page) ? 1 : 0;
            return kScsiOk;
        }
    }
    // The buffer raw pointed to, if there was one, is already freed here.
    raw = nullptr;
    length = 0;
    if (GetModePage6(fd, pageControl, kCachingSelector, &raw, &length) != kScsiOk) {
        return kScsiFailed;
    }
    MallocBuffer data(raw);
    const auto page = CachingPageOffset(data.get(), length, kShortForm);
    if (!page) {
        return kScsiFailed;
    }
    *enabled = WceOf(data.get() + *page) ? 1 : 0;
    return kScsiOk;
}

int ScsiCmd::ApplyWce(int fd, int enable, uint8_t* page, const ModeBuffer& whole, int longForm)
{
    const auto end = PageEnd(page, whole, longForm);
    if (!end) {
        return kScsiFailed;
    }
    const bool wanted = enable != 0;
    if (WceOf(page) == wanted) {
        return kScsiAlreadySet;
    }
    if (wanted) {
        page[kCachingWceByte] |= kWceBit;
    } else {
        page[kCachingWceByte] &= static_cast<uint8_t>(~kWceBit);
    }
    // PS and the device-specific parameter (WP, DPOFUA) are reported by MODE SENSE
    // but reserved in MODE SELECT; a disk that checks reserved fields rejects the
    // whole parameter list when they come back set, as SAS disks report them.
    page[kPageCodeByte] &= static_cast<uint8_t>(~kPageSavableBit);
    whole.data[DeviceSpecificOffset(longForm)] = 0;
    // Header, block descriptors and the caching page, and nothing after it: a disk
    // takes whatever follows the page as a further page and may refuse the whole list.
    return ModeSelect(fd, 0, ModeBuffer{*end, whole.data}, longForm) == kScsiOk ? kScsiOk : kScsiFailed;
}

// Reads the state, changes it by the first route that reports success, then reads it again.
// kScsiAlreadySet is returned only when the first read already showed the wanted state.
int ScsiCmd::SetWriteCacheAta(int fd, int enable)
{
    int enabled = 0;
    if (GetWriteCache(fd, kPageControlCurrent, &enabled) != kScsiOk) {
        return kScsiFailed;
    }
    const bool wanted = enable != 0;
    if ((enabled != 0) == wanted) {
        return kScsiAlreadySet;
    }
    const uint8_t subcommand = wanted ? kSetFeaturesEnableWriteCache : kSetFeaturesDisableWriteCache;
    // This ioctl does not pass through SendSgIo, so the stop has to be checked here.
    const bool hdio = !RefusedForStop() && Ioctl(fd, kHdioSetWcache, enable) == 0;
    // Short-circuiting gives the order: the 16-byte pass-through runs only if the ioctl failed,
    // the 12-byte one only if both did.
    if (!hdio && AtaSetFeatures(fd, subcommand, true) != kScsiOk && AtaSetFeatures(fd, subcommand, false) != kScsiOk) {
        return kScsiFailed;
    }
    // A reported success is not taken as proof; the mode page must show the new state.
    if (GetWriteCache(fd, kPageControlCurrent, &enabled) != kScsiOk) {
        return kScsiFailed;
    }
    return (enabled != 0) == wanted ? kScsiOk : kScsiFailed;
}

// Falls back from the ATA routes to MODE SELECT in the long form, then in the short form. An
// ApplyWce result of kScsiAlreadySet becomes kScsiOk, so a caller sees kScsiAlreadySet only if the
// state was right before anything was sent to change it.
int ScsiCmd::SetWriteCache(int fd, int enable)
{
    const int ataResult = SetWriteCacheAta(fd, enable);
    if (ataResult == kScsiAlreadySet || ataResult == kScsiOk) {
        return ataResult;
    }
    uint8_t* raw = nullptr;
    uint32_t length = 0;
    if (GetModePage10(fd, kPageControlCurrent, kCachingSelector, &raw, &length) == kScsiOk) {
        MallocBuffer data(raw);
        if (const auto page = CachingPageOffset(data.get(), length, kLongForm)) {
            const int applied = ApplyWce(fd, enable, data.get() + *page, ModeBuffer{length, data.get()}, kLongForm);
            if (applied == kScsiAlreadySet || applied == kScsiOk) {
                return kScsiOk;
            }
        }
    }
    raw = nullptr;
    length = 0;
    // The short form needs its own read: its header has another size and layout, so data from the
    // long form cannot be reused.
    if (GetModePage6(fd, kPageControlCurrent, kCachingSelector, &raw, &length) != kScsiOk) {
        return kScsiFailed;
    }
    MallocBuffer data(raw);
    const auto page = CachingPageOffset(data.get(), length, kShortForm);
    if (!page) {
        return kScsiFailed;
    }
    const int applied = ApplyWce(fd, enable, data.get() + *page, ModeBuffer{length, data.get()}, kShortForm);
    return applied == kScsiFailed ? kScsiFailed : kScsiOk;
}

// Any failure of the 10-byte command leads to the 16-byte one, whose result is then final.
int ScsiCmd::SyncCache(int fd)
{
    if (SendSyncCache(fd, kSyncCacheForm10) != kScsiOk) {
        return SendSyncCache(fd, kSyncCacheForm16);
    }
    return kScsiOk;
}

// How a disk command's time-out is seen. The kernel gives a command up at the
// time-out it carries and aborts it; a disk that let one command run out is not
// sent the next (another form of the same command would wait as long again).
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>

#include "BcacheDev.h"
#include "Clock.h"
#include "ScsiDefs.h"

namespace {

// How the kernel tells that it gave a command up at its time-out: the host byte
// DID_TIME_OUT, or the driver byte DRIVER_TIMEOUT of older kernels.
constexpr unsigned short kHostStatusTimeOut = 0x03;
constexpr unsigned short kDriverStatusTimeOut = 0x06;

}  // namespace

int BcacheDev::IoctlPtr(int fd, unsigned long request, void* record)
{
    if (request != kSgIo || record == nullptr) {
        return SystemApi::IoctlPtr(fd, request, record);
    }
    if (timedOut_) {
        errno = ETIME;
        return -1;
    }
    auto* header = static_cast<sg_io_hdr_t*>(record);
    if (timeoutLimitMs_ != 0) {
        header->timeout = std::min(header->timeout, timeoutLimitMs_);
    }
    const long start = MonotonicMs();
    const int result = SendToDisk(fd, request, record);
    const bool toldSo = result >= 0 && (header->host_status == kHostStatusTimeOut ||
                                        (header->driver_status & kDriverStatusMask) == kDriverStatusTimeOut);
    if (toldSo || MonotonicMs() - start >= static_cast<long>(header->timeout)) {
        timedOut_ = true;
    }
    return result;
}

int BcacheDev::SendToDisk(int fd, unsigned long request, void* record)
{
    return SystemApi::IoctlPtr(fd, request, record);
}

int BcacheDev::GetModePage6(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length)
{
    // The time-out was reported by the command that met it.
    return timedOut_ ? kScsiFailed : ScsiCmd::GetModePage6(fd, pageControl, selector, data, length);
}

int BcacheDev::GetModePage10(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length)
{
    return timedOut_ ? kScsiFailed : ScsiCmd::GetModePage10(fd, pageControl, selector, data, length);
}

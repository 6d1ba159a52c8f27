// SCSI and ATA pass-through to a disk through SG_IO on an open block device node:
// read and change the write-cache-enable bit of the caching mode page, and flush
// the disk's cache. The caller owns the descriptor; nothing here opens or closes one.
#ifndef VASKOR_SCSI_SCSICMD_H
#define VASKOR_SCSI_SCSICMD_H

#include <cstdint>

#include "SystemApi.h"

constexpr int kScsiOk = 0;
constexpr int kScsiFailed = 1;
constexpr int kScsiAlreadySet = -1;  // SetWriteCache: the cache was already in the wanted state

// One command as the builders describe it; SendSgIo turns it into an sg_io_hdr.
struct SgRequest {
    uint8_t* command;
    int commandLength;
    int direction;  // SG_DXFER_NONE (-1), SG_DXFER_TO_DEV (-2), SG_DXFER_FROM_DEV (-3)
    uint8_t* data;
    uint32_t dataLength;
    uint8_t* sense;
    int senseCapacity;
    int timeout;  // milliseconds; 0 stands for the default
};

struct ModeBuffer {
    uint32_t length;
    uint8_t* data;
};

// Page code and subpage code of a mode page.
struct ModePageSelector {
    uint8_t page;
    uint8_t subpage;
};

// The only page the system asks for: caching (08h), no subpage.
constexpr ModePageSelector kCachingSelector{0x08, 0x00};

class ScsiCmd : public SystemApi {
public:
    ~ScsiCmd() override = default;

    virtual int SetWriteCache(int fd, int enable);
    virtual int SyncCache(int fd);
    virtual int GetModePage6(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length);
    virtual int GetModePage10(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length);
    virtual int GetWriteCache(int fd, int pageControl, int* enabled);

    int SendSgIo(int fd, const SgRequest& request, bool ataCheck);
    int ModeSense(int fd, int pageControl, ModePageSelector selector, const ModeBuffer& buffer, int longForm);
    int ModeSelect(int fd, int flags, const ModeBuffer& buffer, int longForm);
    int SendSyncCache(int fd, int form);
    int AtaSetFeatures(int fd, uint8_t subcommand, bool use16);
    int SetWriteCacheAta(int fd, int enable);
    int ApplyWce(int fd, int enable, uint8_t* page, const ModeBuffer& whole, int longForm);

protected:
    // True once the disk is to be sent nothing more on this object (a command to it
    // timed out): every command is then refused without a word.
    virtual bool CommandsWithheld() const { return false; }

private:
    // The two-step read shared by GetModePage6 and GetModePage10.
    int GetModePage(int fd, int pageControl, ModePageSelector selector, uint8_t** data, uint32_t* length, int longForm);
};

#endif

// SG_IO and HDIO_SET_WCACHE as the kernel sees them on arm64 and x86_64: request
// numbers, and the sg_io_hdr record at the kernel's byte offsets, written out as
// numbers here rather than taken from the headers the code is built with.
#include <linux/hdreg.h>
#include <scsi/sg.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ScsiCmd.h"
#include "ScsiDefs.h"

namespace {

constexpr int kFd = 5;
// The last field, info, ends at 84; the pointers need 8-byte alignment, which rounds the size up
// to 88.
constexpr size_t kHeaderSize = 88;  // sg_io_hdr on both 64-bit architectures

// Copies the value out, since a byte vector need not be aligned for T at that offset. There is no
// bounds check: offset + sizeof(T) must stay within the bytes.
template <class T>
T At(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// Keeps the bytes of every request record and answers with the status bytes a test sets.
class RawScsi : public ScsiCmd {
public:
    std::vector<unsigned long> requests;
    // The most recent record, as it was before the answer was written into it; an earlier one is
    // replaced.
    std::vector<uint8_t> header;
    std::vector<std::pair<unsigned long, int>> valueCalls;
    uint8_t maskedStatus = 0;
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;

    // Stands in for SG_IO. It reads a full 88 bytes from record, so what is passed must be a whole
    // sg_io_hdr.
    int IoctlPtr(int, unsigned long request, void* record) override
    {
        requests.push_back(request);
        auto* bytes = static_cast<uint8_t*>(record);
        // Must come before the status bytes are written, so that the tests see what the sender
        // filled in.
        header.assign(bytes, bytes + kHeaderSize);
        // Written by byte offset and not through sg_io_hdr_t: if the struct were laid out
        // differently from the kernel's, the sender would miss these values.
        bytes[65] = maskedStatus;
        std::memcpy(bytes + 68, &hostStatus, sizeof(hostStatus));
        std::memcpy(bytes + 70, &driverStatus, sizeof(driverStatus));
        // The ioctl itself succeeds each time, so a failure reported by SendSgIo can come from the
        // status bytes alone.
        return 0;
    }
    int Ioctl(int, unsigned long request, int value) override
    {
        // Counts as the sent disk request: once the list has an entry, GetWriteCache answers
        // "off".
        valueCalls.emplace_back(request, value);
        return 0;
    }
    // The caching page reads "on" until the disk request was sent.
    int GetWriteCache(int, int, int* enabled) override
    {
        *enabled = valueCalls.empty() ? 1 : 0;
        return kScsiOk;
    }
};

// Decided at compile time. With 4-byte pointers the fields behind the first pointer would move, so
// the layout tests skip themselves on other architectures.
bool PinnedArchitecture()
{
#if defined(__aarch64__) || defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

TEST(KernelAbi, RequestNumbers)
{
    // The project's own constants come first, then the platform's macros; both are held against
    // the same literal numbers, so an error shared by the two could not pass.
    EXPECT_EQ(kSgIo, 0x2285UL);
    EXPECT_EQ(kHdioSetWcache, 0x032bUL);
    // The platform's headers agree on this architecture.
    EXPECT_EQ(static_cast<unsigned long>(SG_IO), 0x2285UL);
    EXPECT_EQ(static_cast<unsigned long>(HDIO_SET_WCACHE), 0x032bUL);
}

TEST(KernelAbi, SgIoHeaderLayout)
{
    if (!PinnedArchitecture()) {
        GTEST_SKIP() << "the layout is pinned for arm64 and x86_64";
    }
    struct Field {
        const char* name;
        size_t offset;
        size_t size;
    };
    // The layout as the compiler sees it, in the same order as kKernel below: the rows are matched
    // by index.
    const Field kFields[] = {
        {"interface_id", offsetof(sg_io_hdr_t, interface_id), sizeof(sg_io_hdr_t::interface_id)},
        {"dxfer_direction", offsetof(sg_io_hdr_t, dxfer_direction), sizeof(sg_io_hdr_t::dxfer_direction)},
        {"cmd_len", offsetof(sg_io_hdr_t, cmd_len), sizeof(sg_io_hdr_t::cmd_len)},
        {"mx_sb_len", offsetof(sg_io_hdr_t, mx_sb_len), sizeof(sg_io_hdr_t::mx_sb_len)},
        {"iovec_count", offsetof(sg_io_hdr_t, iovec_count), sizeof(sg_io_hdr_t::iovec_count)},
        {"dxfer_len", offsetof(sg_io_hdr_t, dxfer_len), sizeof(sg_io_hdr_t::dxfer_len)},
        {"dxferp", offsetof(sg_io_hdr_t, dxferp), sizeof(sg_io_hdr_t::dxferp)},
        {"cmdp", offsetof(sg_io_hdr_t, cmdp), sizeof(sg_io_hdr_t::cmdp)},
        {"sbp", offsetof(sg_io_hdr_t, sbp), sizeof(sg_io_hdr_t::sbp)},
        {"timeout", offsetof(sg_io_hdr_t, timeout), sizeof(sg_io_hdr_t::timeout)},
        {"flags", offsetof(sg_io_hdr_t, flags), sizeof(sg_io_hdr_t::flags)},
        {"pack_id", offsetof(sg_io_hdr_t, pack_id), sizeof(sg_io_hdr_t::pack_id)},
        {"usr_ptr", offsetof(sg_io_hdr_t, usr_ptr), sizeof(sg_io_hdr_t::usr_ptr)},
        {"status", offsetof(sg_io_hdr_t, status), sizeof(sg_io_hdr_t::status)},
        {"masked_status", offsetof(sg_io_hdr_t, masked_status), sizeof(sg_io_hdr_t::masked_status)},
        {"msg_status", offsetof(sg_io_hdr_t, msg_status), sizeof(sg_io_hdr_t::msg_status)},
        {"sb_len_wr", offsetof(sg_io_hdr_t, sb_len_wr), sizeof(sg_io_hdr_t::sb_len_wr)},
        {"host_status", offsetof(sg_io_hdr_t, host_status), sizeof(sg_io_hdr_t::host_status)},
        {"driver_status", offsetof(sg_io_hdr_t, driver_status), sizeof(sg_io_hdr_t::driver_status)},
        {"resid", offsetof(sg_io_hdr_t, resid), sizeof(sg_io_hdr_t::resid)},
        {"duration", offsetof(sg_io_hdr_t, duration), sizeof(sg_io_hdr_t::duration)},
        {"info", offsetof(sg_io_hdr_t, info), sizeof(sg_io_hdr_t::info)},
    };
    // The kernel's layout as plain numbers. Fields follow each other without a gap except at
    // usr_ptr: pack_id ends at 52, and the 8-byte pointer has to start at 56.
    const Field kKernel[] = {
        {"interface_id", 0, 4}, {"dxfer_direction", 4, 4}, {"cmd_len", 8, 1},        {"mx_sb_len", 9, 1},
        {"iovec_count", 10, 2}, {"dxfer_len", 12, 4},      {"dxferp", 16, 8},        {"cmdp", 24, 8},
        {"sbp", 32, 8},         {"timeout", 40, 4},        {"flags", 44, 4},         {"pack_id", 48, 4},
        {"usr_ptr", 56, 8},     {"status", 64, 1},         {"masked_status", 65, 1}, {"msg_status", 66, 1},
        {"sb_len_wr", 67, 1},   {"host_status", 68, 2},    {"driver_status", 70, 2}, {"resid", 72, 4},
        {"duration", 76, 4},    {"info", 80, 4},
    };
    // Guards the number of rows, not their order. A field added to one table must be added at the
    // same place in the other.
    static_assert(sizeof(kFields) / sizeof(kFields[0]) == sizeof(kKernel) / sizeof(kKernel[0]), "one row each");
    for (size_t i = 0; i < sizeof(kKernel) / sizeof(kKernel[0]); ++i) {
        SCOPED_TRACE(kKernel[i].name);
        // The names are not compared; the trace shows the one from kKernel.
        EXPECT_EQ(kFields[i].offset, kKernel[i].offset);
        EXPECT_EQ(kFields[i].size, kKernel[i].size);
    }
    EXPECT_EQ(sizeof(sg_io_hdr_t), kHeaderSize);
}

TEST(KernelAbi, SendSgIoFillsTheHeaderAtTheKernelsOffsets)
{
    if (!PinnedArchitecture()) {
        GTEST_SKIP() << "the layout is pinned for arm64 and x86_64";
    }
    RawScsi cmd;
    uint8_t cdb[10] = {0x5A};
    uint8_t data[36] = {};
    uint8_t sense[64] = {};
    // The direction is given as the bare number -3, and the timeout as 0, which stands for "not
    // set" and must reach the header as 60000 (offset 40).
    SgRequest request{cdb, 10, -3, data, sizeof(data), sense, 64, 0};
    ASSERT_EQ(cmd.SendSgIo(kFd, request, false), kScsiOk);
    // Exactly one SG_IO: a retry or another request would make the list differ.
    ASSERT_EQ(cmd.requests, std::vector<unsigned long>{0x2285UL});
    const std::vector<uint8_t>& h = cmd.header;
    EXPECT_EQ(At<int32_t>(h, 0), 0x53);  // 'S'
    EXPECT_EQ(At<int32_t>(h, 4), -3);    // SG_DXFER_FROM_DEV
    EXPECT_EQ(At<uint8_t>(h, 8), 10u);
    EXPECT_EQ(At<uint8_t>(h, 9), 64u);
    EXPECT_EQ(At<uint16_t>(h, 10), 0u);  // no scatter list
    EXPECT_EQ(At<uint32_t>(h, 12), 36u);
    // The header must point at the caller's own buffers, so data and sense arrive there without a
    // copy in between.
    EXPECT_EQ(At<void*>(h, 16), static_cast<void*>(data));
    EXPECT_EQ(At<void*>(h, 24), static_cast<void*>(cdb));
    EXPECT_EQ(At<void*>(h, 32), static_cast<void*>(sense));
    EXPECT_EQ(At<uint32_t>(h, 40), 60000u);
    EXPECT_EQ(At<uint32_t>(h, 44), 0u);  // flags
}

TEST(KernelAbi, SendSgIoReadsTheStatusAtTheKernelsOffsets)
{
    if (!PinnedArchitecture()) {
        GTEST_SKIP() << "the layout is pinned for arm64 and x86_64";
    }
    struct Case {
        const char* what;
        uint8_t maskedStatus;   // offset 65
        uint16_t hostStatus;    // offset 68
        uint16_t driverStatus;  // offset 70
        int result;
    };
    // Each failing row sets one field and leaves the others zero, so a status that SendSgIo did
    // not look at would show as a wrong kScsiOk. In the last row 0x0100 is stored as 00 01 on a
    // little-endian machine: reading one byte at offset 68 would find 0 and miss the error.
    const Case kCases[] = {
        {"all clear", 0, 0, 0, kScsiOk},
        {"check condition", 0x01, 0, 0, kScsiFailed},
        {"host error", 0, 0x0007, 0, kScsiFailed},
        {"driver error", 0, 0, 0x0004, kScsiFailed},
        {"host status in its second byte", 0, 0x0100, 0, kScsiFailed},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A fresh object per row, so no status carries over from the row before.
        RawScsi cmd;
        cmd.maskedStatus = c.maskedStatus;
        cmd.hostStatus = c.hostStatus;
        cmd.driverStatus = c.driverStatus;
        uint8_t cdb[10] = {0x35};
        uint8_t sense[64] = {};
        // No data phase: direction -1, a null buffer and length 0.
        SgRequest request{cdb, 10, -1, nullptr, 0, sense, 64, 0};
        EXPECT_EQ(cmd.SendSgIo(kFd, request, false), c.result);
    }
}

TEST(KernelAbi, HdioSetWcacheCarriesTheValueItself)
{
    RawScsi cmd;
    // The fake's caching page says "on" before the request and "off" after it, so a read at either
    // point agrees with a disk that obeyed.
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    ASSERT_EQ(cmd.valueCalls.size(), 1u);
    EXPECT_EQ(cmd.valueCalls[0].first, 0x032bUL);
    // The 0 is passed as the argument itself. This request takes no pointer, unlike SG_IO, which
    // is why it goes through Ioctl and not IoctlPtr.
    EXPECT_EQ(cmd.valueCalls[0].second, 0);
    EXPECT_TRUE(cmd.requests.empty());  // no pass-through when the disk request worked
}

}  // namespace

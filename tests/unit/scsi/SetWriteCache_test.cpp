// Switching the write cache: the order of the routes (HDIO_SET_WCACHE, ATA
// PASS-THROUGH 16 and 12, MODE SELECT 10 and 6) on disks that refuse each in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiskAttached.h"
#include "LogCapture.h"
#include "ScsiDefs.h"
#include "ScsiTestSupport.h"
#include "StopRequest.h"

namespace {

// Runs SetWriteCache and SyncCache against simulated disks and judges them by the return value,
// the commands the disk recorded and, where it matters, the cache state it ends in. Small
// factories build a disk that accepts or refuses particular commands, and tables pair such a disk
// with the commands expected from it. A DiskModel is set up first, then handed to a DiskScsiCmd,
// and questioned after the call. Subclasses of DiskScsiCmd step in at Ioctl, IoctlPtr or
// GetWriteCache where a test needs a stop request, a stale answer or an ioctl of its own.
constexpr int kFd = 5;

using Names = std::vector<std::string>;

// Starting point for the SATA models below. Without further setup it turns down HDIO_SET_WCACHE
// and accepts the 16-byte pass-through, so a switch ends at the second route.
DiskModel Sata() { return DiskModel::QemuSataDisk(); }
DiskModel HdioDisk()
{
    DiskModel disk = DiskModel::QemuSataDisk();
    disk.AcceptHdioSetWcache(true);
    return disk;
}
// This model and the next three each build on the one before and refuse one more command, which
// pushes SetWriteCache one route further every time until none is left.
DiskModel SataAborting16()
{
    DiskModel disk = Sata();
    disk.AbortAta(kAtaPassThrough16);
    return disk;
}
DiskModel SataAbortingBoth()
{
    DiskModel disk = SataAborting16();
    disk.AbortAta(kAtaPassThrough12);
    return disk;
}
DiskModel SataRefusingSelect10()
{
    DiskModel disk = SataAbortingBoth();
    disk.Refuse(kModeSelect10);
    return disk;
}
DiskModel SataRefusingEverything()
{
    DiskModel disk = SataRefusingSelect10();
    disk.Refuse(kModeSelect6);
    return disk;
}
// Differs from SataAborting16 in asking for fixed-format sense explicitly: a refusal in that
// format must also count as a failure and lead on to the 12-byte form.
DiskModel SataAborting16Fixed()
{
    DiskModel disk = Sata();
    disk.AbortAta(kAtaPassThrough16, SenseFormat::Fixed);
    return disk;
}
// The page's length byte leaves out its own two leading bytes, so 0x0A makes a page of 10 + 2 = 12
// bytes. The expected MODE SELECT data is then 8 (header) + 8 (block descriptor) + 12 = 28 bytes.
DiskModel ScsiTwelveBytePage()
{
    DiskModel disk = DiskModel::QemuScsiDisk();
    disk.SetCachingPageLength(0x0A);
    return disk;
}
// Here 0x10 gives 16 + 2 = 18 bytes of page and 34 bytes of MODE SELECT data.
DiskModel ScsiEighteenBytePage()
{
    DiskModel disk = DiskModel::QemuScsiDisk();
    disk.SetCachingPageLength(0x10);
    return disk;
}
// Four extra bytes follow the page. The expected data is still the 36 bytes of kQemuSelect, so the
// length sent must follow from the page's own length byte and not from how much the disk returned.
DiskModel ScsiPaddingItsModeData()
{
    DiskModel disk = DiskModel::QemuScsiDisk();
    disk.PadModeData({0x00, 0x00, 0x00, 0x00});
    return disk;
}

// The routes hold only what Routes() keeps, so the MODE SENSE reads between them do not appear.
// The cacheAfter field is compared with the model's own state, which catches a success that
// changed nothing.
struct RouteCase {
    const char* name;
    DiskModel (*make)();
    int expected;
    bool cacheAfter;
    Names routes;
    const char* selectData = nullptr;  // the data of the last MODE SELECT(10), when checked
};

// MODE SELECT(6) is absent because these disks accept the ten-byte form, and the six-byte one
// follows only when that is refused.
const Names kScsiRoutes = {"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)", "ATA PASS-THROUGH(12)", "MODE SELECT(10)"};
// QEMU's scsi-hd: header, its 8-byte block descriptor and the 20-byte caching page.
const char* const kQemuSelect =
    "00 00 00 00 00 00 00 08 00 04 00 00 00 00 02 00 "
    "08 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// In the MODE SELECT strings, header byte 7 gives the block descriptor length, 8, so the caching
// page starts at offset 8 + 8 = 16. The WCE bit (04h) is in the page's byte 2, at offset 18, and
// is clear in each string because these cases switch the cache off.
const RouteCase kRouteCases[] = {
    {"a disk that accepts HDIO_SET_WCACHE", &HdioDisk, kScsiOk, false, {"HDIO_SET_WCACHE"}},
    {"a SATA disk that refuses HDIO_SET_WCACHE", &Sata, kScsiOk, false, {"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)"}},
    {"a SATA disk that also aborts the 16-byte pass-through",
     &SataAborting16,
     kScsiOk,
     false,
     {"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)", "ATA PASS-THROUGH(12)"}},
    {"a SATA disk that aborts both pass-through forms",
     &SataAbortingBoth,
     kScsiOk,
     false,
     {"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)", "ATA PASS-THROUGH(12)", "MODE SELECT(10)"}},
    {"... and refuses MODE SELECT(10)",
     &SataRefusingSelect10,
     kScsiOk,
     false,
     {"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)", "ATA PASS-THROUGH(12)", "MODE SELECT(10)", "MODE SELECT(6)"}},
    {"... and refuses MODE SELECT(6)",
     &SataRefusingEverything,
     kScsiFailed,
     true,
     {"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)", "ATA PASS-THROUGH(12)", "MODE SELECT(10)", "MODE SELECT(6)"}},
    {"a SATA disk whose drive aborts the 16-byte form, in libata's fixed sense",
     &SataAborting16Fixed,
     kScsiOk,
     false,
     {"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)", "ATA PASS-THROUGH(12)"}},
    {"a SCSI disk refusing both pass-through forms with fixed sense", &DiskModel::QemuScsiDisk, kScsiOk, false,
     kScsiRoutes, kQemuSelect},
    {"a SCSI disk with a 12-byte caching page", &ScsiTwelveBytePage, kScsiOk, false, kScsiRoutes,
     "00 00 00 00 00 00 00 08 00 04 00 00 00 00 02 00 08 0a 00 00 00 00 00 00 00 00 00 00"},
    {"a SCSI disk with an 18-byte caching page", &ScsiEighteenBytePage, kScsiOk, false, kScsiRoutes,
     "00 00 00 00 00 00 00 08 00 04 00 00 00 00 02 00 08 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"a SCSI disk padding its mode data after the page: the padding is not sent back", &ScsiPaddingItsModeData, kScsiOk,
     false, kScsiRoutes, kQemuSelect},
};

TEST(SetWriteCache, TriesTheRoutesInOrder)
{
    for (const auto& c : kRouteCases) {
        SCOPED_TRACE(c.name);
        // A new model for each case keeps recorded commands and cache state from leaking into the
        // next one.
        DiskModel disk = c.make();
        DiskScsiCmd cmd(disk);
        EXPECT_EQ(cmd.SetWriteCache(kFd, 0), c.expected);
        EXPECT_EQ(Routes(disk), c.routes);
        EXPECT_EQ(disk.WriteCacheEnabled(), c.cacheAfter);
        EXPECT_EQ(disk.MalformedCount(), 0);
        // Goes over all recorded commands, reads included, so a descriptor lost on the way to any
        // of them is noticed.
        for (const RecordedCommand& sent : disk.Commands()) {
            EXPECT_EQ(sent.fd, kFd);
        }
        if (c.selectData != nullptr) {
            const RecordedCommand* select = Last(disk, "MODE SELECT(10)");
            // With no MODE SELECT(10) recorded, the fallback text makes the comparison fail with a
            // readable message instead of dereferencing null.
            EXPECT_EQ(select != nullptr ? HexOf(select->dataOut) : "no MODE SELECT(10)", c.selectData);
        }
    }
}

TEST(SetWriteCache, HdioSetWcacheGetsTheWantedValueAndTheResultComesFromTheSecondRead)
{
    DiskModel disk = HdioDisk();
    DiskScsiCmd cmd(disk);
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    // One read of the cache state takes two MODE SENSE commands, so HDIO_SET_WCACHE is at index 2,
    // between the reads at 0 to 1 and 3 to 4. The indexes used below depend on this order.
    EXPECT_EQ(disk.CommandNames(),
              (Names{"MODE SENSE(10)", "MODE SENSE(10)", "HDIO_SET_WCACHE", "MODE SENSE(10)", "MODE SENSE(10)"}));
    EXPECT_EQ(disk.Commands()[2].request, 0x032bu);
    EXPECT_EQ(disk.Commands()[2].value, 0);
}

// A stop (SIGTERM) that comes while the disk works on the n-th command.
class StoppedDuring : public DiskScsiCmd {
public:
    // The count n starts at 1 and covers both kinds of ioctl, so it matches a position in the
    // disk's command list.
    StoppedDuring(DiskModel& disk, size_t n) : DiskScsiCmd(disk), n_(n) {}
    int Ioctl(int fd, unsigned long request, int value) override
    {
        // The stop is raised before the command is forwarded. The n-th command therefore still
        // reaches the disk and is recorded, and only later ones can be held back.
        Count();
        return DiskScsiCmd::Ioctl(fd, request, value);
    }
    int IoctlPtr(int fd, unsigned long request, void* record) override
    {
        Count();
        return DiskScsiCmd::IoctlPtr(fd, request, record);
    }

private:
    void Count()
    {
        // Equality, not "at least", raises the stop a single time.
        if (++sent_ == n_) {
            RequestStop();
        }
    }
    size_t n_;
    size_t sent_ = 0;
};

TEST(SetWriteCache, AStopDuringACommandSendsNothingAfterIt)
{
    // Reads (two commands), HDIO_SET_WCACHE, the second read: a hung disk would
    // make each later command wait its whole time-out again.
    const Names all = {"MODE SENSE(10)", "MODE SENSE(10)", "HDIO_SET_WCACHE", "MODE SENSE(10)", "MODE SENSE(10)"};
    // Ends at the fourth command: a stop during the fifth and last one would leave nothing further
    // to suppress.
    for (size_t n = 1; n < all.size(); ++n) {
        SCOPED_TRACE(n);
        DiskModel disk = HdioDisk();
        StoppedDuring cmd(disk, n);
        LogCapture log;
        EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiFailed);
        // The stop request is not tied to cmd or disk, so it would carry over and cut the next
        // round short if it were not cleared here.
        ClearStopRequest();
        EXPECT_EQ(disk.CommandNames(), Names(all.begin(), all.begin() + static_cast<long>(n)));
        // HDIO_SET_WCACHE is the third command. For n = 1 or 2 it is never sent and the cache
        // stays on; for n = 3 or 4 the disk has already switched it off, yet the call still
        // reports failure because the check was not completed.
        EXPECT_EQ(disk.WriteCacheEnabled(), n < 3);
    }
}

// A disk already in the wanted state gives kScsiAlreadySet, distinct from kScsiOk, and no route is
// tried. With the ten-byte read refused, one failed MODE SENSE(10) is followed by the two six-byte
// commands of a complete read.
TEST(SetWriteCache, AlreadyOffSendsNothingButTheRead)
{
    struct Case {
        const char* name;
        bool refuseTen;
        Names commands;
    };
    const Case cases[] = {
        {"ten-byte read", false, {"MODE SENSE(10)", "MODE SENSE(10)"}},
        {"six-byte read when the ten-byte fails", true, {"MODE SENSE(10)", "MODE SENSE(6)", "MODE SENSE(6)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskModel disk = DiskModel::QemuScsiDisk();
        disk.SetWriteCacheEnabled(false);
        if (c.refuseTen) {
            disk.Refuse(kModeSense10);
        }
        DiskScsiCmd cmd(disk);
        EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiAlreadySet);
        EXPECT_EQ(disk.CommandNames(), c.commands);
    }
}

TEST(SetWriteCache, ScsiDiskRefusingPassThroughWithFixedSenseGetsBothFormsThenModeSelect)
{
    // The refusal of ATA PASS-THROUGH(16) (ILLEGAL REQUEST in fixed sense) is a
    // failure, so the 12-byte form follows; with both refused the ATA route ends
    // without a second read and MODE SELECT(10) switches the cache.
    DiskModel disk = DiskModel::QemuScsiDisk();
    DiskScsiCmd cmd(disk);
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    // The second pair of MODE SENSE commands fetches the page that MODE SELECT sends back changed.
    // No read follows MODE SELECT(10), so on this route kScsiOk rests on the command's own result.
    EXPECT_EQ(disk.CommandNames(),
              (Names{"MODE SENSE(10)", "MODE SENSE(10)", "HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)",
                     "ATA PASS-THROUGH(12)", "MODE SENSE(10)", "MODE SENSE(10)", "MODE SELECT(10)"}));
    EXPECT_FALSE(disk.WriteCacheEnabled());
}

TEST(SetWriteCache, DiskRefusingModeSense10IsServedBySixByteCommandsOnEveryRoute)
{
    DiskModel disk = DiskModel::QemuScsiDisk();
    disk.Refuse(kModeSense10);
    DiskScsiCmd cmd(disk);
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    const Names six = {"MODE SENSE(10)", "MODE SENSE(6)", "MODE SENSE(6)"};
    Names expected;
    // The ten-byte read is tried afresh for the second read as well. Because the page then arrives
    // in six-byte form, MODE SELECT(6) is sent directly, without trying MODE SELECT(10) first.
    for (const Names& part : {six, Names{"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)", "ATA PASS-THROUGH(12)"}, six,
                              Names{"MODE SELECT(6)"}}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(disk.CommandNames(), expected);
    EXPECT_FALSE(disk.WriteCacheEnabled());
}

TEST(SetWriteCache, SixByteAnswerTooShortForTheCachingPageFails)
{
    DiskModel disk = DiskModel::QemuScsiDisk();
    disk.Refuse(kModeSense10);
    disk.ReportBlockDescriptorLength(0, 200);
    DiskScsiCmd cmd(disk);
    // When the first read fails, the state is unknown and the call ends before any route is tried,
    // leaving the cache as it was.
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiFailed);
    EXPECT_TRUE(Routes(disk).empty());
    EXPECT_TRUE(disk.WriteCacheEnabled());
}

TEST(SetWriteCache, SwitchingOnSendsEnableVolatileWriteCache)
{
    for (bool use16 : {true, false}) {
        SCOPED_TRACE(use16);
        // Refusing the 16-byte form is what brings the 12-byte one into use, so both CDB layouts
        // are covered.
        DiskModel disk = use16 ? Sata() : SataAborting16();
        // Without this the first read would find the cache already on and no route would be sent.
        disk.SetWriteCacheEnabled(false);
        DiskScsiCmd cmd(disk);
        EXPECT_EQ(cmd.SetWriteCache(kFd, 1), kScsiOk);
        EXPECT_TRUE(disk.WriteCacheEnabled());
        const RecordedCommand* ata = Last(disk, use16 ? "ATA PASS-THROUGH(16)" : "ATA PASS-THROUGH(12)");
        ASSERT_NE(ata, nullptr);
        // The low FEATURES byte is at offset 4 in the 16-byte CDB and at offset 3 in the 12-byte
        // one; 02h is the SET FEATURES code that enables the volatile write cache.
        EXPECT_EQ(ata->cdb[use16 ? 4 : 3], 0x02);
        const RecordedCommand* hdio = Last(disk, "HDIO_SET_WCACHE");
        ASSERT_NE(hdio, nullptr);
        EXPECT_EQ(hdio->value, 1);
    }
}

TEST(SetWriteCache, PageFoundAlreadyInTheWantedStateOnModeSelectRouteGivesZero)
{
    // GetWriteCache is replaced: it reports the cache on, whatever the disk says.
    class StaleReader : public DiskScsiCmd {
    public:
        using DiskScsiCmd::DiskScsiCmd;
        // Sends nothing to the disk, which is why the expected list below starts with
        // HDIO_SET_WCACHE and not with a read.
        int GetWriteCache(int, int, int* enabled) override
        {
            *enabled = 1;
            return kScsiOk;
        }
    };
    DiskModel disk = DiskModel::QemuScsiDisk();
    disk.SetWriteCacheEnabled(false);
    StaleReader cmd(disk);
    // The MODE SELECT route reads the page itself, without GetWriteCache, and finds WCE already
    // clear. It then sends no MODE SELECT and returns kScsiOk, not kScsiAlreadySet.
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    EXPECT_EQ(disk.CommandNames(), (Names{"HDIO_SET_WCACHE", "ATA PASS-THROUGH(16)", "ATA PASS-THROUGH(12)",
                                          "MODE SENSE(10)", "MODE SENSE(10)"}));
}

TEST(SetWriteCache, GoesThroughTheVirtualIoctl)
{
    // The HDIO request reaches an overridden Ioctl, which accepts it.
    class AcceptingIoctl : public DiskScsiCmd {
    public:
        using DiskScsiCmd::DiskScsiCmd;
        int Ioctl(int fd, unsigned long request, int value) override
        {
            ++calls;
            // Changes the model directly, so the second read finds the cache off and the route
            // counts as successful.
            Disk().SetWriteCacheEnabled(value != 0);
            return request == 0x032b && fd == kFd ? 0 : -1;
        }
        int calls = 0;
    };
    DiskModel disk = DiskModel::QemuScsiDisk();
    AcceptingIoctl cmd(disk);
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    // The MODE SENSE reads do not pass through Ioctl, so the HDIO request is the one call counted.
    // It is not forwarded to the base class either, so the disk records no route.
    EXPECT_EQ(cmd.calls, 1);
    EXPECT_TRUE(Routes(disk).empty());
}

TEST(SetWriteCache, AnIoctlThatClaimsSuccessIsCheckedByTheSecondRead)
{
    DiskModel disk = DiskModel::QemuScsiDisk();
    // Pass-through follows a refused HDIO request, not an accepted one that had no effect, so
    // neither form appears in the routes below.
    disk.ScriptHdio(0, 0);  // says yes, changes nothing
    DiskScsiCmd cmd(disk);
    EXPECT_EQ(cmd.SetWriteCache(kFd, 0), kScsiOk);
    // The ATA route failed on the second read; MODE SELECT(10) did the work.
    EXPECT_EQ(Routes(disk), (Names{"HDIO_SET_WCACHE", "MODE SELECT(10)"}));
    EXPECT_FALSE(disk.WriteCacheEnabled());
}

struct SyncCase {
    const char* name;
    bool refuse10;
    bool refuse16;
    int expected;
    Names commands;
};

// The last row refuses the 16-byte command and still expects success, which shows that it is not
// sent once the ten-byte one has worked.
const SyncCase kSyncCases[] = {
    {"SYNCHRONIZE CACHE(10) accepted", false, false, kScsiOk, {"SYNCHRONIZE CACHE(10)"}},
    {"falls back to 16", true, false, kScsiOk, {"SYNCHRONIZE CACHE(10)", "SYNCHRONIZE CACHE(16)"}},
    {"both refused", true, true, kScsiFailed, {"SYNCHRONIZE CACHE(10)", "SYNCHRONIZE CACHE(16)"}},
    {"16 not needed when 10 works", false, true, kScsiOk, {"SYNCHRONIZE CACHE(10)"}},
};

// The command list is compared as well as the result, so a needless second flush would fail the
// test.
TEST(SyncCache, FallsBackToSixteen)
{
    for (const auto& c : kSyncCases) {
        SCOPED_TRACE(c.name);
        DiskModel disk = DiskModel::QemuSataDisk();
        if (c.refuse10) {
            disk.Refuse(kSynchronizeCache10);
        }
        if (c.refuse16) {
            disk.Refuse(kSynchronizeCache16);
        }
        DiskScsiCmd cmd(disk);
        EXPECT_EQ(cmd.SyncCache(kFd), c.expected);
        EXPECT_EQ(disk.CommandNames(), c.commands);
    }
}

TEST(SyncCache, QemuScsiDiskFlushesWithTheTenByteCommand)
{
    DiskModel disk = DiskModel::QemuScsiDisk();  // refuses SYNCHRONIZE CACHE(16)
    DiskScsiCmd cmd(disk);
    EXPECT_EQ(cmd.SyncCache(kFd), kScsiOk);
    // The count shows that the flush was carried out by the disk, not merely reported as
    // successful.
    EXPECT_EQ(disk.SyncCount(), 1);
}

}  // namespace

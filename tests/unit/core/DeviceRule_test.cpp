// Which OSD record makes a device turn switch the backing disk's cache off.
#include <gtest/gtest.h>

#include "DeviceRule.h"
#include "OsdInfo.h"

namespace {

// The block and database stacks are not set here, so tests that use these records directly turn on
// the name, the engine and the link texts.
OsdInfo Record(const std::string& block, int32_t engineType, const std::string& blockLink, const std::string& dbLink,
               const std::string& fsid)
{
    OsdInfo info;
    info.block = block;
    info.engineType = engineType;
    info.blockLink = blockLink;
    info.dbLink = dbLink;
    info.fsid = fsid;
    return info;
}

TEST(FindOsdWithSeparateDb, TakesTheFirstBlueStoreRecordOfTheDeviceWithADbElsewhere)
{
    // For bcache0 the search passes over the FileStore record, then the two whose links are equal,
    // one pair naming the same device and one pair empty. It stops at "first", whose links differ;
    // "second" would fit too but comes later.
    const std::vector<OsdInfo> osdList = {
        Record("bcache1", kEngineBlueStore, "/dev/bcache1", "/dev/nvme0n1p1", "other-device"),
        // Named after bcache0's backing disk: never taken for bcache0.
        Record("sdb", kEngineBlueStore, "/dev/sdb", "/dev/nvme0n1p2", "backing-disk-name"),
        Record("bcache0", kEngineFileStore, "", "", "filestore"),
        Record("bcache0", kEngineBlueStore, "/dev/bcache0", "/dev/bcache0", "db-on-same-device"),
        Record("bcache0", kEngineBlueStore, "", "", "both-empty"),
        Record("bcache0", kEngineBlueStore, "/dev/ceph-1/osd-block-a", "/dev/nvme0n1p3", "first"),
        Record("bcache0", kEngineBlueStore, "/dev/bcache0", "/dev/nvme0n1p4", "second"),
    };
    struct Case {
        const char* device;
        const char* fsid;  // of the record found, or null
    };
    // bcache2 has no record. bcache is only the beginning of recorded names, so it shows that the
    // whole name must match.
    const Case kCases[] = {
        {"bcache0", "first"},
        {"bcache1", "other-device"},
        {"bcache2", nullptr},
        {"bcache", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.device);
        const OsdInfo* found = FindOsdWithSeparateDb(c.device, osdList);
        if (c.fsid == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            // Ends the test on null, before found is dereferenced below.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->fsid, c.fsid);
        }
    }
}

TEST(FindOsdWithSeparateDb, LinksOfEqualTextMeanTheSameDevice)
{
    // Link texts are compared as they are: a relative and an absolute spelling of one
    // device count as different devices.
    const std::vector<OsdInfo> osdList = {
        Record("bcache0", kEngineBlueStore, "/dev/bcache0", "/dev/bcache0", "same"),
        Record("bcache3", kEngineBlueStore, "../../dev/bcache3", "/dev/bcache3", "spelled-twice"),
    };
    EXPECT_EQ(FindOsdWithSeparateDb("bcache0", osdList), nullptr);
    // "../../dev/bcache3" and "/dev/bcache3" differ as text, so the database counts as lying
    // elsewhere and the record is found.
    EXPECT_NE(FindOsdWithSeparateDb("bcache3", osdList), nullptr);
}

}  // namespace

namespace {

TEST(NeedsWriteCacheOff, OnlyTheKernelsWriteThroughCountsAsDone)
{
    // bcache0 passes the record rule, so its result depends on the kernel's view alone. bcache1
    // fails that rule, so not even WriteBack makes a switch-off needed.
    const std::vector<OsdInfo> osdList = {
        Record("bcache0", kEngineBlueStore, "/dev/bcache0", "/dev/nvme0n1p1", "separate"),
        Record("bcache1", kEngineBlueStore, "/dev/bcache1", "/dev/bcache1", "same"),
    };
    struct Case {
        const char* device;
        WriteCacheMode kernelView;
        bool needed;
    };
    const Case kCases[] = {
        {"bcache0", WriteBack, true},
        // An attribute the daemon cannot read is no reason to leave the disk on.
        {"bcache0", Indeterminate, true},
        {"bcache0", WriteThrough, false},
        {"bcache1", WriteBack, false},
        {"bcache2", WriteBack, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.kernelView));
        EXPECT_EQ(NeedsWriteCacheOff(c.device, c.kernelView, osdList), c.needed);
        // This answer depends on the mode alone, without the records: it is false for
        // Indeterminate as well as for WriteBack.
        EXPECT_EQ(IsSwitchOffDone(c.kernelView), c.kernelView == WriteThrough);
    }
}

}  // namespace

namespace {

// Makes a stack that ends on the given bcache devices. An empty list gives a stack that reaches
// none, as for a database on a plain disk.
BlockStack Reaching(const std::vector<std::string>& bcaches)
{
    BlockStack stack;
    stack.device = "dm-1";
    for (const std::string& bcache : bcaches) {
        stack.reached.push_back(BcacheReach{bcache, {}});
    }
    return stack;
}

// Link texts and stacks are set independently, so a case can give two different link texts that
// lead to the same bcache device, or links with no bcache device reached.
OsdInfo Stacked(const std::string& block, const std::string& blockLink, const std::string& dbLink,
                const std::vector<std::string>& dataOn, const std::vector<std::string>& dbOn)
{
    OsdInfo info = Record(block, kEngineBlueStore, blockLink, dbLink, "stacked");
    info.blockStack = Reaching(dataOn);
    info.dbStack = Reaching(dbOn);
    return info;
}

TEST(FindOsdWithSeparateDb, TheKernelsStacksTellWhereDataAndDatabaseLie)
{
    // dataOn is what IsOsdDataOn must answer. switchOff is expected both of the search and of
    // NeedsWriteCacheOff, and also needs the database to lie elsewhere.
    struct Case {
        const char* label;
        OsdInfo osd;
        const char* device;
        bool dataOn;
        bool switchOff;
    };
    // The answer is given for each device, not for the whole OSD. With data on bcache4 and bcache5
    // and the database on bcache5, bcache4 is switched off because the database does not reach it,
    // while bcache5 is left on. For bcache2p1 the links differ, but both stacks reach bcache2, so
    // the database is not separate for the partition or for bcache2 itself.
    const Case kCases[] = {
        {"dm-crypt over bcache0, database on a plain disk",
         Stacked("bcache0", "/dev/mapper/a", "/dev/mapper/b", {"bcache0"}, {}), "bcache0", true, true},
        {"database on another bcache device",
         Stacked("bcache0", "/dev/mapper/a", "/dev/mapper/b", {"bcache0"}, {"bcache1"}), "bcache0", true, true},
        {"database on the same device under another name",
         Stacked("bcache0", "/dev/vg/osd-block", "/dev/vg/osd-db", {"bcache0"}, {"bcache0"}), "bcache0", true, false},
        {"data over bcache4 and bcache5, database elsewhere: bcache4",
         Stacked("bcache4", "/dev/span/osd", "/dev/nvme0n1p1", {"bcache4", "bcache5"}, {}), "bcache4", true, true},
        {"data over bcache4 and bcache5, database elsewhere: bcache5",
         Stacked("bcache4", "/dev/span/osd", "/dev/nvme0n1p1", {"bcache4", "bcache5"}, {}), "bcache5", true, true},
        {"data over bcache4 and bcache5, database on bcache5: bcache4",
         Stacked("bcache4", "/dev/span/osd", "/dev/span/db", {"bcache4", "bcache5"}, {"bcache5"}), "bcache4", true,
         true},
        {"data over bcache4 and bcache5, database on bcache5: bcache5",
         Stacked("bcache4", "/dev/span/osd", "/dev/span/db", {"bcache4", "bcache5"}, {"bcache5"}), "bcache5", true,
         false},
        {"a partition node tied by its name, database on the same bcache device",
         Stacked("bcache2p1", "/dev/bcache2p1", "/dev/bcache2p2", {"bcache2"}, {"bcache2"}), "bcache2p1", true, false},
        {"the partition's bcache device",
         Stacked("bcache2p1", "/dev/bcache2p1", "/dev/bcache2p2", {"bcache2"}, {"bcache2"}), "bcache2", true, false},
        {"tied by the link text alone, no stacks known", Stacked("bcache3", "/dev/bcache3", "/dev/nvme0n1p1", {}, {}),
         "bcache3", true, true},
        {"equal link texts name one device",
         Stacked("bcache3", "/dev/bcache3", "/dev/bcache3", {"bcache3"}, {"bcache3"}), "bcache3", true, false},
        {"a device the data does not reach", Stacked("", "/dev/mapper/a", "/dev/mapper/b", {"bcache0"}, {}), "bcache1",
         false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        // Checked apart from the switch-off, so a false result there can be told from data that is
        // not on the device at all: the bcache5 case with the database on it expects true here and
        // false below.
        EXPECT_EQ(IsOsdDataOn(c.osd, c.device), c.dataOn);
        EXPECT_EQ(FindOsdWithSeparateDb(c.device, {c.osd}) != nullptr, c.switchOff);
        // WriteBack means the switch-off is not done yet, so the result must equal that of the
        // search above.
        EXPECT_EQ(NeedsWriteCacheOff(c.device, WriteBack, {c.osd}), c.switchOff);
    }
}

}  // namespace

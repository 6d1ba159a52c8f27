// Which OSD record makes a device turn switch the backing disk's cache off.
#include <gtest/gtest.h>

#include "DeviceRule.h"
#include "OsdInfo.h"

namespace {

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
    EXPECT_NE(FindOsdWithSeparateDb("bcache3", osdList), nullptr);
}

}  // namespace

namespace {

TEST(NeedsWriteCacheOff, OnlyTheKernelsWriteThroughCountsAsDone)
{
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
        EXPECT_EQ(IsSwitchOffDone(c.kernelView), c.kernelView == WriteThrough);
    }
}

}  // namespace

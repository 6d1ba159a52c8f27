/*
 * Checks how a BcacheDev starts out zeroed, finds its backing disk, reads the kernel's write-cache
 * mode and asks for a rescan. The backing-disk tests answer path lookups from tables in
 * BcacheDouble, while the mode and rescan tests run against real files in a throw-away
 * SysBlockTree whose root is passed in. The rescan tests also share the process-wide identity
 * record, which is reset around each of them. Where a test lowers the effective user, the tree has
 * to be built before that and read back after it, because only user 0 can enter it.
 */
#include "BcacheDev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "BcacheDouble.h"
#include "IdentitySpy.h"
#include "Result.h"

namespace {

// Stands for a daemon without privileges: under this user a rescan has to raise before it can
// write.
constexpr uid_t kNobody = 65534;

// Long enough to push any of the formatted paths past 4095 characters.
const std::string kOverlongName(kPathBufSize, 'x');

// Looks at raw bytes and so covers padding between members too, which a comparison member by
// member would miss. A size of 0 counts as all zero.
bool AllZero(const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(BcacheDevConstruction, ZeroFillsBothRecordsAndKeepsTheName)
{
    // Built on dirty memory, so the zeros cannot come from a fresh page.
    alignas(BcacheDev) unsigned char storage[sizeof(BcacheDev)];
    std::memset(storage, 0xA5, sizeof(storage));
    // Placement new builds the object in the prepared bytes, which need the alignment of the
    // class. Nothing else ends its life, so the destructor is called by hand below.
    auto* dev = new (storage) BcacheDev("bcache3");

    EXPECT_TRUE(AllZero(&dev->stats, sizeof(dev->stats)));
    EXPECT_TRUE(AllZero(&dev->tuning, sizeof(dev->tuning)));
    EXPECT_EQ(dev->Name(), "bcache3");
    dev->~BcacheDev();
}

// The disk is the text between the last two slashes of the resolved path:
// /sys/devices/virtual/block/sdb/bcache gives sdb. Two slashes are therefore required, so
// /sdb/bcache works and sdb/bcache fails.
TEST(GetBackendDev, TakesTheComponentBeforeTheLastOne)
{
    // Filled in before each call to show that a failure leaves the caller's string as it was.
    constexpr const char* kUntouched = "untouched";
    struct Case {
        const char* what;
        std::optional<std::string> resolvesTo;  // nothing: the link does not resolve
        int accessErrno;
        int result;
        std::string disk;
    };
    const Case kCases[] = {
        {"SATA disk behind bcache0",
         "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sdb/bcache", 0, kResultOk, "sdb"},
        {"disk right under the root", "/sdb/bcache", 0, kResultOk, "sdb"},
        {"link does not resolve", std::nullopt, 0, kResultFailed, kUntouched},
        {"resolved path is gone", "/sys/devices/virtual/block/sdb/bcache", ENOENT, kResultFailed, kUntouched},
        {"no slash at all", "bcache", 0, kResultFailed, kUntouched},
        {"only a leading slash", "/bcache", 0, kResultFailed, kUntouched},
        {"one slash, not leading", "sdb/bcache", 0, kResultFailed, kUntouched},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        BcacheDouble dev("bcache0");
        if (c.resolvesTo) {
            dev.links["/sys/block/bcache0/bcache"] = *c.resolvesTo;
            if (c.accessErrno != 0) {
                dev.accessErrors[*c.resolvesTo] = c.accessErrno;
            }
        }
        std::string disk = kUntouched;

        EXPECT_EQ(dev.GetBackendDev(disk), c.result);
        EXPECT_EQ(disk, c.disk);
        // One lookup and no retry, even when the link does not resolve.
        ASSERT_EQ(dev.realPathCalls.size(), 1u);
        EXPECT_EQ(dev.realPathCalls[0], "/sys/block/bcache0/bcache");
        // The existence test is made on the resolved path, not on the link, and also for paths
        // that are refused for their shape. Without a resolved path there is nothing to test.
        if (c.resolvesTo) {
            ASSERT_EQ(dev.accessCalls.size(), 1u);
            EXPECT_EQ(dev.accessCalls[0].first, *c.resolvesTo);
            EXPECT_EQ(dev.accessCalls[0].second, F_OK);
        }
    }
}

// The name alone has as many characters as the path buffer has bytes, so the path cannot fit. The
// call must stop there and not look up a shortened path, which could belong to another device.
TEST(GetBackendDev, OverlongNameFailsBeforeResolving)
{
    BcacheDouble dev(kOverlongName);
    std::string disk;
    EXPECT_EQ(dev.GetBackendDev(disk), kResultFailed);
    EXPECT_TRUE(dev.realPathCalls.empty());
    EXPECT_TRUE(disk.empty());
}

// Only the beginning of the text decides, so the newline or padding after it does no harm. The
// whole word is needed, though: "write bac" is Indeterminate, and so is "write around", which
// shares its first six characters.
TEST(ReadQueueWriteCache, TellsTheKernelsModeByPrefix)
{
    struct Case {
        const char* what;
        std::string disk;
        std::optional<std::string> attribute;  // nothing: no write_cache file
        WriteCacheMode mode;
    };
    // The padded row holds 310 characters, more than one 256-byte read takes in, so the text read
    // has no end of its own. In the sd.b row the file exists and says write back, so Indeterminate
    // can come only from the refused path.
    const Case kCases[] = {
        {"write back", "sdb", std::string("write back\n"), WriteBack},
        {"write through", "sdb", std::string("write through\n"), WriteThrough},
        {"a full 256-byte read", "sdb", "write back" + std::string(300, ' '), WriteBack},
        {"empty", "sdb", std::string(), Indeterminate},
        {"other text", "sdb", std::string("write around\n"), Indeterminate},
        {"cut short", "sdb", std::string("write bac"), Indeterminate},
        {"missing attribute", "sdb", std::nullopt, Indeterminate},
        {"path refused for its dot", "sd.b", std::string("write back\n"), Indeterminate},
        {"path too long", kOverlongName, std::nullopt, Indeterminate},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        SysBlockTree tree;
        if (c.attribute) {
            tree.SetWriteCache(c.disk, *c.attribute);
        }
        EXPECT_EQ(BcacheDouble::ReadQueueWriteCacheAt(tree.Root(), c.disk), c.mode);
    }
}

class RescanDevTest : public ::testing::Test {
protected:
    void SetUp() override { Identity() = IdentityCalls{}; }
    void TearDown() override { Identity() = IdentityCalls{}; }

    SysBlockTree tree;
};

TEST_F(RescanDevTest, AsRootWritesOneByteWithoutPrivilegeCalls)
{
    tree.AddRescan("sdb");
    EXPECT_EQ(BcacheDouble::RescanDevAt(tree.Root(), "sdb"), kResultOk);
    // Exactly one character, without a newline.
    EXPECT_EQ(tree.Rescan("sdb"), std::optional<std::string>("1"));
    EXPECT_EQ(Identity().setuidCalls, 0);
    EXPECT_EQ(Identity().seteuidCalls, 0);
}

TEST_F(RescanDevTest, FailedWriteStillSucceeds)
{
    // No device/rescan attribute: the guarded write fails and only the INFO line shows it.
    EXPECT_EQ(BcacheDouble::RescanDevAt(tree.Root(), "sdb"), kResultOk);
    // The attribute is still missing, so the write does not create a file where the kernel offers
    // none.
    EXPECT_EQ(tree.Rescan("sdb"), std::nullopt);
}

TEST_F(RescanDevTest, OverlongNameFailsBeforeRaising)
{
    EXPECT_EQ(BcacheDouble::RescanDevAt(tree.Root(), kOverlongName), kResultFailed);
    // The path is built before the privilege is raised, so a name that does not fit costs no
    // identity call.
    EXPECT_EQ(Identity().setuidCalls, 0);
}

TEST_F(RescanDevTest, UnprivilegedDaemonRaisesAroundTheWrite)
{
    // The tree belongs to root with mode 0700: only a write made as user 0 lands.
    struct Case {
        const char* what;
        bool failSetuid;
        bool failSeteuid;
        int result;
        // An empty string means that the attribute exists but was never written. That is the
        // outcome when the raise is refused, because the write is then skipped. When only the
        // return is refused the "1" is already in place, and the result still reports the failure.
        std::optional<std::string> written;
        int seteuidCalls;
    };
    const Case kCases[] = {
        {"raise and return", false, false, kResultOk, std::string("1"), 1},
        {"setuid refused", true, false, kResultFailed, std::string(), 0},
        {"return refused", false, true, kEuidRestoreFailed, std::string("1"), 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        SysBlockTree cleanTree;
        cleanTree.AddRescan("sdb");
        Identity() = IdentityCalls{};
        Identity().failSetuid = c.failSetuid;
        Identity().failSeteuid = c.failSeteuid;
        int result = 0;
        {
            // The lowered user lasts only for the call. The checks below read the private tree and
            // need user 0 again.
            EffectiveUser nobody(kNobody);
            result = BcacheDouble::RescanDevAt(cleanTree.Root(), "sdb");
        }
        Identity().failSeteuid = false;

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(cleanTree.Rescan("sdb"), c.written);
        EXPECT_EQ(Identity().setuidCalls, 1);
        EXPECT_EQ(Identity().seteuidCalls, c.seteuidCalls);
        if (c.seteuidCalls > 0) {
            EXPECT_EQ(Identity().lastSeteuid, kNobody);
        }
    }
}

}  // namespace

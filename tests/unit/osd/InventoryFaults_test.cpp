// Every operation the inventory makes through SystemApi during a refresh fails in
// turn, at each of its places, with each errno a sick host gives, or gives short
// data. Whatever fails, the refresh closes every directory and command stream it
// opened, and the next rebuild finds every OSD again.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "OsdInfoMap.h"
#include "OsdPaths.h"
#include "OsdTestSupport.h"

using osdtest::OsdTree;
using osdtest::PvsStub;
using osdtest::TestInventory;

namespace {

// Fails the failAt-th call (counted over all operations, from 1) with err; 0 fails
// nothing. With shortData, a failing read gives a cut line instead of an error.
class FailingInventory : public TestInventory {
public:
    using TestInventory::TestInventory;

    int failAt = 0;
    int err = 0;
    bool shortData = false;
    int calls = 0;
    std::string failed;  // the operation that failed
    int openDirs = 0;
    int openStreams = 0;

    int Access(const char* path, int mode) override
    {
        if (Hit("Access")) {
            return Fail(-1);
        }
        return TestInventory::Access(path, mode);
    }
    DIR* OpenDir(const char* path) override
    {
        if (Hit("OpenDir")) {
            return Fail(static_cast<DIR*>(nullptr));
        }
        DIR* dir = TestInventory::OpenDir(path);
        openDirs += dir != nullptr ? 1 : 0;
        return dir;
    }
    struct dirent* ReadDir(DIR* dir) override
    {
        if (Hit("ReadDir")) {
            return Fail(static_cast<struct dirent*>(nullptr));
        }
        return TestInventory::ReadDir(dir);
    }
    int CloseDir(DIR* dir) override
    {
        --openDirs;
        return TestInventory::CloseDir(dir);
    }
    ssize_t ReadLink(const char* path, char* buf, int size) override
    {
        if (Hit("ReadLink")) {
            if (shortData) {
                return TestInventory::ReadLink(path, buf, size > 3 ? 3 : size);
            }
            return Fail(static_cast<ssize_t>(-1));
        }
        return TestInventory::ReadLink(path, buf, size);
    }
    std::istream& GetLine(std::istream& in, std::string& line) override
    {
        if (Hit("GetLine")) {
            TestInventory::GetLine(in, line);
            if (shortData) {
                line.resize(line.size() / 2);
            } else {
                line.clear();
                in.setstate(std::ios::badbit);
            }
            return in;
        }
        return TestInventory::GetLine(in, line);
    }
    FILE* Popen(const char* command, const char* mode) override
    {
        if (Hit("Popen")) {
            return Fail(static_cast<FILE*>(nullptr));
        }
        FILE* stream = TestInventory::Popen(command, mode);
        openStreams += stream != nullptr ? 1 : 0;
        return stream;
    }
    char* Fgets(char* buf, int size, FILE* stream) override
    {
        if (Hit("Fgets")) {
            if (shortData && size > 8) {
                return TestInventory::Fgets(buf, 8, stream);
            }
            return Fail(static_cast<char*>(nullptr));
        }
        return TestInventory::Fgets(buf, size, stream);
    }
    int Pclose(FILE* stream) override
    {
        --openStreams;
        return TestInventory::Pclose(stream);
    }

private:
    bool Hit(const char* operation)
    {
        if (++calls != failAt) {
            return false;
        }
        failed = operation;
        return true;
    }
    template <typename T>
    T Fail(T value)
    {
        errno = err;
        return value;
    }
};

class InventoryFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Data directly on bcache0; data on a logical volume of bcache1's group;
        // a FileStore OSD without links.
        tree.AddBlueStore("ceph-0", 1, "bcache0");
        tree.AddBlueStore("ceph-1", 2, "vg1/lv1");
        tree.AddOsd({"ceph-2", "filestore\n", osdtest::Fsid(3) + "\n", "", ""});
        pvs.SetListing(PvsStub::Listing({{"bcache1", "vg1"}}));
    }

    void Prepare(FailingInventory& inventory) const
    {
        inventory.scriptedDirs[kOsdDevDir] = {{"bcache0", DT_BLK}, {"bcache1", DT_BLK}, {"sda", DT_BLK}};
    }

    // block of each BlueStore record, in list order, and the number of records.
    static std::string Summary(const FailingInventory& inventory)
    {
        std::string text;
        for (const OsdInfo& info : inventory.GetOsdList()) {
            text += info.fsid.substr(0, 8) + ":" + std::to_string(info.engineType) + ":" + info.block + " ";
        }
        return text;
    }

    OsdTree tree;
    PvsStub pvs;
};

TEST_F(InventoryFaults, EveryCallOfARefreshFailsInTurn)
{
    // A refresh without faults counts the calls and gives the full list.
    FailingInventory clean(tree.OsdBase());
    Prepare(clean);
    ASSERT_EQ(clean.RefreshOsdInfoMap(), 0);
    const int callsPerRefresh = clean.calls;
    const std::string full = Summary(clean);
    ASSERT_EQ(clean.GetOsdList().size(), 3U);
    ASSERT_GT(callsPerRefresh, 20);

    struct Mode {
        int err;
        bool shortData;
    };
    const Mode kModes[] = {{EIO, false},    {ENOENT, false}, {EACCES, false},
                           {EMFILE, false}, {EINTR, false},  {EIO, true}};
    size_t cases = 0;
    for (const Mode& mode : kModes) {
        for (int at = 1; at <= callsPerRefresh; ++at) {
            FailingInventory inventory(tree.OsdBase());
            Prepare(inventory);
            inventory.failAt = at;
            inventory.err = mode.err;
            inventory.shortData = mode.shortData;
            SCOPED_TRACE("call " + std::to_string(at) + " errno " + std::to_string(mode.err) +
                         (mode.shortData ? " short" : ""));
            LogCapture log;
            const int result = inventory.RefreshOsdInfoMap();
            SCOPED_TRACE("failed " + inventory.failed);
            EXPECT_TRUE(result == 0 || result == -1) << result;
            EXPECT_EQ(inventory.openDirs, 0);
            EXPECT_EQ(inventory.openStreams, 0);
            // A failure the inventory names is logged once, as an error, and may be
            // followed by the note that the rebuild is owed.
            size_t errors = 0;
            for (const std::string& line : log.Lines()) {
                if (line.rfind("[ERROR]", 0) == 0) {
                    ++errors;
                } else if (line.rfind("[WARNING]", 0) == 0) {
                    EXPECT_EQ(line, "[WARNING][UpdateOsdInfoList incomplete, retry in the next pass]");
                    EXPECT_EQ(errors, 1U);
                }
            }
            EXPECT_LE(errors, 1U);

            // The calls work again: the next refresh gives every record again. A
            // file that seemed not to be there, or data that came short without an
            // error, is not news to the inventory; the next rebuild mends those.
            inventory.failAt = 0;
            EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
            const bool noticed = !mode.shortData && mode.err != ENOENT;
            if (!noticed && Summary(inventory) != full) {
                EXPECT_EQ(inventory.UpdateOsdInfoList(), 0);
            }
            EXPECT_EQ(Summary(inventory), full);
            EXPECT_EQ(inventory.openDirs, 0);
            EXPECT_EQ(inventory.openStreams, 0);
            ++cases;
        }
    }
    RecordProperty("cases", static_cast<int>(cases));
}

}  // namespace

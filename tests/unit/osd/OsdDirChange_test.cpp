// The inventory follows an OSD directory whose entries change after its fsid was
// seen, and owes a rebuild that a passing failure left incomplete; a directory that
// stays as it is is read once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "OsdInfoMap.h"
#include "OsdPaths.h"
#include "OsdTestSupport.h"

using osdtest::DirEntryLayout;
using osdtest::Fsid;
using osdtest::OsdLayout;
using osdtest::OsdTree;
using osdtest::TestInventory;

namespace {

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// An inventory over its own temporary OSD tree, with bcache0 and bcache1 in a
// fabricated /dev and a pvs that knows no physical volume.
struct Host {
    Host()
    {
        inventory.scriptPvs = true;
        inventory.scriptedDirs[kOsdDevDir] = {{"bcache0", DT_BLK}, {"bcache1", DT_BLK}};
    }
    ~Host()
    {
        EXPECT_EQ(inventory.openDirStreams, 0) << "a directory stream was left open";
        EXPECT_EQ(inventory.openPipes, 0) << "a command stream was left open";
    }
    // Refreshes and tells whether the refresh rebuilt.
    bool Refresh(int expected = 0)
    {
        const int opens = inventory.openDirCalls[tree.OsdBase()];
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), expected);
        return inventory.openDirCalls[tree.OsdBase()] == opens + 2;
    }
    // "block|dbLink" of each record, in list order; links as device names.
    std::vector<std::string> Records() const
    {
        std::vector<std::string> records;
        for (const OsdInfo& info : inventory.GetOsdList()) {
            records.push_back(info.block + "|" + Dev(info.blockLink) + "|" + Dev(info.dbLink));
        }
        // The order is the file system's; what is asked here is which records there are.
        std::sort(records.begin(), records.end());
        return records;
    }
    std::string Dev(const std::string& link) const
    {
        const std::string prefix = tree.DevPath("");
        return link.compare(0, prefix.size(), prefix) == 0 ? link.substr(prefix.size()) : link;
    }

    OsdTree tree;
    TestInventory inventory{tree.OsdBase()};
};

const std::string kUpdated = "[INFO][UpdateOsdInfoList succeed]";
const std::string kIncomplete = "[WARNING][UpdateOsdInfoList incomplete, retry in the next pass]";

}  // namespace

TEST(OsdDirChange, EntriesChangedAfterTheFsidWasSeenAreReadInTheNextPass)
{
    struct Case {
        const char* label;
        OsdLayout before;
        std::function<void(const OsdTree&)> change;
        std::vector<std::string> recordsBefore;
        std::vector<std::string> recordsAfter;
    };
    const std::string fsid = Fsid(7) + "\n";
    const Case kCases[] = {
        {"block.db created",
         {"osd0", "bluestore\n", fsid, "bcache0", ""},
         [](const OsdTree& t) { t.Link("osd0/block.db", "nvme0n1"); },
         {},
         {"bcache0|bcache0|nvme0n1"}},
        {"block and block.db created",
         {"osd0", "bluestore\n", fsid, "", ""},
         [](const OsdTree& t) {
             t.Link("osd0/block", "bcache0");
             t.Link("osd0/block.db", "nvme0n1");
         },
         {},
         {"bcache0|bcache0|nvme0n1"}},
        {"block.db removed",
         {"osd0", "bluestore\n", fsid, "bcache0", "nvme0n1"},
         [](const OsdTree& t) { t.Dir().Remove("osd/osd0/block.db"); },
         {"bcache0|bcache0|nvme0n1"},
         {}},
        {"block.db pointed at another device",
         {"osd0", "bluestore\n", fsid, "bcache0", "bcache0"},
         [](const OsdTree& t) { t.Link("osd0/block.db", "nvme1n1"); },
         {"bcache0|bcache0|bcache0"},
         {"bcache0|bcache0|nvme1n1"}},
        {"block pointed at another device",
         {"osd0", "bluestore\n", fsid, "bcache0", "nvme0n1"},
         [](const OsdTree& t) { t.Link("osd0/block", "bcache1"); },
         {"bcache0|bcache0|nvme0n1"},
         {"bcache1|bcache1|nvme0n1"}},
        {"type created",
         {"osd0", "-", fsid, "bcache0", "nvme0n1"},
         [](const OsdTree& t) { t.Dir().WriteFile("osd/osd0/type", "bluestore\n"); },
         {},
         {"bcache0|bcache0|nvme0n1"}},
    };
    for (const Case& c : kCases) {
        LogCapture log;
        Host host;
        host.tree.AddOsd(c.before);
        EXPECT_TRUE(host.Refresh()) << c.label;
        EXPECT_FALSE(host.Refresh()) << c.label;
        EXPECT_EQ(host.Records(), c.recordsBefore) << c.label;

        c.change(host.tree);
        EXPECT_TRUE(host.Refresh()) << c.label;
        EXPECT_EQ(host.Records(), c.recordsAfter) << c.label;
        EXPECT_FALSE(host.Refresh()) << c.label;
        EXPECT_EQ(log.Count(kUpdated), 2u) << c.label;
        EXPECT_EQ(log.Count(host.tree.Path()), 0u) << c.label;  // nothing failed
    }
}

TEST(OsdDirChange, ADirectoryLeftAsItIsIsReadOnce)
{
    Host host;
    // Its database on the data device for good, and a FileStore beside it.
    host.tree.AddOsd({"osd0", "bluestore\n", Fsid(0), "bcache0", ""});
    host.tree.AddOsd({"osd1", "filestore\n", Fsid(1), "", ""});
    EXPECT_TRUE(host.Refresh());
    for (int pass = 0; pass < 4; ++pass) {
        EXPECT_FALSE(host.Refresh()) << pass;
    }
    std::vector<std::string> read = host.inventory.recordsRead;
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{".", "..", "osd0", "osd1"}));
    EXPECT_EQ(host.inventory.popenCommands.size(), 1u);  // one pvs listing, in the one rebuild
    EXPECT_EQ(host.inventory.statCalls.size(), 10u);     // one look per directory and pass
    EXPECT_FALSE(host.inventory.rebuildPending);
}

TEST(OsdDirChange, TheOsdUsersOwnFilesChangeNoRecord)
{
    // Files the OSD's user writes and removes beside the entries the inventory
    // reads move the directory's time in every pass, and rebuild nothing.
    Host host;
    host.inventory.realTimes = true;
    host.tree.AddOsd({"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"});
    host.tree.Age("osd0");
    EXPECT_TRUE(host.Refresh());
    EXPECT_FALSE(host.Refresh());
    for (int pass = 0; pass < 4; ++pass) {
        host.tree.Dir().WriteFile("osd/osd0/churn." + std::to_string(pass), "x");
        if (pass > 0) {
            host.tree.Dir().Remove("osd/osd0/churn." + std::to_string(pass - 1));
        }
        EXPECT_FALSE(host.Refresh()) << pass;
    }
    EXPECT_EQ(host.inventory.popenCommands.size(), 1u);
    // A link the inventory reads, made the same way, is a change.
    host.tree.Link("osd0/block.wal", "nvme0n2");
    EXPECT_TRUE(host.Refresh());
}

TEST(OsdDirChange, OnlyDirectoriesWithAnFsidAreLookedAt)
{
    Host host;
    host.tree.AddOsd({"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"});
    host.tree.AddOsd({"empty", "-", "-", "", ""});
    host.tree.Dir().WriteFile("osd/file", "");
    EXPECT_TRUE(host.Refresh());
    EXPECT_EQ(host.inventory.statCalls, std::vector<std::string>{host.tree.OsdDir("osd0")});
    ASSERT_EQ(host.inventory.osdDirStampList.size(), 1u);
    EXPECT_EQ(host.inventory.osdDirStampList[0].name, "osd0");
}

TEST(OsdDirChange, ADirectoryReplacedOrMountedOverCounts)
{
    // Same name and time, another inode: what a mount over the directory shows.
    Host host;
    host.tree.AddOsd({"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"});
    EXPECT_TRUE(host.Refresh());
    OsdDirStamp look = host.inventory.osdDirStampList.at(0);
    OsdDirStamp other = look;
    other.inode += 1;
    EXPECT_FALSE(IsSameOsdDirLook(look, other));
    other = look;
    other.device += 1;
    EXPECT_FALSE(IsSameOsdDirLook(look, other));
    other = look;
    other.mtimeNsec += 1;
    EXPECT_FALSE(IsSameOsdDirLook(look, other));
    other = look;
    other.seen = false;
    EXPECT_FALSE(IsSameOsdDirLook(look, other));
    EXPECT_TRUE(IsSameOsdDirLook(look, look));
}

// File times move in clock ticks: a directory whose time is not older than the
// listing may still change within that tick, so the entries the inventory reads
// are looked at once more, and read again when they too are not older.
TEST(OsdDirChange, ALookTakenInTheTickOfAChangeIsTrustedOnlyWhenRepeated)
{
    struct Case {
        const char* label;
        long offsetSec;  // the directory's time against now
        std::vector<bool> rebuilds;
        bool listedAtThatTime = false;  // the listing clock gives the directory's time, to the nanosecond
        bool entriesInTheTick = false;  // the listing clock gives a time before the entries were made
    };
    const Case kCases[] = {
        {"changed long before", -60, {true, false, false}},
        // The entries read are older than the listing: what changed in the tick was
        // another entry.
        {"changed in the same tick", 0, {true, false, false}},
        {"time ahead of the clock", 3600, {true, false, false}},
        {"changed at the very time of the listing", 0, {true, false, false}, true},
        // Only a time older than the listing is settled; after one more reading the
        // unchanged entries are trusted.
        {"the entries read changed in the same tick", 0, {true, true, false}, false, true},
    };
    for (const Case& c : kCases) {
        Host host;
        host.tree.AddOsd({"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"});
        // A tick or two of the file-time clock: the entries' own times are older
        // than any listing from now on.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        now.tv_sec += c.offsetSec;
        if (c.offsetSec == 0) {
            now.tv_sec += 1;  // not older than any listing in this test
        }
        host.inventory.mtimeOf[host.tree.OsdDir("osd0")] = now;
        if (c.listedAtThatTime) {
            host.inventory.listingTime = now;
        }
        if (c.entriesInTheTick) {
            struct timespec before {};
            ::clock_gettime(CLOCK_REALTIME, &before);
            before.tv_sec -= 60;
            host.inventory.listingTime = before;
        }
        std::vector<bool> rebuilds;
        for (size_t i = 0; i < c.rebuilds.size(); ++i) {
            rebuilds.push_back(host.Refresh());
        }
        EXPECT_EQ(rebuilds, c.rebuilds) << c.label;
    }
}

TEST(OsdDirChange, ADirectoryThatCannotBeLookedAtIsReadInEveryPass)
{
    LogCapture log;
    Host host;
    host.tree.AddOsd({"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"});
    host.inventory.statFault = [](const std::string&) { return EIO; };
    EXPECT_TRUE(host.Refresh());
    EXPECT_TRUE(host.Refresh());
    EXPECT_EQ(log.Count("[ERROR][stat " + host.tree.OsdDir("osd0") + " error:5 Input/output error]"), 2u);
    host.inventory.statFault = nullptr;
    EXPECT_TRUE(host.Refresh());
    EXPECT_FALSE(host.Refresh());
    EXPECT_EQ(host.Records(), std::vector<std::string>{"bcache0|bcache0|nvme0n1"});
}

TEST(OsdDirChange, AListingThatBreaksOffIsAFailedListing)
{
    LogCapture log;
    Host host;
    host.tree.AddOsd({"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"});
    host.tree.AddOsd({"osd1", "bluestore\n", Fsid(1), "bcache1", "nvme1n1"});
    const std::string base = host.tree.OsdBase();
    host.inventory.readDirFault = [base](const std::string& path, int, int entry) {
        return path == base && entry == 3 ? EIO : 0;
    };
    EXPECT_FALSE(host.Refresh(-1));
    EXPECT_TRUE(host.inventory.osdFsidList.empty());
    EXPECT_EQ(log.Count("[ERROR][readdir " + base + " error:5 Input/output error]"), 1u);
    host.inventory.readDirFault = nullptr;
    EXPECT_TRUE(host.Refresh());
    EXPECT_EQ(host.Records().size(), 2u);
}

namespace {

// One passing failure of one call in the first rebuild, given the tree.
using Fault = std::function<void(TestInventory&, const OsdTree&, int err)>;

struct FaultCase {
    const char* call;
    Fault inject;
    const char* logged;  // start of the message logged for the failed call
};

std::vector<FaultCase> PassingFaults()
{
    // The rebuild reads the fsid through the record, after the listing read it
    // through the inventory: the second read of that file is the rebuild's.
    auto secondRead = [](const std::string& tail, int err) {
        auto seen = std::make_shared<int>(0);
        return [tail, err, seen](const std::string& path) { return EndsWith(path, tail) && ++*seen == 2 ? err : 0; };
    };
    return {
        {"readlink of block",
         [](TestInventory& inv, const OsdTree&, int err) {
             inv.readLinkFault = [err](const std::string& p) { return EndsWith(p, "osd0/block") ? err : 0; };
         },
         "readlink "},
        {"readlink of block.db",
         [](TestInventory& inv, const OsdTree&, int err) {
             inv.readLinkFault = [err](const std::string& p) { return EndsWith(p, "osd0/block.db") ? err : 0; };
         },
         "readlink "},
        {"access of block.db",
         [](TestInventory& inv, const OsdTree&, int err) {
             inv.accessFault = [err](const std::string& p, int) { return EndsWith(p, "osd0/block.db") ? err : 0; };
         },
         "access "},
        {"read of type",
         [](TestInventory& inv, const OsdTree&, int err) {
             inv.getLineFault = [err](const std::string& p) { return EndsWith(p, "osd0/type") ? err : 0; };
         },
         "read "},
        {"access of type",
         [](TestInventory& inv, const OsdTree&, int err) {
             inv.accessFault = [err](const std::string& p, int) { return EndsWith(p, "osd0/type") ? err : 0; };
         },
         "access "},
        {"read of fsid",
         [secondRead](TestInventory& inv, const OsdTree&, int err) { inv.getLineFault = secondRead("osd0/fsid", err); },
         "read "},
        {"readdir in the middle of the base directory",
         [](TestInventory& inv, const OsdTree& tree, int err) {
             const std::string base = tree.OsdBase();
             // The rebuild's listing is the second of the refresh; it breaks off after osd0.
             inv.readDirFault = [base, err](const std::string& path, int open, int entry) {
                 return path == base && open == 2 && entry == 2 ? err : 0;
             };
         },
         "readdir "},
        {"pvs that cannot be started", [](TestInventory& inv, const OsdTree&, int err) { inv.popenErrno = err; },
         "popen error: "},
    };
}

}  // namespace

TEST(OsdDirChange, APassingFailureLeavesTheRebuildOwed)
{
    const int kErrors[] = {EIO, EINTR, EMFILE, ENFILE, ENOMEM, EAGAIN};
    for (const FaultCase& fault : PassingFaults()) {
        for (int err : kErrors) {
            const std::string label = std::string(fault.call) + " / " + std::strerror(err);
            LogCapture log;
            Host host;
            host.tree.AddOsd({"osd0", "bluestore\n", Fsid(0) + "\n", "bcache0", "nvme0n1"});
            host.tree.AddOsd({"osd1", "bluestore\n", Fsid(1) + "\n", "bcache1", "nvme1n1"});
            host.inventory.scriptedDirs[host.tree.OsdBase()] = {{"osd0", DT_DIR}, {"osd1", DT_DIR}};
            fault.inject(host.inventory, host.tree, err);
            EXPECT_TRUE(host.Refresh(-1)) << label;
            EXPECT_TRUE(host.inventory.rebuildPending) << label;
            EXPECT_EQ(log.Count(kIncomplete), 1u) << label;
            EXPECT_EQ(log.Count(kUpdated), 0u) << label;  // a failure is not reported as success
            EXPECT_GE(log.Count(std::string("[ERROR][") + fault.logged), 1u) << label;

            host.inventory.readLinkFault = nullptr;
            host.inventory.accessFault = nullptr;
            host.inventory.getLineFault = nullptr;
            host.inventory.readDirFault = nullptr;
            host.inventory.popenErrno = 0;
            EXPECT_TRUE(host.Refresh()) << label;
            EXPECT_EQ(host.Records(), (std::vector<std::string>{"bcache0|bcache0|nvme0n1", "bcache1|bcache1|nvme1n1"}))
                << label;
            EXPECT_FALSE(host.inventory.rebuildPending) << label;
            EXPECT_EQ(log.Count(kUpdated), 1u) << label;
            EXPECT_FALSE(host.Refresh()) << label;
        }
    }
}

TEST(OsdDirChange, WhatIsNotThereIsNoFailure)
{
    struct Case {
        const char* label;
        OsdLayout layout;
        std::function<void(TestInventory&)> inject;
        std::vector<std::string> records;
        // Puts something other than a file where the layout left one out.
        std::function<void(const OsdTree&)> place = nullptr;
    };
    const auto none = [](TestInventory&) {};
    const Case kCases[] = {
        {"no block.db link", {"osd0", "bluestore\n", Fsid(0), "bcache0", ""}, none, {}},
        {"no block link", {"osd0", "bluestore\n", Fsid(0), "", "nvme0n1"}, none, {}},
        {"no type file", {"osd0", "-", Fsid(0), "bcache0", "nvme0n1"}, none, {}},
        {"block.db gone before its readlink",
         {"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"},
         [](TestInventory& inv) {
             inv.readLinkFault = [](const std::string& p) { return EndsWith(p, "/block.db") ? ENOENT : 0; };
         },
         {}},
        {"block is no link",
         {"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"},
         [](TestInventory& inv) {
             inv.readLinkFault = [](const std::string& p) { return EndsWith(p, "/block") ? EINVAL : 0; };
         },
         {}},
        {"type behind something that is no directory",
         {"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"},
         [](TestInventory& inv) {
             inv.accessFault = [](const std::string& p, int) { return EndsWith(p, "/type") ? ENOTDIR : 0; };
         },
         {}},
        {"type is a directory",
         {"osd0", "-", Fsid(0), "bcache0", "nvme0n1"},
         none,
         {},
         [](const OsdTree& t) { t.Dir().MakeDir("osd/osd0/type"); }},
        {"fsid is a FIFO",
         {"osd0", "bluestore\n", "-", "bcache0", "nvme0n1"},
         none,
         {},
         [](const OsdTree& t) { ASSERT_EQ(::mkfifo(t.Dir().At("osd/osd0/fsid").c_str(), 0644), 0); }},
    };
    for (const Case& c : kCases) {
        LogCapture log;
        Host host;
        host.tree.AddOsd(c.layout);
        if (c.place) {
            c.place(host.tree);
            host.tree.Age(c.layout.name);
        }
        c.inject(host.inventory);
        EXPECT_TRUE(host.Refresh()) << c.label;
        EXPECT_EQ(host.Records(), c.records) << c.label;
        EXPECT_FALSE(host.inventory.rebuildPending) << c.label;
        EXPECT_EQ(log.Count(kUpdated), 1u) << c.label;
        EXPECT_EQ(log.Count(kIncomplete), 0u) << c.label;
        EXPECT_EQ(log.Count("[ERROR][open "), 0u) << c.label;
        EXPECT_FALSE(host.Refresh()) << c.label;
    }
}

// An entry that the OSD's user made something the daemon cannot read, and that
// stays so however often it is read, is that OSD's answer: one WARNING names it,
// the other OSDs are tied, and no rebuild is owed. A later change to the entry is
// read by the rebuild it asks for.
TEST(OsdDirChange, AnEntryThatStaysUnreadableIsRefusedForItsOsdAlone)
{
    struct Case {
        const char* what;
        const char* entry;  // in osd1
        std::function<void(const std::string& path)> plant;
        bool mendable;  // a change to the directory puts the entry right
        bool denied;    // every access to the entry fails with EACCES instead
    };
    const auto bindSocket = [](const std::string& path) {
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(addr.sun_path));
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(sock);
    };
    const Case kCases[] = {
        {"a link loop as type", "type", [](const std::string& p) { ASSERT_EQ(::symlink("type", p.c_str()), 0); }, true,
         false},
        {"a socket as type", "type", bindSocket, true, false},
        {"type linked to a character device", "type",
         [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }, true, false},
        {"a FIFO as fsid", "fsid", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true, false},
        {"a link loop as block.db", "block.db",
         [](const std::string& p) { ASSERT_EQ(::symlink("block.db", p.c_str()), 0); }, false, false},
        {"type denied", "type", nullptr, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Host host;
        host.tree.AddOsd({"osd0", "bluestore\n", Fsid(0), "bcache0", "nvme0n1"});
        const std::string entry = std::string(c.entry);
        host.tree.AddOsd({"osd1", entry == "type" && c.plant ? "-" : "bluestore\n", entry == "fsid" ? "-" : Fsid(1),
                          "bcache1", entry == "block.db" ? "" : "nvme0n1"});
        const std::string path = host.tree.OsdDir("osd1") + "/" + entry;
        if (c.plant) {
            c.plant(path);
        }
        if (c.denied) {
            host.inventory.accessFault = [path](const std::string& p, int) { return p == path ? EACCES : 0; };
        }
        host.tree.Age("osd1");

        EXPECT_TRUE(host.Refresh());
        EXPECT_EQ(host.Records(), std::vector<std::string>{"bcache0|bcache0|nvme0n1"});
        EXPECT_EQ(host.inventory.GetUnreadOsdDirs(), std::vector<std::string>{"osd1"});
        EXPECT_EQ(log.Count("[WARNING][OSD entry " + path + " refused: "), 1u);
        EXPECT_EQ(log.Count("[ERROR]"), 0u);
        EXPECT_EQ(log.Count(kIncomplete), 0u);
        EXPECT_EQ(log.Count(kUpdated), 1u);
        // A definite answer: nothing is owed, and it is told once.
        EXPECT_FALSE(host.Refresh());
        EXPECT_FALSE(host.Refresh());
        EXPECT_EQ(log.Count("[WARNING]"), 1u);
        if (!c.mendable) {
            continue;
        }
        host.tree.Dir().Remove("osd/osd1/" + entry);
        host.tree.Dir().WriteFile("osd/osd1/" + entry, entry == "type" ? "bluestore\n" : Fsid(1));
        EXPECT_TRUE(host.Refresh());
        EXPECT_EQ(host.Records(), (std::vector<std::string>{"bcache0|bcache0|nvme0n1", "bcache1|bcache1|nvme0n1"}));
        EXPECT_TRUE(host.inventory.GetUnreadOsdDirs().empty());
    }
}

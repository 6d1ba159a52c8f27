// The OSD record and its probes: one OSD directory read into an OsdInfo, and the
// LVM questions about one bcache device.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "OsdComFun.h"
#include "OsdInfo.h"
#include "OsdInfoMap.h"
#include "OsdTestSupport.h"

using osdtest::Fsid;
using osdtest::OsdLayout;
using osdtest::OsdTree;
using osdtest::PvsStub;
using osdtest::ScriptedSystem;
using osdtest::TestInventory;

namespace {

const std::string kFsid = Fsid(1);

}  // namespace

TEST(CheckBcacheName, CountsNamesLongerThanBcacheThatBeginWithIt)
{
    struct Case {
        const char* name;
        int expected;
    };
    const Case kCases[] = {
        {"bcache0", 0},   {"bcache12", 0}, {"bcache0p1", 0}, {"bcache", -1},  {"bcach0", -1},
        {"Bcache0", -1},  {"xbcache0", -1}, {"sdb", -1},      {"", -1},        {"bcacheX", 0},
    };
    OsdComFun probe;
    for (const Case& c : kCases) {
        EXPECT_EQ(probe.CheckBcacheName(c.name), c.expected) << c.name;
    }
}

TEST(GetOsdType, CodesTheWholeFirstLineOfTypeCaseSensitively)
{
    struct Case {
        const char* content;
        int32_t engineType;
    };
    const Case kCases[] = {
        {"bluestore\n", kEngineBlueStore},
        {"bluestore", kEngineBlueStore},
        {"bluestore\nfilestore\n", kEngineBlueStore},
        {"filestore\n", kEngineFileStore},
        {"kvstore\n", kEngineKvStore},
        {"memstore\n", kEngineMemStore},
        {"bluestore \n", kEngineUnknown},
        {" bluestore\n", kEngineUnknown},
        {"BlueStore\n", kEngineUnknown},
        {"BLUESTORE\n", kEngineUnknown},
        {"bluestore\r\n", kEngineUnknown},
        {"seastore\n", kEngineUnknown},
        {"\n", kEngineUnknown},
        {"", kEngineUnknown},
    };
    OsdTree tree;
    TestInventory inventory(tree.OsdBase());
    int n = 0;
    for (const Case& c : kCases) {
        const std::string name = "osd" + std::to_string(n++);
        tree.AddOsd({name, c.content, kFsid + "\n", "bcache0", "nvme0n1"});
        OsdInfo info;
        ASSERT_EQ(inventory.GetOsdType(tree.OsdBase(), name, info), 0) << c.content;
        EXPECT_EQ(info.engineType, c.engineType) << c.content;
        EXPECT_EQ(info.fsid, kFsid);
        EXPECT_TRUE(info.block.empty());
        // The links are read for BlueStore only.
        const bool blueStore = c.engineType == kEngineBlueStore;
        EXPECT_EQ(info.blockLink, blueStore ? tree.DevPath("bcache0") : "") << c.content;
        EXPECT_EQ(info.dbLink, blueStore ? tree.DevPath("nvme0n1") : "") << c.content;
    }
}

TEST(GetOsdType, FailsWithoutATypeFile)
{
    OsdTree tree;
    tree.AddOsd({"osd0", "-", kFsid, "bcache0", "nvme0n1"});
    TestInventory inventory(tree.OsdBase());
    OsdInfo info;
    EXPECT_EQ(inventory.GetOsdType(tree.OsdBase(), "osd0", info), -1);
    EXPECT_EQ(inventory.GetOsdType(tree.OsdBase(), "osd-missing", info), -1);
}

TEST(GetOsdType, BlueStoreNeedsBothLinksAndAValidFsid)
{
    struct Case {
        OsdLayout layout;
        int expected;
    };
    const Case kCases[] = {
        {{"complete", "bluestore\n", kFsid, "bcache0", "nvme0n1"}, 0},
        {{"no-db", "bluestore\n", kFsid, "bcache0", ""}, -1},
        {{"no-block", "bluestore\n", kFsid, "", "nvme0n1"}, -1},
        {{"dangling-block", "bluestore\n", kFsid, "!bcache9", "nvme0n1"}, -1},
        {{"dangling-db", "bluestore\n", kFsid, "bcache0", "!nvme9n1"}, -1},
        {{"short-fsid", "bluestore\n", kFsid.substr(1), "bcache0", "nvme0n1"}, -1},
        {{"no-fsid", "bluestore\n", "-", "bcache0", "nvme0n1"}, -1},
        // FileStore and unknown stores need no links.
        {{"filestore", "filestore\n", kFsid, "", ""}, 0},
        {{"unknown", "bluestore2\n", kFsid, "", ""}, 0},
    };
    LogCapture log;
    OsdTree tree;
    TestInventory inventory(tree.OsdBase());
    for (const Case& c : kCases) {
        tree.AddOsd(c.layout);
        OsdInfo info;
        EXPECT_EQ(inventory.GetOsdType(tree.OsdBase(), c.layout.name, info), c.expected) << c.layout.name;
    }
    EXPECT_EQ(log.Count(tree.Path()), 0u);  // missing files and links are no news
}

TEST(GetOsdFsid, AcceptsAFirstLineOfExactly36Characters)
{
    struct Case {
        const char* label;
        std::string content;
        int expected;
        std::string fsid;
    };
    const std::string f35 = kFsid.substr(0, 35);
    const Case kCases[] = {
        {"36 with newline", kFsid + "\n", 0, kFsid},
        {"36 without newline", kFsid, 0, kFsid},
        {"36 then further lines", kFsid + "\nsecond line\nthird\n", 0, kFsid},
        {"35", f35 + "\n", -1, f35},
        {"37", kFsid + "x\n", -1, kFsid + "x"},
        {"36 then CR", kFsid + "\r\n", -1, kFsid + "\r"},
        {"empty first line", "\n" + kFsid + "\n", -1, ""},
        {"empty file", "", -1, ""},
    };
    LogCapture log;
    OsdTree tree;
    OsdComFun probe;
    int n = 0;
    for (const Case& c : kCases) {
        const std::string name = "osd" + std::to_string(n++);
        tree.AddOsd({name, "bluestore\n", c.content, "", ""});
        std::string fsid;
        EXPECT_EQ(probe.GetOsdFsid(tree.OsdBase(), name, fsid), c.expected) << c.label;
        // What was read stays in the string either way.
        EXPECT_EQ(fsid, c.fsid) << c.label;
    }
    EXPECT_EQ(log.Count(tree.Path()), 0u);
}

TEST(GetOsdFsid, FailsForAMissingFileOrAnEmptyBasePath)
{
    OsdTree tree;
    tree.AddOsd({"osd0", "bluestore\n", "-", "", ""});
    tree.AddOsd({"osd1", "bluestore\n", kFsid, "", ""});
    ScriptedSystem<OsdComFun> probe;
    std::string fsid;
    EXPECT_EQ(probe.GetOsdFsid(tree.OsdBase(), "osd0", fsid), -1);
    EXPECT_EQ(probe.GetOsdFsid(tree.OsdBase(), "absent", fsid), -1);
    EXPECT_EQ(probe.GetOsdFsid("", "osd1", fsid), -1);
    EXPECT_EQ(probe.GetOsdFsid(tree.OsdBase(), "osd1", fsid), 0);
    EXPECT_EQ(fsid, kFsid);
}

TEST(OsdProbes, RefuseEmptyAndDotLedNamesBeforeTouchingTheFileSystem)
{
    OsdTree tree;
    // Valid OSD content behind every refused name, so that only the name refuses.
    tree.AddBlueStore(".osd0", 1, "bcache0");
    tree.AddBlueStore("osd1", 2, "bcache1");
    const std::vector<std::pair<std::string, std::string>> kCases = {
        {tree.OsdBase(), ""},
        {tree.OsdBase(), ".osd0"},
        {tree.OsdBase(), "."},
        {tree.OsdBase(), ".."},
        {tree.OsdDir("osd1") + "/", "."},
    };
    TestInventory inventory(tree.OsdBase());
    for (const auto& [base, name] : kCases) {
        std::string fsid;
        EXPECT_EQ(inventory.GetOsdFsid(base, name, fsid), -1) << name;
        ScriptedSystem<OsdInfo> record;
        EXPECT_EQ(record.GetOsdLinks(base, name), -1) << name;
        EXPECT_EQ(record.GetOsdDetail(base, name), -1) << name;
        EXPECT_TRUE(record.accessCalls.empty()) << name;
        OsdInfo info;
        EXPECT_EQ(inventory.GetOsdType(base, name, info), -1) << name;
    }
    EXPECT_TRUE(inventory.accessCalls.empty());
}

TEST(GetOsdLinks, ReadsBothLinkTextsAsStored)
{
    struct Case {
        const char* label;
        std::string blockDev;
        std::string dbDev;
        int expected;
        bool blockRead;
        bool dbRead;
    };
    const Case kCases[] = {
        {"both", "bcache0", "nvme0n1", 0, true, true},
        {"same device", "bcache0", "bcache0", 0, true, true},
        {"lvm", "ceph-1/osd-block-1", "nvme0n1", 0, true, true},
        {"no block", "", "nvme0n1", -1, false, false},
        {"no block.db", "bcache0", "", -1, true, false},
        {"dangling block", "!bcache9", "nvme0n1", -1, false, false},
        {"dangling block.db", "bcache0", "!nvme9n1", -1, true, false},
    };
    OsdTree tree;
    int n = 0;
    for (const Case& c : kCases) {
        const std::string name = "osd" + std::to_string(n++);
        tree.AddOsd({name, "bluestore\n", kFsid, c.blockDev, c.dbDev});
        OsdInfo info;
        EXPECT_EQ(info.GetOsdLinks(tree.OsdBase(), name), c.expected) << c.label;
        EXPECT_EQ(info.blockLink, c.blockRead ? tree.DevPath(c.blockDev) : "") << c.label;
        EXPECT_EQ(info.dbLink, c.dbRead ? tree.DevPath(c.dbDev) : "") << c.label;
    }
}

TEST(GetOsdLinks, KeepsARelativeTargetUnresolved)
{
    OsdTree tree;
    tree.AddOsd({"osd0", "bluestore\n", kFsid, "", ""});
    tree.Dir().WriteFile("dev/bcache0", "");
    tree.Dir().WriteFile("dev/nvme0n1", "");
    tree.Dir().Symlink("osd/osd0/block", "../../dev/bcache0");
    tree.Dir().Symlink("osd/osd0/block.db", "../../dev/nvme0n1");
    OsdInfo info;
    ASSERT_EQ(info.GetOsdLinks(tree.OsdBase(), "osd0"), 0);
    EXPECT_EQ(info.blockLink, "../../dev/bcache0");
    EXPECT_EQ(info.dbLink, "../../dev/nvme0n1");
}

TEST(GetOsdLinks, FailsWhenALinkCannotBeRead)
{
    LogCapture log;
    OsdTree tree;
    tree.AddBlueStore("osd0", 1, "bcache0");
    // A plain file where the link should be: it exists, but readlink refuses it.
    tree.AddOsd({"osd1", "bluestore\n", kFsid, "", ""});
    tree.Dir().WriteFile("osd/osd1/block", "");
    OsdInfo plain;
    EXPECT_EQ(plain.GetOsdLinks(tree.OsdBase(), "osd1"), -1);
    EXPECT_TRUE(plain.blockLink.empty());

    ScriptedSystem<OsdInfo> record;
    record.readLinkFault = [](const std::string& path) {
        return path.size() >= 9 && path.compare(path.size() - 9, 9, "/block.db") == 0 ? EIO : 0;
    };
    EXPECT_EQ(record.GetOsdLinks(tree.OsdBase(), "osd0"), -1);
    EXPECT_EQ(record.blockLink, tree.DevPath("bcache0"));  // the first link stays
    EXPECT_TRUE(record.dbLink.empty());
    EXPECT_EQ(log.Count("[ERROR][readlink " + tree.OsdDir("osd1") + "/block error:22 Invalid argument]"), 1u);
    EXPECT_EQ(log.Count("[ERROR][readlink " + tree.OsdDir("osd0") + "/block.db error:5 Input/output error]"), 1u);
}

namespace {

class FsidCountingInfo : public OsdInfo {
public:
    int fsidCalls = 0;
    int GetOsdFsid(const std::string& basePath, const std::string& name, std::string& fsid) override
    {
        ++fsidCalls;
        return OsdInfo::GetOsdFsid(basePath, name, fsid);
    }
};

}  // namespace

TEST(GetOsdDetail, ReadsTheFsidThroughTheRecordAndLinksOnlyForBlueStore)
{
    OsdTree tree;
    tree.AddOsd({"blue", "bluestore\n", kFsid, "bcache0", "nvme0n1"});
    tree.AddOsd({"file", "filestore\n", kFsid, "bcache0", "nvme0n1"});
    tree.AddOsd({"badfsid", "bluestore\n", kFsid + "0", "bcache0", "nvme0n1"});

    FsidCountingInfo blue;
    blue.engineType = kEngineBlueStore;
    EXPECT_EQ(blue.GetOsdDetail(tree.OsdBase(), "blue"), 0);
    EXPECT_EQ(blue.fsidCalls, 1);
    EXPECT_EQ(blue.fsid, kFsid);
    EXPECT_EQ(blue.blockLink, tree.DevPath("bcache0"));
    EXPECT_EQ(blue.dbLink, tree.DevPath("nvme0n1"));

    FsidCountingInfo file;
    file.engineType = kEngineFileStore;
    EXPECT_EQ(file.GetOsdDetail(tree.OsdBase(), "file"), 0);
    EXPECT_TRUE(file.blockLink.empty());
    EXPECT_TRUE(file.dbLink.empty());

    FsidCountingInfo bad;
    bad.engineType = kEngineBlueStore;
    EXPECT_EQ(bad.GetOsdDetail(tree.OsdBase(), "badfsid"), -1);
    EXPECT_TRUE(bad.blockLink.empty());
}

TEST(OsdInfo, IsACopyableValue)
{
    OsdInfo a;
    a.block = "bcache0";
    a.fsid = kFsid;
    a.engineType = kEngineBlueStore;
    a.blockLink = "/dev/bcache0";
    a.dbLink = "/dev/nvme0n1";
    OsdInfo b(a);
    OsdInfo c;
    c = a;
    for (const OsdInfo* r : {&b, &c}) {
        EXPECT_EQ(r->block, a.block);
        EXPECT_EQ(r->fsid, a.fsid);
        EXPECT_EQ(r->engineType, a.engineType);
        EXPECT_EQ(r->blockLink, a.blockLink);
        EXPECT_EQ(r->dbLink, a.dbLink);
    }
}

TEST(IsLvmPv, FindsTheDeviceFollowedByASpaceInThePvsListing)
{
    struct Case {
        const char* label;
        std::string listing;
        const char* name;
        bool expected;
    };
    const Case kCases[] = {
        {"listed", PvsStub::Listing({{"bcache0", "ceph-1"}}), "bcache0", true},
        {"listed without a group", PvsStub::Listing({{"bcache0", ""}}), "bcache0", true},
        {"only bcache10 listed", PvsStub::Listing({{"bcache10", "vg"}}), "bcache1", false},
        {"bcache1 after bcache10", PvsStub::Listing({{"bcache10", "vg"}, {"bcache1", "vg2"}}), "bcache1", true},
        {"only bcache1 listed", PvsStub::Listing({{"bcache1", "vg"}}), "bcache10", false},
        {"heading only", PvsStub::Listing({}), "bcache0", false},
        {"no output", "", "bcache0", false},
        {"no space after the name", "  /dev/bcache0\n", "bcache0", false},
        // Lines longer than 255 characters are searched in pieces.
        {"pattern across a 255-byte piece", std::string(250, ' ') + "/dev/bcache0 vg\n", "bcache0", false},
        {"pattern inside the second piece", std::string(260, ' ') + "/dev/bcache0 vg\n", "bcache0", true},
    };
    for (const Case& c : kCases) {
        ScriptedSystem<OsdComFun> probe;
        probe.scriptPvs = true;
        probe.pvsOutput = c.listing;
        EXPECT_EQ(probe.IsLvmPv(c.name), c.expected) << c.label;
        EXPECT_EQ(probe.popenCommands, std::vector<std::string>{"pvs|r"}) << c.label;
        EXPECT_EQ(probe.pcloseCalls, 1) << c.label;
        EXPECT_EQ(probe.openPipes, 0) << c.label;
    }
}

TEST(IsLvmPv, StopsReadingAtTheFirstMatch)
{
    ScriptedSystem<OsdComFun> probe;
    probe.scriptPvs = true;
    probe.pvsOutput = PvsStub::Listing({{"bcache0", "a"}, {"bcache1", "b"}, {"bcache2", "c"}});
    EXPECT_TRUE(probe.IsLvmPv("bcache0"));
    EXPECT_EQ(probe.fgetsCalls, 2);  // heading, then the match
    EXPECT_EQ(probe.pcloseCalls, 1);
}

TEST(IsLvmPv, FalseWithoutClosingWhenPvsCannotStart)
{
    LogCapture log;
    ScriptedSystem<OsdComFun> probe;
    probe.popenErrno = EMFILE;
    EXPECT_FALSE(probe.IsLvmPv("bcache0"));
    EXPECT_EQ(probe.fgetsCalls, 0);
    EXPECT_EQ(probe.pcloseCalls, 0);
    EXPECT_GE(log.Count("[ERROR][popen error: 24]"), 1u);
}

TEST(IsLvmPv, RunsPvsThroughTheShell)
{
    PvsStub pvs;
    pvs.SetListing(PvsStub::Listing({{"bcache3", "vg3"}}));
    ScriptedSystem<OsdComFun> probe;
    EXPECT_TRUE(probe.IsLvmPv("bcache3"));
    EXPECT_FALSE(probe.IsLvmPv("bcache0"));
    EXPECT_EQ(probe.openPipes, 0);
    const std::vector<std::string> calls = pvs.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "0 ");
}

TEST(GetVgName, TakesTheSingleAnswerLineWithoutItsLeadingSpaces)
{
    struct Case {
        const char* label;
        bool listed;
        bool answers;
        std::string answer;
        int expected;
        std::string vg;
    };
    const Case kCases[] = {
        {"volume group", true, true, "  vgtest\n", 0, "vgtest"},
        {"ceph group", true, true, "  ceph-1f2e\n", 0, "ceph-1f2e"},
        {"no final newline", true, true, "  vgtest", 0, "vgtest"},
        {"trailing characters stay", true, true, "  vg x \n", 0, "vg x "},
        {"only spaces are stripped", true, true, " \tvg\n", 0, "\tvg"},
        {"physical volume without a group", true, true, "    \n", -1, "keep"},
        {"empty answer line", true, true, "\n", -1, "keep"},
        {"no answer", true, true, "", -1, "keep"},
        {"two lines", true, true, "  vgA\n  vgB\n", -1, "keep"},
        {"query fails", true, false, "", -1, "keep"},
        {"not a physical volume", false, true, "  vgtest\n", -1, "keep"},
    };
    for (const Case& c : kCases) {
        PvsStub pvs;
        pvs.SetListing(PvsStub::Listing(c.listed ? std::vector<std::pair<std::string, std::string>>{{"bcache0", "x"}}
                                                 : std::vector<std::pair<std::string, std::string>>{{"bcache1", "x"}}));
        if (c.answers) {
            pvs.SetVgAnswer("bcache0", c.answer);
        }
        OsdComFun probe;
        std::string vg = "keep";
        EXPECT_EQ(probe.GetVgName("bcache0", vg), c.expected) << c.label;
        EXPECT_EQ(vg, c.vg) << c.label;
        const std::vector<std::string> calls = pvs.Calls();
        if (c.listed) {
            EXPECT_EQ(calls, (std::vector<std::string>{"0 ", "0 --noheadings -o vg_name /dev/bcache0"})) << c.label;
        } else {
            EXPECT_EQ(calls, std::vector<std::string>{"0 "}) << c.label;  // no query for a non-PV
        }
    }
}

TEST(GetVgName, AnUnsafeDeviceNameIsNeverPutIntoACommand)
{
    PvsStub pvs;
    pvs.SetListing(PvsStub::Listing({{"bcache0;id", "vg"}, {"bcache0.1", "vg"}}));
    pvs.SetVgAnswer("bcache0;id", "  vg\n");
    pvs.SetVgAnswer("bcache0.1", "  vg\n");
    OsdComFun probe;
    for (const char* name : {"bcache0;id", "bcache0.1"}) {
        std::string vg;
        EXPECT_EQ(probe.GetVgName(name, vg), -1) << name;
        EXPECT_TRUE(vg.empty());
    }
    // Only the fixed listing ran, once per device.
    EXPECT_EQ(pvs.Calls(), (std::vector<std::string>{"0 ", "0 "}));
}

TEST(OsdProbes, CountOnlyFailuresThatPass)
{
    struct Case {
        const char* label;
        std::function<void(ScriptedSystem<OsdInfo>&)> inject;
        unsigned long counted;
        const char* logged;  // "" for no message
    };
    const Case kCases[] = {
        {"readlink EIO", [](auto& r) { r.readLinkFault = [](const std::string&) { return EIO; }; }, 1,
         "[ERROR][readlink "},
        {"readlink EINVAL", [](auto& r) { r.readLinkFault = [](const std::string&) { return EINVAL; }; }, 0,
         "[ERROR][readlink "},
        {"readlink ENOENT", [](auto& r) { r.readLinkFault = [](const std::string&) { return ENOENT; }; }, 0,
         "[ERROR][readlink "},
        {"fsid read EIO", [](auto& r) { r.getLineFault = [](const std::string&) { return EIO; }; }, 1,
         "[ERROR][read "},
        {"fsid access EMFILE",
         [](auto& r) {
             r.accessFault = [](const std::string& p, int) { return p.find("/fsid") != std::string::npos ? EMFILE : 0; };
         },
         1, "[ERROR][access "},
        {"fsid access ENOENT", [](auto& r) { r.accessFault = [](const std::string&, int) { return ENOENT; }; }, 0, ""},
    };
    OsdTree tree;
    tree.AddBlueStore("osd0", 1, "bcache0");
    for (const Case& c : kCases) {
        LogCapture log;
        ScriptedSystem<OsdInfo> record;
        record.engineType = kEngineBlueStore;
        c.inject(record);
        const unsigned long before = ProbeFailureCount();
        EXPECT_EQ(record.GetOsdDetail(tree.OsdBase(), "osd0"), -1) << c.label;
        EXPECT_EQ(ProbeFailureCount() - before, c.counted) << c.label;
        EXPECT_EQ(log.Count(tree.Path()), std::string(c.logged).empty() ? 0u : 1u) << c.label;
        if (*c.logged != '\0') {
            EXPECT_EQ(log.Count(c.logged), 1u) << c.label;
        }
    }
}

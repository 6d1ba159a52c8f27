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

// The length cases below cut this string to 35 characters or extend it to 37, so it has to be
// exactly 36 characters long.
const std::string kFsid = Fsid(1);

}  // namespace

// The probe answers 0 for a match and -1 otherwise, not a boolean. At least one character must
// follow the prefix, so "bcache" alone fails. What follows is not checked to be a number:
// "bcacheX" and the partition-like "bcache0p1" both pass.
TEST(CheckBcacheName, CountsNamesLongerThanBcacheThatBeginWithIt)
{
    struct Case {
        const char* name;
        int expected;
    };
    const Case kCases[] = {
        {"bcache0", 0},  {"bcache12", 0},  {"bcache0p1", 0}, {"bcache", -1}, {"bcach0", -1},
        {"Bcache0", -1}, {"xbcache0", -1}, {"sdb", -1},      {"", -1},       {"bcacheX", 0},
    };
    OsdComFun probe;
    for (const Case& c : kCases) {
        EXPECT_EQ(probe.CheckBcacheName(c.name), c.expected) << c.name;
    }
}

// An unrecognised type is a result, not an error: GetOsdType still returns 0, reports
// kEngineUnknown and fills in the fsid. Only the newline is dropped before the comparison, so a
// trailing blank, a leading blank or a carriage return is enough to make "bluestore" unknown.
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
        // Each case gets a directory of its own, osd0 to osd13, so no file or link from an earlier
        // case can influence a later one.
        const std::string name = "osd" + std::to_string(n++);
        tree.AddOsd({name, c.content, kFsid + "\n", "bcache0", "nvme0n1"});
        OsdInfo info;
        // A failed call ends the test here, because the expectations below read the record that
        // the call fills.
        ASSERT_EQ(inventory.GetOsdType(tree.OsdBase(), name, info), 0) << c.content;
        EXPECT_EQ(info.engineType, c.engineType) << c.content;
        EXPECT_EQ(info.fsid, kFsid);
        // GetOsdType stores the link texts but leaves the device name in block unset, even for
        // BlueStore.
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
    // A "-" as file content leaves that file out, unlike "", which creates it empty. Everything
    // else in this OSD is valid, so the failure can only come from the type file.
    tree.AddOsd({"osd0", "-", kFsid, "bcache0", "nvme0n1"});
    TestInventory inventory(tree.OsdBase());
    OsdInfo info;
    EXPECT_EQ(inventory.GetOsdType(tree.OsdBase(), "osd0", info), -1);
    // Here the whole OSD directory is absent, which gives the same -1 as an absent type file.
    EXPECT_EQ(inventory.GetOsdType(tree.OsdBase(), "osd-missing", info), -1);
}

// For BlueStore one absent or dangling link, or a bad fsid, fails the whole call, even though the
// type itself was recognised.
TEST(GetOsdType, BlueStoreNeedsBothLinksAndAValidFsid)
{
    struct Case {
        OsdLayout layout;
        int expected;
    };
    // The layout fields are name, type content, fsid content, block device and block.db device. An
    // empty device makes no link, and a leading "!" makes a link whose target does not exist.
    // Dropping the first character of kFsid leaves 35, one short of the required length.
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

// Only the length of the first line decides; later lines are ignored. A carriage return counts as
// a character, so a 36-character fsid with a CRLF ending is read as 37 and refused.
TEST(GetOsdFsid, AcceptsAFirstLineOfExactly36Characters)
{
    struct Case {
        const char* label;
        std::string content;
        int expected;
        // The text expected in the output string, also when the call fails. Callers must therefore
        // go by the return value, not by whether the string is filled.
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
        // Declared inside the loop so that the value left by one case cannot satisfy the next.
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
    // osd1 holds a valid fsid, so the empty base path alone causes this failure; the next call
    // succeeds with the same name and the proper base.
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
    // In the last pair the base is the osd1 directory itself, so joining it with "." would reach
    // valid files. The name must be refused as given, whatever the joined path leads to.
    const std::vector<std::pair<std::string, std::string>> kCases = {
        {tree.OsdBase(), ""},   {tree.OsdBase(), ".osd0"},        {tree.OsdBase(), "."},
        {tree.OsdBase(), ".."}, {tree.OsdDir("osd1") + "/", "."},
    };
    TestInventory inventory(tree.OsdBase());
    for (const auto& [base, name] : kCases) {
        std::string fsid;
        EXPECT_EQ(inventory.GetOsdFsid(base, name, fsid), -1) << name;
        ScriptedSystem<OsdInfo> record;
        EXPECT_EQ(record.GetOsdLinks(base, name), -1) << name;
        EXPECT_EQ(record.GetOsdDetail(base, name), -1) << name;
        // An empty call list shows that the refusal came before the first access check, not from a
        // file that could not be found.
        EXPECT_TRUE(record.accessCalls.empty()) << name;
        OsdInfo info;
        EXPECT_EQ(inventory.GetOsdType(base, name, info), -1) << name;
    }
    // Checked once after the loop because the same inventory served every pair; a single access
    // check in any of them would show here.
    EXPECT_TRUE(inventory.accessCalls.empty());
}

// The block link is read first and block.db second, and the first failure ends the call. Without a
// usable block link neither text is stored; with only block.db failing, blockLink stays filled
// although the result is -1. Nothing requires the two links to name different devices.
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
        // The tree's links point into its own device directory, so the record is given that
        // directory before it reads them.
        info.SetOsdDevDir(tree.DevDir());
        EXPECT_EQ(info.GetOsdLinks(tree.OsdBase(), name), c.expected) << c.label;
        EXPECT_EQ(info.blockLink, c.blockRead ? tree.DevPath(c.blockDev) : "") << c.label;
        EXPECT_EQ(info.dbLink, c.dbRead ? tree.DevPath(c.dbDev) : "") << c.label;
    }
}

TEST(GetOsdLinks, RefusesARelativeTarget)
{
    // Resolved from the OSD directory, which its user controls: never followed.
    LogCapture log;
    OsdTree tree;
    tree.AddOsd({"osd0", "bluestore\n", kFsid, "", ""});
    // The target really exists: from osd/osd0, "../../dev/bcache0" leads to this file. The link is
    // thus refused for being relative, not for dangling.
    tree.Dir().WriteFile("dev/bcache0", "");
    tree.Dir().Symlink("osd/osd0/block", "../../dev/bcache0");
    OsdInfo info;
    info.SetOsdDevDir(tree.DevDir());
    EXPECT_EQ(info.GetOsdLinks(tree.OsdBase(), "osd0"), -1);
    EXPECT_TRUE(info.blockLink.empty());
    // There is no block.db link either, so -1 alone would not prove the refusal; this message ties
    // the failure to the relative block link.
    EXPECT_EQ(log.Count("[WARNING][OSD entry " + tree.OsdDir("osd0") + "/block refused: a relative link]"), 1u);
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
    plain.SetOsdDevDir(tree.DevDir());
    EXPECT_EQ(plain.GetOsdLinks(tree.OsdBase(), "osd1"), -1);
    EXPECT_TRUE(plain.blockLink.empty());

    ScriptedSystem<OsdInfo> record;
    record.SetOsdDevDir(tree.DevDir());
    // A fault hook returns the errno to inject, or 0 to let the call proceed. This one matches
    // paths ending in the nine characters "/block.db", so "/block" is still read normally. The
    // size test comes first because size() - 9 would wrap around for a shorter path.
    record.readLinkFault = [](const std::string& path) {
        return path.size() >= 9 && path.compare(path.size() - 9, 9, "/block.db") == 0 ? EIO : 0;
    };
    EXPECT_EQ(record.GetOsdLinks(tree.OsdBase(), "osd0"), -1);
    EXPECT_EQ(record.blockLink, tree.DevPath("bcache0"));  // the first link stays
    EXPECT_TRUE(record.dbLink.empty());
    // Error 22 comes from the real readlink on a plain file, while the error 5 below is the
    // injected EIO.
    EXPECT_EQ(log.Count("[ERROR][readlink " + tree.OsdDir("osd1") + "/block error:22 Invalid argument]"), 1u);
    EXPECT_EQ(log.Count("[ERROR][readlink " + tree.OsdDir("osd0") + "/block.db error:5 Input/output error]"), 1u);
}

namespace {

// Counts the calls and then delegates to the real method, which shows that GetOsdDetail goes
// through the virtual GetOsdFsid and that an override in a derived record takes effect.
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
    // The extra digit makes this fsid 37 characters long, one too many.
    tree.AddOsd({"badfsid", "bluestore\n", kFsid + "0", "bcache0", "nvme0n1"});

    FsidCountingInfo blue;
    blue.SetOsdDevDir(tree.DevDir());
    // Set before the call because GetOsdDetail decides by it whether to read the links.
    blue.engineType = kEngineBlueStore;
    EXPECT_EQ(blue.GetOsdDetail(tree.OsdBase(), "blue"), 0);
    EXPECT_EQ(blue.fsidCalls, 1);
    EXPECT_EQ(blue.fsid, kFsid);
    EXPECT_EQ(blue.blockLink, tree.DevPath("bcache0"));
    EXPECT_EQ(blue.dbLink, tree.DevPath("nvme0n1"));

    FsidCountingInfo file;
    file.engineType = kEngineFileStore;
    EXPECT_EQ(file.GetOsdDetail(tree.OsdBase(), "file"), 0);
    // The directory does have both links, so empty texts mean that they were skipped for
    // FileStore, not that they were absent.
    EXPECT_TRUE(file.blockLink.empty());
    EXPECT_TRUE(file.dbLink.empty());

    FsidCountingInfo bad;
    bad.engineType = kEngineBlueStore;
    EXPECT_EQ(bad.GetOsdDetail(tree.OsdBase(), "badfsid"), -1);
    // The fsid is read before the links, and its failure ends the call.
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
    // Copy construction and assignment are separate operations, so both results are compared field
    // by field. A new field in OsdInfo needs a line here to be covered.
    for (const OsdInfo* r : {&b, &c}) {
        EXPECT_EQ(r->block, a.block);
        EXPECT_EQ(r->fsid, a.fsid);
        EXPECT_EQ(r->engineType, a.engineType);
        EXPECT_EQ(r->blockLink, a.blockLink);
        EXPECT_EQ(r->dbLink, a.dbLink);
    }
}

// Errors that may clear up by themselves, such as EIO or EMFILE, add to the rebuild's failure
// count; EINVAL and ENOENT do not. Logging is decided separately: a readlink that fails with
// ENOENT is logged but not counted, while an access check with ENOENT is neither.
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
        {"fsid read EIO", [](auto& r) { r.getLineFault = [](const std::string&) { return EIO; }; }, 1, "[ERROR][read "},
        {"fsid access EMFILE",
         [](auto& r) {
             // Limited to the fsid file, so that access checks on other paths still give their
             // real answer.
             r.accessFault = [](const std::string& p, int) {
                 return p.find("/fsid") != std::string::npos ? EMFILE : 0;
             };
         },
         1, "[ERROR][access "},
        {"fsid access ENOENT", [](auto& r) { r.accessFault = [](const std::string&, int) { return ENOENT; }; }, 0, ""},
    };
    OsdTree tree;
    tree.AddBlueStore("osd0", 1, "bcache0");
    for (const Case& c : kCases) {
        LogCapture log;
        ScriptedSystem<OsdInfo> record;
        // Without this the links would not be read and the readlink faults would never be reached.
        record.engineType = kEngineBlueStore;
        c.inject(record);
        // A new scope for each case, opened before the probe runs, keeps the failures of one case
        // out of the next count.
        RebuildScope rebuild;
        EXPECT_EQ(record.GetOsdDetail(tree.OsdBase(), "osd0"), -1) << c.label;
        EXPECT_EQ(rebuild.Failures(), c.counted) << c.label;
        // The readlink faults would hit both links, yet one message and at most one counted
        // failure are expected, because the call stops at the first. This line limits the messages
        // that name the tree to one; the check below makes sure it is of the right kind.
        EXPECT_EQ(log.Count(tree.Path()), std::string(c.logged).empty() ? 0u : 1u) << c.label;
        if (*c.logged != '\0') {
            EXPECT_EQ(log.Count(c.logged), 1u) << c.label;
        }
    }
}

// The operator view as a table and as JSON, with names that try to break either.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OsdInfo.h"
#include "StatusFormat.h"

namespace {

// Checks the two renderings of a device list, FormatStatusTable and FormatStatusJson, and the
// helpers that escape names for them, largely against literal expected text. Row fills in a
// device's facts and takes the verdict from DecideVerdict, so the expected verdicts depend on that
// function's rules too. ThreeDevices and StackedDevices build lists shared by several tests.
// Hostile names go through both outputs because the table and the JSON escape by different rules.
// A JSON parser also reads a document back, as a check that does not depend on the literal layout.
DeviceStatus Row(const std::string& device, const std::string& disk, KernelCache kernel, DiskCache wce, OsdUse use,
                 const std::string& directory)
{
    DeviceStatus status;
    status.facts.device = device;
    status.facts.disk = disk;
    status.facts.kernel = kernel;
    status.facts.wce = wce;
    status.facts.osd.use = use;
    status.facts.osd.directory = directory;
    status.facts.osd.fsid = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";
    // Every use except NotBlueStore gets the BlueStore code, even None. For None it never shows,
    // since both outputs leave the type out when there is no OSD.
    status.facts.osd.engineType = use == OsdUse::NotBlueStore ? kEngineFileStore : kEngineBlueStore;
    // Has to come after the facts are filled in: the verdict is stored, and a later change to the
    // facts does not update it.
    status.verdict = DecideVerdict(status.facts);
    return status;
}

// One device that will be switched off and two left on for different reasons. The second keeps
// "left on" although its disk cache is already off, because its DB shares the device. The third
// has neither disk nor OSD and exercises the empty cells.
std::vector<DeviceStatus> ThreeDevices()
{
    return {
        Row("bcache0", "sdb", KernelCache::WriteBack, DiskCache::On, OsdUse::SeparateDb, "ceph-12"),
        Row("bcache1", "sdc", KernelCache::WriteThrough, DiskCache::Off, OsdUse::SameDevice, "ceph-13"),
        Row("bcache2", "", KernelCache::NoDisk, DiskCache::NoDisk, OsdUse::None, ""),
    };
}

TEST(FormatStatusTable, AlignedColumnsAndOneSummaryLine)
{
    // A column is as wide as its widest cell or heading plus two spaces: "bcache0" has 7
    // characters, so DISK starts 9 columns in. STACK comes last and gets no padding.
    EXPECT_EQ(
        FormatStatusTable(ThreeDevices()),
        "DEVICE   DISK  KERNEL         WCE  OSD      TYPE       DB           VERDICT                         STACK\n"
        "bcache0  sdb   write back     on   ceph-12  bluestore  elsewhere    will switch off                 -\n"
        "bcache1  sdc   write through  off  ceph-13  bluestore  same device  left on: DB on the same device  -\n"
        "bcache2  -     -              -    -        -          -            left on: no OSD                 -\n"
        "3 bcache devices: 0 protected, 1 will switch off, 2 left on, 0 unknown\n");
    // With no rows the headings alone set the widths, and the summary line is still printed.
    EXPECT_EQ(FormatStatusTable({}),
              "DEVICE  DISK  KERNEL  WCE  OSD  TYPE  DB  VERDICT  STACK\n"
              "0 bcache devices: 0 protected, 0 will switch off, 0 left on, 0 unknown\n");
}

TEST(FormatStatusTable, AHostileNameStaysOneCellOnOneLine)
{
    // The name tries to start a new line, clear the terminal and imitate further columns. Newline,
    // escape and space are therefore shown as \x0a, \x1b and \x20, and the tab in the directory as
    // \x09.
    std::vector<DeviceStatus> devices = {
        Row("bcache0\n\x1b[2Jfake row  x", "sdb", KernelCache::WriteBack, DiskCache::NoAnswer, OsdUse::NotBlueStore,
            "ceph\t1"),
    };
    // The device cell is 38 characters wide; the header pads to it.
    EXPECT_EQ(
        FormatStatusTable(devices),
        "DEVICE" + std::string(38 - 6 + 2, ' ') +
            "DISK  KERNEL      WCE        OSD        TYPE       DB  "
            "VERDICT                 STACK\n"
            "bcache0\\x0a\\x1b[2Jfake\\x20row\\x20\\x20x  sdb   write back  no answer  ceph\\x091  filestore  -   "
            "left on: not BlueStore  -\n"
            "1 bcache device: 0 protected, 0 will switch off, 1 left on, 0 unknown\n");
}

// Rows of OSDs whose data reaches the device through layers, one containerised.
std::vector<DeviceStatus> StackedDevices()
{
    // Row has already decided the verdict here; the stack and cluster set afterwards only affect
    // what is displayed.
    DeviceStatus crypt = Row("bcache0", "sdb", KernelCache::WriteBack, DiskCache::On, OsdUse::SeparateDb, "ceph-0");
    crypt.facts.osd.stackKnown = true;
    // A layer has a kind and a name, and either may be empty. With no name, as for dm-crypt, the
    // kind is shown alone.
    crypt.facts.osd.stack = {{"LV", "ceph-a/osd-block-1"}, {"dm-crypt", ""}};
    DeviceStatus raw = Row("bcache1", "sdc", KernelCache::WriteThrough, DiskCache::Off, OsdUse::SeparateDb, "osd.3");
    raw.facts.osd.cluster = "8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49";
    // A stack that is known but empty means the OSD sits directly on the device, so the output is
    // "bcache1" by itself. An unknown stack is shown as "-" in the table and null in the JSON.
    raw.facts.osd.stackKnown = true;
    DeviceStatus hostile = Row("bcache2", "sdd", KernelCache::WriteBack, DiskCache::On, OsdUse::SameDevice, "ceph-2");
    hostile.facts.osd.stackKnown = true;
    // The first layer has no kind, so its name stands alone. The second carries a space, an
    // escape, a quote and a byte that is not UTF-8, which the table and the JSON treat
    // differently.
    hostile.facts.osd.stack = {{"", "bcache2p1"}, {"dm", "a b\x1b\"\xff"}};
    return {crypt, raw, hostile};
}

TEST(FormatStatusTable, TheStackUpwardsFromTheDeviceAndTheClusterOfAContainerisedOsd)
{
    // Each arrow takes one column on a terminal: the columns stay aligned.
    EXPECT_EQ(
        FormatStatusTable(StackedDevices()),
        "DEVICE   DISK  KERNEL         WCE  OSD             TYPE       DB           VERDICT                         "
        "STACK\n"
        "bcache0  sdb   write back     on   ceph-0          bluestore  elsewhere    will switch off                 "
        "bcache0 \u2190 LV ceph-a/osd-block-1 \u2190 dm-crypt\n"
        "bcache1  sdc   write through  off  osd.3@8e4f0b2c  bluestore  elsewhere    protected                       "
        "bcache1\n"
        "bcache2  sdd   write back     on   ceph-2          bluestore  same device  left on: DB on the same device  "
        "bcache2 \u2190 bcache2p1 \u2190 dm a\\x20b\\x1b\"\\xff\n"
        "3 bcache devices: 1 protected, 1 will switch off, 1 left on, 0 unknown\n");
}

// The table shortens the cluster to its first eight characters, as in osd.3@8e4f0b2c, while the
// JSON must carry it whole. An empty cluster becomes null.
TEST(FormatStatusJson, TheStackAsOneStringAndTheWholeClusterFsid)
{
    const std::string json = FormatStatusJson(StackedDevices(), "0.1");
    EXPECT_NE(json.find("\"osd\": {\"directory\": \"ceph-0\", \"cluster\": null, "), std::string::npos) << json;
    // The closing brace in the searched text pins the stack as the last field of the osd object.
    EXPECT_NE(json.find("\"stack\": \"bcache0 \u2190 LV ceph-a/osd-block-1 \u2190 dm-crypt\"}"), std::string::npos);
    EXPECT_NE(json.find("\"osd\": {\"directory\": \"osd.3\", \"cluster\": \"8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49\", "),
              std::string::npos);
    EXPECT_NE(json.find("\"stack\": \"bcache1\"}"), std::string::npos);
    EXPECT_NE(json.find("\"stack\": \"bcache2 \u2190 bcache2p1 \u2190 dm a b\\u001b\\\"\\ufffd\"}"), std::string::npos);
}

TEST(PrintableName, EveryByteThatCouldBreakTheTable)
{
    struct Case {
        std::string name;
        const char* printed;
    };
    // A backslash is doubled so that a name really containing the text \x20 cannot be mistaken for
    // an escaped space. Bytes above 7f are escaped one by one, valid UTF-8 included, and quotes
    // pass unchanged. The name with a NUL needs its explicit length of 3, or the string would end
    // after "a".
    const Case kCases[] = {
        {"bcache0", "bcache0"},
        {"a b", "a\\x20b"},
        {"a\\b", "a\\\\b"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\"'`$", "\"'`$"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(PrintableName(c.name), c.printed);
    }
}

TEST(JsonString, EscapesAndKeepsTheDocumentValidUtf8)
{
    struct Case {
        std::string text;
        const char* json;
    };
    const Case kCases[] = {
        {"bcache0", "\"bcache0\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\r\x01\x1f\x7f", "\"\\n\\t\\u000d\\u0001\\u001f\\u007f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe\""},
        // Stray continuation byte, truncated sequence, overlong form, surrogate, past U+10FFFF.
        {"\x80", "\"\\ufffd\""},
        {"a\xc3", "\"a\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"/", "\"/\""},
    };
    for (const Case& c : kCases) {
        // The escaped form labels the case, since the raw text may hold control bytes or a NUL.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(JsonString(c.text), c.json);
    }
}

TEST(FormatStatusJson, OneDocumentWithStableFieldNames)
{
    // Compares the whole document, so a renamed, added or reordered field fails, as does a change
    // of spacing. A device without an OSD has null for the entire osd object, and the reason
    // repeats the part of the verdict after the colon, or is null when there is none.
    EXPECT_EQ(FormatStatusJson(ThreeDevices(), "0.1"),
              "{\n"
              "  \"version\": \"0.1\",\n"
              "  \"devices\": [\n"
              "    {\n"
              "      \"device\": \"bcache0\",\n"
              "      \"backing_disk\": \"sdb\",\n"
              "      \"kernel_write_cache\": \"write back\",\n"
              "      \"disk_write_cache\": \"on\",\n"
              "      \"osd\": {\"directory\": \"ceph-12\", \"cluster\": null, "
              "\"fsid\": \"7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10\", "
              "\"type\": \"bluestore\", \"db\": \"elsewhere\", \"source\": \"directory\", \"stack\": null},\n"
              "      \"verdict\": \"will switch off\",\n"
              "      \"verdict_kind\": \"will_switch_off\",\n"
              "      \"reason\": null\n"
              "    },\n"
              "    {\n"
              "      \"device\": \"bcache1\",\n"
              "      \"backing_disk\": \"sdc\",\n"
              "      \"kernel_write_cache\": \"write through\",\n"
              "      \"disk_write_cache\": \"off\",\n"
              "      \"osd\": {\"directory\": \"ceph-13\", \"cluster\": null, "
              "\"fsid\": \"7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10\", "
              "\"type\": \"bluestore\", \"db\": \"same device\", \"source\": \"directory\", \"stack\": null},\n"
              "      \"verdict\": \"left on: DB on the same device\",\n"
              "      \"verdict_kind\": \"left_on\",\n"
              "      \"reason\": \"DB on the same device\"\n"
              "    },\n"
              "    {\n"
              "      \"device\": \"bcache2\",\n"
              "      \"backing_disk\": null,\n"
              "      \"kernel_write_cache\": null,\n"
              "      \"disk_write_cache\": null,\n"
              "      \"osd\": null,\n"
              "      \"verdict\": \"left on: no OSD\",\n"
              "      \"verdict_kind\": \"left_on\",\n"
              "      \"reason\": \"no OSD\"\n"
              "    }\n"
              "  ],\n"
              "  \"summary\": {\"devices\": 3, \"protected\": 0, \"will_switch_off\": 1, \"left_on\": 2, "
              "\"unknown\": 0},\n"
              "  \"exit_status\": 1\n"
              "}\n");
    // With no devices the array closes on the same line, the counts are all zero and the exit
    // status is 0.
    EXPECT_EQ(FormatStatusJson({}, "0.1"),
              "{\n"
              "  \"version\": \"0.1\",\n"
              "  \"devices\": [],\n"
              "  \"summary\": {\"devices\": 0, \"protected\": 0, \"will_switch_off\": 0, \"left_on\": 0, "
              "\"unknown\": 0},\n"
              "  \"exit_status\": 0\n"
              "}\n");
}

TEST(FormatStatusJson, AnOsdWhoseDirectoryIsUnknownAndAHostileName)
{
    // An empty directory with a use other than None: the OSD is known but its directory is not.
    // The osd object must then stay, with a null directory, instead of becoming null as a whole.
    DeviceStatus status =
        Row("bcache\"0\x1b", "sdb", KernelCache::Unreadable, DiskCache::NoAnswer, OsdUse::SeparateDb, "");
    const std::string json = FormatStatusJson({status}, "0.1");
    EXPECT_NE(json.find("\"device\": \"bcache\\\"0\\u001b\",\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"kernel_write_cache\": \"unreadable\",\n      \"disk_write_cache\": \"no answer\""),
              std::string::npos);
    EXPECT_NE(json.find("\"osd\": {\"directory\": null, "), std::string::npos);
    // NoAnswer makes the verdict unknown here, whereas the FileStore row of the table test has the
    // same NoAnswer and is "left on": the OSD's type outranks the missing answer.
    EXPECT_NE(json.find("\"verdict\": \"unknown: disk does not report its write cache\",\n"
                        "      \"verdict_kind\": \"unknown\",\n"
                        "      \"reason\": \"disk does not report its write cache\"\n"),
              std::string::npos);
}

// The document as a JSON parser reads it: every string what it names, with each
// byte that is no UTF-8 read as U+FFFD, and the counts as numbers.
TEST(FormatStatusJson, AJsonParserReadsBackWhatItNames)
{
    std::vector<DeviceStatus> devices = ThreeDevices();
    // Mixes characters JSON must escape, a valid two-byte character, two bytes that can never
    // occur in UTF-8, and a three-byte sequence cut off after its second byte.
    devices.push_back(Row(std::string("bcache9 \x1b[2J\"\\\t\n\x7f\x01 \xc3\xa9 \xff\xfe \xe2\x86"), "sd\"x",
                          KernelCache::Unreadable, DiskCache::NoAnswer, OsdUse::SeparateDb, "ceph-\\1"));
    devices.back().facts.osd.cluster = "8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49";
    // The version is quoted text as well, so its quotes must be escaped too. Malformed output
    // makes parse throw, which fails the test.
    const nlohmann::json doc = nlohmann::json::parse(FormatStatusJson(devices, "0.1 \"x\""));
    EXPECT_EQ(doc.at("version"), "0.1 \"x\"");
    ASSERT_EQ(doc.at("devices").size(), 4U);
    const nlohmann::json& hostile = doc.at("devices").at(3);
    // The bytes ef bf bd are U+FFFD in UTF-8. The pair ff fe and the cut-off pair e2 86 each come
    // back as two of them, one per bad byte.
    EXPECT_EQ(hostile.at("device"),
              "bcache9 \x1b[2J\"\\\t\n\x7f\x01 \xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(hostile.at("backing_disk"), "sd\"x");
    EXPECT_EQ(hostile.at("osd").at("directory"), "ceph-\\1");
    EXPECT_EQ(hostile.at("osd").at("cluster"), "8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49");
    // No stack was recorded for this device, so null is expected, not the bare device name that a
    // known, empty stack gives.
    EXPECT_TRUE(hostile.at("osd").at("stack").is_null());
    EXPECT_TRUE(doc.at("devices").at(2).at("osd").is_null());
    EXPECT_EQ(doc.at("devices").at(1).at("reason"), "DB on the same device");
    EXPECT_EQ(doc.at("summary").at("devices"), 4);
    // The added fourth device has an unknown verdict, so this count stays at 1 while the number of
    // devices rises to 4.
    EXPECT_EQ(doc.at("summary").at("will_switch_off"), 1);
    // Ties the status written in the document to the one StatusExitCode computes for the same
    // list, so the two cannot drift apart.
    EXPECT_EQ(doc.at("exit_status"), StatusExitCode(devices));
    EXPECT_TRUE(nlohmann::json::parse(FormatStatusJson({}, "0.1")).at("devices").empty());
}

TEST(EngineTypeName, EveryCode)
{
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(EngineTypeName(kEngineBlueStore), "bluestore");
    EXPECT_STREQ(EngineTypeName(kEngineFileStore), "filestore");
    EXPECT_STREQ(EngineTypeName(kEngineKvStore), "kvstore");
    EXPECT_STREQ(EngineTypeName(kEngineMemStore), "memstore");
    EXPECT_STREQ(EngineTypeName(kEngineUnknown), "unknown");
}

}  // namespace

// Hostile content in /dev, in the OSD directories, in the switch file and in the
// LVM output: the daemon runs nothing it was not meant to run, keeps going, and
// still switches off the write cache of the disk that needs it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

constexpr const char* kFsid0 = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";
constexpr const char* kFsid1 = "e41b0c77-59a2-4f3d-8c1e-6b9d2a0f7e35";

void WriteRaw(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        // One disk that needs its cache off, whatever else the host holds.
        host.AddBcache("bcache0", "sdb");
        host.AddDisk("sdb");
        host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
        host.SetSwitchFile("g_manageBcache = false\n");
        // Run only if a name reached a shell unquoted.
        host.AddTool("marker", "#!/bin/sh\necho \"$0 $*\" >> " + host.StatePath("marker-ran") + "\n");
    }

    // Runs the daemon until the disk is off and `turns` more switch-file reads are
    // logged, then stops it; checks what every hostile case must leave behind.
    void RunAndCheck(const std::string& turnText, size_t turns)
    {
        SCOPED_TRACE("host " + host.Root());
        DaemonRun run = host.Start();
        ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdb return 0]", 1, std::chrono::seconds(30)));
        const size_t seen = host.CountLog(turnText);
        ASSERT_TRUE(run.WaitForLog(turnText, seen + turns, std::chrono::seconds(30)));
        EXPECT_EQ(run.Stop(std::chrono::seconds(40)), 0);
        EXPECT_EQ(host.CountLog("[INFO][change config of sdb succeed]"), 1U);
        EXPECT_EQ(host.DiskWce("sdb"), "0");
        EXPECT_EQ(ReadFile(host.StatePath("marker-ran")), "");
        const std::vector<std::string> lines = host.LogLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(LineBody(lines.back()), "[INFO][vaskor cache stop]");
    }

    FakeHost host;
};

TEST_F(HostileInput, DeviceNamesWithShellAndPathCharacters)
{
    const std::vector<std::string> names = {
        "bcache0;marker",
        "bcache$(marker)",
        "bcache`marker`",
        "bcache0|marker",
        "bcache0&&marker",
        "bcache0 marker",
        "bcache0'marker'",
        "bcache0\"marker\"",
        "bcache0\nmarker",
        "bcache0 -o marker",
        "bcache0\\marker",
        "bcache0>marker",
        "bcache" + std::string(249, 'x'),  // 255 bytes, the longest a name can be
        "bcache",
    };
    // LVM lists every one of them as a physical volume of a group; the stand-in
    // counts the arguments of every call.
    std::string listing;
    for (const std::string& name : names) {
        host.AddBlockNode(name);
        listing += "  /dev/" + name + "|vgx||\n";
    }
    WriteRaw(host.StatePath("pvs.listing"), listing);
    host.AddTool("pvs",
                 "#!/bin/sh\n"
                 "echo $# >> " +
                     host.StatePath("pvs.argc") +
                     "\n"
                     "cat " +
                     host.StatePath("pvs.listing") + "\n");
    RunAndCheck("[vaskor cache disable]", 2 * (names.size() + 1));

    for (const std::string& name : names) {
        if (name.find('\n') == std::string::npos) {
            EXPECT_GE(host.CountLog("[WARNING][GetBackendDev error:" + name + "]"), 2U) << name;
        }
    }
    // A line feed in a name is written escaped: every line of the log is one event.
    EXPECT_GE(host.CountLog("[WARNING][GetBackendDev error:bcache0\\x0amarker]"), 2U);
    for (const std::string& line : host.LogLines()) {
        EXPECT_THAT(line, ::testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} .*\]\[process\([0-9]+\)\]\[.*\])"));
    }
    // The fixed listing with its six arguments only: no name reaches a command.
    std::istringstream argc(ReadFile(host.StatePath("pvs.argc")));
    std::string count;
    size_t listings = 0;
    while (std::getline(argc, count)) {
        EXPECT_EQ(count, "6");
        ++listings;
    }
    EXPECT_GE(listings, 1U);
}

TEST_F(HostileInput, OsdDirectoriesWithBinaryHugeAndLinkedFiles)
{
    const std::string base = host.Root() + "/osd/";
    const std::string binary(
        "\x00\xff\xfe\n\x01\x80"
        "bluestore\x00\n",
        17);
    const std::string mebibyte(1 << 20, 'b');
    struct Dir {
        const char* name;
        std::function<void(const std::string& dir)> fill;
    };
    const Dir kDirs[] = {
        {"binary-type",
         [&](const std::string& d) {
             WriteRaw(d + "/type", binary);
             WriteRaw(d + "/fsid", kFsid1);
         }},
        {"binary-fsid",
         [&](const std::string& d) {
             WriteRaw(d + "/type", "bluestore\n");
             WriteRaw(d + "/fsid", binary);
         }},
        {"huge-type",
         [&](const std::string& d) {
             WriteRaw(d + "/type", mebibyte);
             WriteRaw(d + "/fsid", kFsid1);
         }},
        {"huge-fsid",
         [&](const std::string& d) {
             WriteRaw(d + "/type", "filestore\n");
             WriteRaw(d + "/fsid", mebibyte);
         }},
        {"mem-type",
         [&](const std::string& d) {
             ASSERT_EQ(::symlink("/proc/self/mem", (d + "/type").c_str()), 0);
             WriteRaw(d + "/fsid", kFsid1);
         }},
        {"mem-fsid",
         [&](const std::string& d) {
             WriteRaw(d + "/type", "bluestore\n");
             ASSERT_EQ(::symlink("/proc/self/mem", (d + "/fsid").c_str()), 0);
         }},
        {"zero-type",
         [&](const std::string& d) {
             ASSERT_EQ(::symlink("/dev/zero", (d + "/type").c_str()), 0);
             WriteRaw(d + "/fsid", kFsid1);
         }},
        {"fifo-fsid",
         [&](const std::string& d) {
             WriteRaw(d + "/type", "bluestore\n");
             ASSERT_EQ(::mkfifo((d + "/fsid").c_str(), 0644), 0);
         }},
        {"loop-files",
         [&](const std::string& d) {
             ASSERT_EQ(::symlink("fsid", (d + "/type").c_str()), 0);
             ASSERT_EQ(::symlink("type", (d + "/fsid").c_str()), 0);
         }},
        {"loop-links",
         [&](const std::string& d) {
             WriteRaw(d + "/type", "bluestore\n");
             WriteRaw(d + "/fsid", std::string(kFsid1) + "\n");
             ASSERT_EQ(::symlink("block.db", (d + "/block").c_str()), 0);
             ASSERT_EQ(::symlink("block", (d + "/block.db").c_str()), 0);
         }},
        {"mem-links",
         [&](const std::string& d) {
             WriteRaw(d + "/type", "bluestore\n");
             WriteRaw(d + "/fsid", std::string(kFsid1) + "\n");
             ASSERT_EQ(::symlink("/proc/self/mem", (d + "/block").c_str()), 0);
             ASSERT_EQ(::symlink("/proc/self/mem", (d + "/block.db").c_str()), 0);
         }},
        // Named like the device; its links would tie it to bcache0 if they were read.
        {"bcache0",
         [&](const std::string& d) {
             WriteRaw(d + "/type", "bluestore\n");
             WriteRaw(d + "/fsid", std::string(kFsid1) + "\n");
             ASSERT_EQ(::symlink("/dev/bcache0", (d + "/block").c_str()), 0);
         }},
        {"$(marker)",
         [&](const std::string& d) {
             WriteRaw(d + "/type", "bluestore\n");
             WriteRaw(d + "/fsid", std::string(kFsid1) + "\n");
         }},
    };
    for (const Dir& dir : kDirs) {
        ASSERT_EQ(::mkdir((base + dir.name).c_str(), 0755), 0);
        dir.fill(base + dir.name);
    }
    // A link to a directory in place of an OSD directory is not looked into.
    ASSERT_EQ(::symlink("/proc/self", (base + "ceph-link").c_str()), 0);
    RunAndCheck("[vaskor cache disable]", 2);
    // A link in a file's place is refused without being followed, once for all
    // passes: process memory is never read; the other directories stay in.
    EXPECT_EQ(host.CountLog("[WARNING][OSD entry /var/lib/ceph/osd/mem-type/type refused: a symbolic link]"), 1U);
    EXPECT_EQ(host.CountLog("[ERROR][read /var/lib/ceph/osd/mem-type/type"), 0U);
    EXPECT_GE(host.CountLog("UpdateOsdInfoList"), 1U);
}

// One OSD directory whose type file its user replaced by a link to itself: that
// OSD alone is unknown, and the other OSDs' disks, their view and their waits are
// as if it were not there.
TEST_F(HostileInput, ALinkLoopInOneOsdDirectoryHoldsBackNoOtherOsd)
{
    constexpr const char* kFsid2 = "0d6f3b21-8a4c-4e7b-9f15-2c8e7a3b9d60";
    host.AddBcache("bcache1", "sdc");
    host.AddDisk("sdc");
    host.AddOsd("ceph-1", "bluestore", kFsid1, "/dev/bcache1", "/dev/nvme0n1p2");
    host.AddBcache("bcache2", "sdd");
    host.AddDisk("sdd");
    host.AddOsd("ceph-2", "bluestore", kFsid2, "/dev/bcache2", "/dev/nvme0n1p3");
    const std::string type = host.Root() + "/osd/ceph-1/type";
    ASSERT_EQ(::unlink(type.c_str()), 0);
    ASSERT_EQ(::symlink("type", type.c_str()), 0);
    constexpr uid_t kCephUser = 64045;
    ASSERT_EQ(::lchown(type.c_str(), kCephUser, kCephUser), 0);
    // Left alone for long, so that the first pass's looks at the directories settle.
    for (const char* dir : {"ceph-0", "ceph-1", "ceph-2"}) {
        host.AgeOsd(dir);
    }
    host.AddTool("pvs", "#!/bin/sh\necho run >> " + host.StatePath("pvs-runs") + "\n");
    {
        DaemonRun run = host.Start();
        ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdd return 0]", 1, std::chrono::seconds(30)));
        const size_t seen = host.CountLog("[vaskor cache disable]");
        // Two more passes over the three devices.
        ASSERT_TRUE(run.WaitForLog("[vaskor cache disable]", seen + 6, std::chrono::seconds(30)));
        EXPECT_EQ(run.Stop(std::chrono::seconds(40)), 0);
    }
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.DiskWce("sdd"), "0");
    // Never followed, so it is just a link.
    EXPECT_EQ(host.CountLog("[WARNING][OSD entry /var/lib/ceph/osd/ceph-1/type refused: a symbolic link]"), 1U);
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
    EXPECT_EQ(host.CountLog("[INFO][UpdateOsdInfoList succeed]"), 1U);
    EXPECT_EQ(ReadFile(host.StatePath("pvs-runs")), "run\n");

    RunOptions view;
    view.args = {"--status"};
    DaemonRun status = host.Start(view);
    EXPECT_EQ(status.Wait(), 1);
    const std::vector<std::string> rows = StatusTableRows(host.Stdout());
    ASSERT_EQ(rows.size(), 5U);  // the heading, the devices and the summary
    EXPECT_THAT(rows[1], ::testing::StartsWith("bcache0 | sdb |"));
    EXPECT_THAT(rows[1], ::testing::HasSubstr("| protected |"));
    EXPECT_THAT(rows[2], ::testing::HasSubstr("| - | - | - | unknown: OSD directory not readable |"));
    EXPECT_THAT(rows[3], ::testing::HasSubstr("| protected |"));

    // The wait of another OSD ends as soon as its disk is seen protected.
    view.args = {"--status", "--osd", "ceph-2", "--wait", "30"};
    const auto started = std::chrono::steady_clock::now();
    DaemonRun wait = host.Start(view);
    EXPECT_EQ(wait.Wait(std::chrono::seconds(60)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

struct SwitchPlant {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* message;  // logged in every device turn
};

void PrintTo(const SwitchPlant& plant, std::ostream* out) { *out << plant.name; }

class HostileSwitchFile : public HostileInput, public ::testing::WithParamInterface<SwitchPlant> {};

TEST_P(HostileSwitchFile, IsReadWithoutBlockingAndTheDiskStillGoesOff)
{
    const std::string path = host.Root() + "/etc/dorvane.conf";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    GetParam().make(path);
    RunAndCheck(GetParam().message, 2);
    EXPECT_EQ(host.CountLog("[vaskor cache enable]"), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, HostileSwitchFile,
    ::testing::Values(
        SwitchPlant{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                    "[WARNING][file dorvane.conf do not exist]"},
        SwitchPlant{"Directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
                    "[WARNING][file dorvane.conf do not exist]"},
        SwitchPlant{"OneMebibyteLine",
                    [](const std::string& p) { WriteRaw(p, "g_manageBcache = " + std::string(1 << 20, 't') + "\n"); },
                    "[WARNING][check file dorvane.conf, reference format: g_manageBcache = true/false]"},
        SwitchPlant{"NulInTheValue",
                    [](const std::string& p) { WriteRaw(p, std::string("g_manageBcache = tr\0ue\n", 23)); },
                    "[WARNING][dorvane.conf have a wrong value]"},
        SwitchPlant{"ValueBeginningWithTrue", [](const std::string& p) { WriteRaw(p, "g_manageBcache = trueish\n"); },
                    "[WARNING][dorvane.conf have a wrong value]"}),
    [](const ::testing::TestParamInfo<SwitchPlant>& info) { return std::string(info.param.name); });

struct PvsOutput {
    const char* name;
    std::string listing;  // what the LVM listing prints
};

void PrintTo(const PvsOutput& output, std::ostream* out) { *out << output.name; }

std::string ManyLines()
{
    std::string text = "  PV|VG|LV|LV Tags\n";
    for (int i = 0; i < 10000; ++i) {
        text += "  /dev/sd" + std::to_string(i) + "|vg" + std::to_string(i) + "|osd-block-" + std::to_string(i) +
                "|ceph.type=block,ceph.osd_id=" + std::to_string(i) + "\n";
    }
    return text;
}

std::string LongLines()
{
    // The device's own entry at the end of a line of 100 KiB, which arrives in pieces,
    // and a second such line with shell escapes: lines that long name no device, so
    // nothing ties the device to a group and its own name is searched.
    return std::string(100 * 1024, 'x') + " /dev/bcache0|vgx||\n" + std::string(100 * 1024, 'y') +
           "$(marker) `marker`\n";
}

class HostilePvs : public HostileInput, public ::testing::WithParamInterface<PvsOutput> {};

TEST_P(HostilePvs, OutputIsReadWithinBoundsAndTheDiskStillGoesOff)
{
    WriteRaw(host.StatePath("pvs.listing"), GetParam().listing);
    host.AddTool("pvs",
                 "#!/bin/sh\n"
                 "if [ \"$1\" = --noheadings ]; then cat " +
                     host.StatePath("pvs.listing") +
                     "; exit 0; fi\n"
                     "cat " +
                     host.StatePath("pvs.listing") + "\n");
    RunAndCheck("[vaskor cache disable]", 2);
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
}

INSTANTIATE_TEST_SUITE_P(Outputs, HostilePvs,
                         ::testing::Values(PvsOutput{"TenThousandLines", ManyLines()},
                                           PvsOutput{"HundredKibLines", LongLines()},
                                           PvsOutput{"BinaryBytes", std::string("\0\xff\n\x80/dev/bcache0\0 \n", 19)}),
                         [](const ::testing::TestParamInfo<PvsOutput>& info) { return std::string(info.param.name); });

// An OSD directory named with 250 control bytes whose fsid is a link: the warning
// that refuses it is longer than a line once escaped, and loses its middle rather
// than the line. The daemon runs as under systemd, its standard error the journal
// stream that $JOURNAL_STREAM names: the warning goes there too, with its priority.
TEST_F(HostileInput, ARefusedEntryWithALongNameReachesTheLogAndTheJournal)
{
    const std::string name(250, '\x01');
    host.AddOsd(name, "bluestore", kFsid1, "/dev/bcache1", "/dev/nvme0n1p2");
    const std::string fsid = host.Root() + "/osd/" + name + "/fsid";
    ASSERT_EQ(::unlink(fsid.c_str()), 0);
    ASSERT_EQ(::symlink("type", fsid.c_str()), 0);
    host.AgeOsd(name);

    int journal[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(journal[0], &st), 0);
    RunOptions options;
    options.env = {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
    // The daemon inherits this process's standard error, made the stream for the start.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    (void)::dup2(journal[0], STDERR_FILENO);
    DaemonRun run = host.Start(options);
    (void)::dup2(saved, STDERR_FILENO);
    (void)::close(saved);
    (void)::close(journal[0]);
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdb return 0]", 1, std::chrono::seconds(30)));
    EXPECT_EQ(run.Stop(std::chrono::seconds(40)), 0);

    std::string escaped;
    for (int i = 0; i < 100; ++i) {
        escaped += "\\x01";
    }
    const std::string start = "OSD entry /var/lib/ceph/osd/" + escaped;
    const std::string end = escaped + "/fsid refused: a symbolic link";
    // Every WARNING and ERROR line of the log is copied, as the file holds its message.
    std::string warning;
    std::string copied;
    for (const std::string& line : host.LogLines()) {
        const std::string body = LineBody(line);
        for (const auto& [tag, priority] : {std::pair{"[WARNING][", "<4>"}, std::pair{"[ERROR][", "<3>"}}) {
            if (body.rfind(tag, 0) == 0) {
                copied += priority + body.substr(std::strlen(tag), body.size() - std::strlen(tag) - 1) + "\n";
            }
        }
        if (body.rfind("[WARNING][OSD entry ", 0) == 0) {
            EXPECT_TRUE(warning.empty()) << line;
            warning = body;
        }
    }
    EXPECT_THAT(warning, ::testing::StartsWith("[WARNING][" + start));
    EXPECT_THAT(warning, ::testing::HasSubstr("\\x01...(truncated)...\\x01"));
    EXPECT_THAT(warning, ::testing::EndsWith(end + "]"));

    std::string received;
    char buf[8192];
    for (ssize_t n = ::recv(journal[1], buf, sizeof(buf), MSG_DONTWAIT); n > 0;
         n = ::recv(journal[1], buf, sizeof(buf), MSG_DONTWAIT)) {
        received.append(buf, static_cast<size_t>(n));
    }
    (void)::close(journal[1]);
    // INFO lines stay in the file alone.
    EXPECT_EQ(received, copied);
    EXPECT_THAT(received, ::testing::HasSubstr("<4>" + start));
}

}  // namespace

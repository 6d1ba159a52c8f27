// The operator view, vaskor_cache --status, on simulated hosts: what it shows before
// and after the daemon's pass, its exit status, and that it changes nothing.
#include <unistd.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DemoHost.h"
#include "FakeHost.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// These OSD ids are shared between tests, which is harmless because each test builds its own host.
constexpr const char* kFsid0 = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";
constexpr const char* kFsid1 = "e41b0c77-59a2-4f3d-8c1e-6b9d2a0f7e35";

// The -1 is a value that no expectation here accepts, so a result that was never filled in cannot
// pass for a real exit status.
struct StatusResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Judging by the expected rows, cells come back joined by " | ", the heading is row 0 and the
// summary line is last. A host with n devices therefore gives n + 2 rows, and device i of the
// listing is row i + 1.
std::vector<std::string> Rows(const std::string& table) { return StatusTableRows(table); }

// googletest constructs the fixture anew for each test, so the commands, logs and faults recorded
// by `host` start empty each time. Within one test they add up over several runs, which is why
// some tests take a count first and look only at what came later.
class Status : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        // Written before the test body, so the view and any daemon started beside it both begin
        // with this setting. A skipped test returns before this point.
        host.SetSwitchFile("g_manageBcache = false\n");
    }

    // Runs the program to its end and only then reads both streams, so the output is complete.
    // `options` is a copy whose `args` are replaced: arguments a caller has put there are lost.
    // The wait uses the default bound of `Wait`; a run expected to take longer has to call
    // `host.Start` itself.
    StatusResult Run(std::vector<std::string> args, RunOptions options = RunOptions()) const
    {
        options.args = std::move(args);
        DaemonRun run = host.Start(options);
        StatusResult result;
        result.exitStatus = run.Wait();
        result.out = host.Stdout();
        result.err = host.Stderr();
        return result;
    }

    // Every command the disks received is a read of the current values of the
    // caching page (08h, page control 0).
    void ExpectOnlyModeSense(const std::vector<std::string>& disks) const
    {
        // A disk that received no command at all passes this check. A test that needs the disk to
        // have been asked must also assert that its command list is not empty.
        for (const std::string& disk : disks) {
            for (const std::string& command : host.DiskCommands(disk)) {
                // `MatchesRegex` has to match the whole command. 5a and 1a are the opcodes of the
                // 10-byte and 6-byte MODE SENSE; a MODE SELECT (55 or 15), which could change the
                // cache setting, fails here.
                EXPECT_THAT(command, ::testing::MatchesRegex(R"(MODE SENSE\((10|6)\) (5a|1a) 00 08 00 .*)")) << disk;
            }
        }
    }

    FakeHost host;
};

// Takes the view, lets the daemon make its pass, then takes the view again. Only bcache0 may
// differ between the two: its verdict goes from "will switch off" to "protected", and the exit
// status from 1 to 0. bcache1 stays "left on" both times, so a disk left on purposely does not
// raise the status.
TEST_F(Status, DemonstrationHostBeforeAndAfterOnePassOfTheDaemon)
{
    BuildDemoHost(host);
    const StatusResult before = Run({"--status"});
    EXPECT_EQ(before.exitStatus, 1) << before.err;
    EXPECT_THAT(Rows(before.out),
                ElementsAre("DEVICE | DISK | KERNEL | WCE | OSD | TYPE | DB | VERDICT | STACK",
                            "bcache0 | sdb | write back | on | ceph-0 | bluestore | elsewhere | will switch off | -",
                            "bcache1 | sdc | write back | on | ceph-1 | bluestore | same device | "
                            "left on: DB on the same device | -",
                            "bcache2 | sdd | write through | off | ceph-2 | bluestore | elsewhere | protected | -",
                            "3 bcache devices: 1 protected, 1 will switch off, 1 left on, 0 unknown"));
    EXPECT_THAT(before.err, IsEmpty());
    ExpectOnlyModeSense({"sdb", "sdc", "sdd"});
    for (const char* disk : {"sdb", "sdc", "sdd"}) {
        EXPECT_FALSE(host.DiskCommands(disk).empty()) << disk;  // each disk was asked
        EXPECT_EQ(host.ReadRescan(disk), "") << disk;
    }
    for (const char* bcache : {"bcache0", "bcache1", "bcache2"}) {
        EXPECT_TRUE(host.TuningRecords(bcache).empty()) << bcache;
    }
    // Nothing of the daemon's log came into being.
    EXPECT_NE(::access((host.Root() + "/log/vaskor_cache").c_str(), F_OK), 0);

    DaemonRun daemon = host.Start();
    // This message marks the end of the work on sdb. Stopping the daemon earlier could leave the
    // cache on and make the second view fail for no fault of its own.
    ASSERT_TRUE(daemon.WaitForLog("[sync device sdb return 0]"));
    ASSERT_EQ(daemon.Stop(), 0);
    // Read after the daemon has ended, so its last messages are included and nothing but the
    // second view could still change the file.
    const std::string logBefore = ReadFile(host.LogPath());
    // sdb has already received commands from the first view and from the daemon. Only those from
    // this index on belong to the second view.
    const size_t sdbCommands = host.DiskCommands("sdb").size();

    const StatusResult after = Run({"--status"});
    EXPECT_EQ(after.exitStatus, 0) << after.err;
    const std::vector<std::string> rows = Rows(after.out);
    // Heading, three devices and summary make 5; the assertion also guards the fixed indexes
    // below.
    ASSERT_EQ(rows.size(), 5U);
    EXPECT_EQ(rows[1], "bcache0 | sdb | write through | off | ceph-0 | bluestore | elsewhere | protected | -");
    EXPECT_EQ(rows[3], "bcache2 | sdd | write through | off | ceph-2 | bluestore | elsewhere | protected | -");
    EXPECT_EQ(rows[4], "3 bcache devices: 2 protected, 0 will switch off, 1 left on, 0 unknown");
    EXPECT_EQ(ReadFile(host.LogPath()), logBefore);
    const std::vector<std::string> sdb = host.DiskCommands("sdb");
    // Without a new command the loop below would run zero times and prove nothing.
    ASSERT_GT(sdb.size(), sdbCommands);
    for (size_t i = sdbCommands; i < sdb.size(); ++i) {
        EXPECT_THAT(sdb[i], StartsWith("MODE SENSE(10) 5a 00 08 00"));
    }
}

TEST_F(Status, EveryReasonToLeaveADiskAloneOrToDoubtIt)
{
    // No OSD at all; a partition node without sysfs entry.
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddBlockNode("bcache0p1");
    // Another object store whose block link names the device.
    host.AddBcache("bcache1", "sdc");
    host.AddDisk("sdc", "sata");
    host.AddOsd("ceph-1", "filestore", kFsid1, "/dev/bcache1");
    // BlueStore without block.db: the database lies on the data device.
    host.AddBcache("bcache2", "sdd");
    host.AddDisk("sdd", "sas");
    // No device for block.db is passed, in contrast to ceph-3 and ceph-10 below, and the DB column
    // turns from "elsewhere" to "same device".
    host.AddOsd("ceph-2", "bluestore", "0d5f8e21-6c4a-4b9e-a7d3-92e1f0c8b64a", "/dev/bcache2");
    // Protected by the daemon's rule, but the bcache device shows no backing disk.
    host.AddBcache("bcache3");
    host.AddOsd("ceph-3", "bluestore", kFsid0, "/dev/bcache3", "/dev/nvme0n1p1");
    // The kernel says write-through while the disk's cache is on: the daemon would
    // never send anything.
    host.AddBcache("bcache10", "sde");
    host.AddDisk("sde");
    // Must follow `AddDisk`, which leaves the disk's own cache on; only the kernel's report is
    // changed, so that the two contradict each other.
    host.SetReportedWriteCache("sde", "write through\n");
    host.AddOsd("ceph-10", "bluestore", "5b8f3c1e-2d4a-4e6f-9a0b-7c1d2e3f4a5b", "/dev/bcache10", "/dev/nvme0n1p3");

    const StatusResult result = Run({"--status"});
    // Nothing is about to be switched off here, so the 1 comes from the two unknown devices alone.
    EXPECT_EQ(result.exitStatus, 1);
    // The rows are in numeric order: bcache10 comes after bcache3, where plain string order would
    // put it before bcache2. The summary counts bcache0, bcache0p1, bcache1 and bcache2 as left
    // on, and bcache3 and bcache10 as unknown.
    EXPECT_THAT(Rows(result.out),
                ElementsAre("DEVICE | DISK | KERNEL | WCE | OSD | TYPE | DB | VERDICT | STACK",
                            "bcache0 | sdb | write back | on | - | - | - | left on: no OSD | -",
                            "bcache0p1 | - | - | - | - | - | - | left on: no OSD | -",
                            "bcache1 | sdc | write back | on | ceph-1 | filestore | - | left on: not BlueStore | -",
                            "bcache2 | sdd | write back | on | ceph-2 | bluestore | same device | "
                            "left on: DB on the same device | -",
                            "bcache3 | - | - | - | ceph-3 | bluestore | elsewhere | unknown: no backing disk | -",
                            "bcache10 | sde | write through | on | ceph-10 | bluestore | elsewhere | "
                            "unknown: disk cache on, kernel reports write through | -",
                            "6 bcache devices: 0 protected, 0 will switch off, 4 left on, 2 unknown"));
    // The daemon's own messages for what it could not resolve, on standard error.
    EXPECT_THAT(result.err, HasSubstr("vaskor_cache: ERROR: realpath /sys/block/bcache0p1/bcache error:2"));
    ExpectOnlyModeSense({"sdb", "sdc", "sdd", "sde"});
    EXPECT_NE(::access((host.Root() + "/log/vaskor_cache").c_str(), F_OK), 0);
}

TEST_F(Status, ManyLvmOsdsAreTiedToTheirDevicesAsTheDaemonTiesThem)
{
    // Twelve physical volumes, asked about side by side; the OSD directories are
    // listed in another order than the devices.
    constexpr int kDevices = 12;
    for (int i = 0; i < kDevices; ++i) {
        const std::string n = std::to_string(i);
        // Gives sdb for 0 up to sdm for 11.
        const std::string disk = std::string("sd") + static_cast<char>('b' + i);
        host.AddBcache("bcache" + n, disk);
        // Even-numbered disks have their cache on and odd ones off, which gives the 6 and 6 of the
        // summary.
        host.AddDisk(disk, "scsi", i % 2 == 0);
        host.AddPhysicalVolume("bcache" + n, "ceph-vg" + n);
        // Counts down while the devices count up: the first round adds bcache0 together with
        // ceph-11. The shared number in the volume group name is what ties bcache5 to ceph-5, so
        // pairing by position would give wrong rows.
        const std::string osd = std::to_string(kDevices - 1 - i);
        // The last group of a UUID has 12 digits: ten zeros here plus two for the OSD, so 5 is
        // padded to "05".
        const std::string fsid = "00000000-0000-4000-8000-0000000000" + (osd.size() < 2 ? "0" + osd : osd);
        host.AddOsd("ceph-" + osd, "bluestore", fsid, "/dev/ceph-vg" + osd + "/osd-block-" + osd,
                    "/dev/nvme0n1p" + osd);
    }
    const StatusResult result = Run({"--status"});
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    const std::vector<std::string> rows = Rows(result.out);
    ASSERT_EQ(rows.size(), kDevices + 2U);
    for (int i = 0; i < kDevices; ++i) {
        const std::string n = std::to_string(i);
        const std::string disk = std::string("sd") + static_cast<char>('b' + i);
        const bool on = i % 2 == 0;
        EXPECT_EQ(rows[i + 1], "bcache" + n + " | " + disk +
                                   (on ? " | write back | on | " : " | write through | off | ") + "ceph-" + n +
                                   " | bluestore | elsewhere | " + (on ? "will switch off" : "protected") + " | -");
    }
    EXPECT_EQ(rows.back(), "12 bcache devices: 6 protected, 6 will switch off, 0 left on, 0 unknown");
    EXPECT_THAT(result.err, IsEmpty());
}

TEST_F(Status, JsonDocumentWithAHostileDeviceName)
{
    // Holds a space, an escape sequence that clears a terminal, a quote and a backslash. The hex
    // escape ends at "[", which is no hex digit.
    const std::string hostile = "bcache9 \x1b[2J\"\\";
    host.AddBcache(hostile, "sdb");
    host.AddDisk("sdb", "scsi", false);
    const StatusResult json = Run({"--status", "--json"});
    EXPECT_EQ(json.exitStatus, 0) << json.err;
    EXPECT_THAT(json.out, StartsWith("{\n  \"version\": "));
    // JSON escapes the control character, the quote and the backslash, and keeps the space.
    EXPECT_THAT(json.out, HasSubstr("\"device\": \"bcache9 \\u001b[2J\\\"\\\\\",\n"
                                    "      \"backing_disk\": \"sdb\",\n"
                                    "      \"kernel_write_cache\": \"write through\",\n"
                                    "      \"disk_write_cache\": \"off\",\n"
                                    "      \"osd\": null,\n"
                                    "      \"verdict\": \"left on: no OSD\",\n"
                                    "      \"verdict_kind\": \"left_on\",\n"
                                    "      \"reason\": \"no OSD\"\n"));
    EXPECT_THAT(json.out, HasSubstr("\"exit_status\": 0\n}\n"));

    const StatusResult table = Run({"--status"});
    const std::vector<std::string> rows = Rows(table.out);
    ASSERT_EQ(rows.size(), 3U);
    // The table has its own escaping: the space and the control character become \x20 and \x1b,
    // the backslash is doubled and the quote stays. The raw escape character never reaches the
    // terminal.
    EXPECT_EQ(rows[1], "bcache9\\x20\\x1b[2J\"\\\\ | sdb | write through | off | - | - | - | left on: no OSD | -");
}

TEST_F(Status, CannotBeMadeWithoutRootOrWithoutDev)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    RunOptions lowered;
    // Lowering the effective user is enough for the refusal.
    lowered.euid = 65534;
    const StatusResult notRoot = Run({"--status"}, lowered);
    EXPECT_EQ(notRoot.exitStatus, 2);
    EXPECT_THAT(notRoot.out, IsEmpty());
    EXPECT_THAT(notRoot.err, HasSubstr("needs root"));

    // Error 5 is EIO, the "Input/output error" expected below. Even with --json standard output
    // stays empty, so a reader has to look at the exit status before parsing.
    host.AddFault("opendir =/dev 5 0 1");
    const StatusResult noDev = Run({"--status", "--json"});
    EXPECT_EQ(noDev.exitStatus, 2);
    EXPECT_THAT(noDev.out, IsEmpty());
    EXPECT_THAT(noDev.err, HasSubstr("vaskor_cache: cannot read /dev: Input/output error"));
    // Covers both runs: neither refusal came after a command had gone to the disk.
    EXPECT_TRUE(host.DiskCommands("sdb").empty());
}

TEST_F(Status, AnInventoryMetWithAPassingFailureLeavesEveryVerdictUnknown)
{
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/bcache0", "/dev/nvme0n1p1");
    // A missing block.db link would mean that the database is on the data device. EIO leaves that
    // open, so the verdict must be "unknown" and not "left on", and the OSD columns stay empty
    // although the block link names bcache0.
    host.AddFault("readlink %/block.db 5 0 1");
    const StatusResult result = Run({"--status"});
    EXPECT_EQ(result.exitStatus, 1);
    const std::vector<std::string> rows = Rows(result.out);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[1], "bcache0 | sdb | write back | on | - | - | - | unknown: OSD directories not fully read | -");
    EXPECT_THAT(
        result.err,
        HasSubstr("vaskor_cache: ERROR: readlink /var/lib/ceph/osd/ceph-0/block.db error:5 Input/output error"));
    ExpectOnlyModeSense({"sdb"});
}

TEST_F(Status, AnLvmOsdWhoseListingDoesNotAnswerIsUnknownNotLeftOn)
{
    // Only LVM ties the OSD to bcache0, and asking LVM about the device hangs.
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb");
    host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-6f1d/osd-block-2a1c", "/dev/nvme0n1p1");
    // Only a call with --noheadings hangs; a plain listing still answers. `exec` puts the sleep in
    // place of the shell, so ending the tool's process ends the sleep too and leaves no child
    // behind.
    host.AddTool("pvs",
                 "#!/bin/sh\n"
                 "case \"$*\" in *--noheadings*) exec sleep 100000 ;; esac\n"
                 "echo '  PV VG Fmt Attr PSize PFree'\n"
                 "echo '  /dev/bcache0 ceph-6f1d lvm2 a--  <10.00g 0'\n");
    RunOptions options;
    options.args = {"--status"};
    // Started directly because `Run` offers no way to lengthen the wait, and this view may take up
    // to the 30 s bound.
    DaemonRun run = host.Start(options);
    // The command's bound is 30 s.
    EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 1) << host.Stderr();
    // "left on: no OSD" would be a false statement here, since the OSD exists and only its tie to
    // the device could not be read.
    EXPECT_THAT(Rows(host.Stdout()),
                ElementsAre("DEVICE | DISK | KERNEL | WCE | OSD | TYPE | DB | VERDICT | STACK",
                            "bcache0 | sdb | write back | on | - | - | - | unknown: OSD directories not fully read | -",
                            "1 bcache device: 0 protected, 0 will switch off, 0 left on, 1 unknown"));
}

TEST_F(Status, HelpVersionAndUnknownArguments)
{
    const StatusResult help = Run({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_THAT(help.out, HasSubstr("vaskor_cache --status [--json]"));
    EXPECT_THAT(help.err, IsEmpty());

    const StatusResult version = Run({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_THAT(version.out, ::testing::MatchesRegex("vaskor_cache [0-9]+\\.[0-9]+.*\n"));

    // Usage for a wrong argument goes to standard error with status 2, while the requested --help
    // goes to standard output with 0.
    for (const char* bad : {"--stats", "status", "-s", ""}) {
        SCOPED_TRACE(bad);
        const StatusResult usage = Run({bad});
        EXPECT_EQ(usage.exitStatus, 2);
        EXPECT_THAT(usage.out, IsEmpty());
        EXPECT_THAT(usage.err, HasSubstr("usage: vaskor_cache"));
    }
    // None of them ran the daemon.
    EXPECT_NE(::access(host.LogPath().c_str(), F_OK), 0);
}

TEST_F(Status, BesideARunningDaemon)
{
    BuildDemoHost(host);
    DaemonRun daemon = host.Start();
    // Once sdb is dealt with, the view has a settled state to show; earlier it could still read
    // "will switch off".
    ASSERT_TRUE(daemon.WaitForLog("[sync device sdb return 0]"));
    const StatusResult during = Run({"--status"});
    EXPECT_EQ(during.exitStatus, 0) << during.err;
    EXPECT_THAT(during.out, HasSubstr("3 bcache devices: 2 protected"));
    // The daemon goes on with its passes and stops as usual.
    const size_t turns = host.CountLog("[vaskor cache enable]");
    ASSERT_TRUE(daemon.WaitForLog("[vaskor cache enable]", turns + 3));
    EXPECT_EQ(daemon.Stop(), 0);
    // Asks for a log without the word "error" over the daemon's whole run, including the time when
    // the view read the same disks.
    EXPECT_EQ(host.CountLog("error"), 0U);
}

}  // namespace

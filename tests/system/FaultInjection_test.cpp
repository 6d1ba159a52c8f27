// A sick host: one call of the daemon fails at one place in a pass (a table of
// them), or a share of all calls fails over many passes. The daemon does not
// crash, says what the failure was where its messages name one, leaves no
// descriptor open, and once the calls work again does the whole job: the disk's
// cache goes off and the tuning records keep coming.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

constexpr const char* kFsid0 = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";
// The pause the fault table gives the daemon between passes instead of 5 s.
constexpr int kPauseMs = 200;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

struct Fault {
    const char* name;
    const char* rule;     // a line of the fault table
    const char* message;  // a log line (or standard output text) it must give; "" for none named
    // The call gave wrong data without failing, so the rebuild that took it in is
    // complete as far as the daemon can tell; the test makes the host change
    // afterwards so that a rebuild runs again.
    bool needsRebuild = false;
    bool onStdout = false;  // the message is the log writer's own, on standard output
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        // The road of one event: an LVM OSD on bcache0 with its database elsewhere.
        host.AddBcache("bcache0", "sdb");
        host.AddDisk("sdb", "scsi", true);
        host.AddPhysicalVolume("bcache0", "ceph-6f1d");
        host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-6f1d/osd-block-2a1c", "/dev/nvme0n1p1");
        host.SetSwitchFile("g_manageBcache = true\n");
        host.SetStats("bcache0", StatsRecord(10, 1000, 3000, 7, 0));
    }

    void WriteFaults(const std::string& table)
    {
        host.AddFault("pause-ms " + std::to_string(kPauseMs));
        host.AddFault(table);
    }

    // After the faults: the disk goes off and three more passes each tune bcache0.
    void ExpectTheWholeJobDone(DaemonRun& run)
    {
        ASSERT_TRUE(run.WaitForLog("[INFO][change config of sdb succeed]", 1, std::chrono::seconds(30)));
        const size_t tuned = host.TuningRecords("bcache0").size();
        const size_t seen = host.CountLog("[vaskor cache enable]");
        ASSERT_TRUE(run.WaitForLog("[vaskor cache enable]", seen + 3, std::chrono::seconds(30)));
        EXPECT_EQ(run.Stop(), 0);
        EXPECT_EQ(host.DiskWce("sdb"), "0");
        EXPECT_GE(host.TuningRecords("bcache0").size(), tuned + 2);
        const std::vector<std::string> lines = host.LogLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(LineBody(lines.back()), "[INFO][vaskor cache stop]");
    }

    // Every pause found as many descriptors open as the daemon started with, the
    // two its change watch keeps (the inotify instance and the mount table) and the
    // inventory's mount table, which tells it of the users' mounts.
    void ExpectNoDescriptorLeft()
    {
        const std::vector<std::string> counts = Lines(ReadFile(host.StatePath("fds")));
        ASSERT_GE(counts.size(), 2U);
        for (size_t i = 1; i < counts.size(); ++i) {
            EXPECT_EQ(std::stol(counts[i]), std::stol(counts[0]) + 3) << "pause " << i;
        }
    }

    FakeHost host;
};

class OneFault : public FaultInjection, public ::testing::WithParamInterface<Fault> {};

TEST_P(OneFault, IsReportedAndMadeUpFor)
{
    const Fault& fault = GetParam();
    WriteFaults(fault.rule);
    DaemonRun run = host.Start();
    if (!fault.onStdout && fault.message[0] != '\0') {
        ASSERT_TRUE(run.WaitForLog(fault.message, 1, std::chrono::seconds(30)));
    }
    if (fault.needsRebuild) {
        ASSERT_TRUE(run.WaitForLog("[vaskor cache enable]", 2, std::chrono::seconds(30)));
        host.AddBlockNode("bcache9");
    }
    ExpectTheWholeJobDone(run);
    ExpectNoDescriptorLeft();
    // The fault did happen.
    EXPECT_FALSE(ReadFile(host.StatePath("injected")).empty());
    if (fault.onStdout) {
        EXPECT_THAT(host.Stdout(), ::testing::HasSubstr(fault.message));
    }
}

const Fault kFaults[] = {
    // The inventory's listings and rebuild. The change watch looks at the OSD
    // directories first (one opendir, four readdir: ".", "..", ceph-0 and the end).
    {"OsdBaseAccess", "access =/var/lib/ceph/osd/ 5 0 1",
     "[ERROR][access /var/lib/ceph/osd/ error:5 Input/output error]"},
    {"OsdBaseOpenInListing", "opendir =/var/lib/ceph/osd/ 24 1 1",
     "[ERROR][opendir /var/lib/ceph/osd/ error:24 Too many open files]"},
    {"OsdBaseOpenInRebuild", "opendir =/var/lib/ceph/osd/ 24 2 1",
     "[ERROR][opendir /var/lib/ceph/osd/ error:24 Too many open files]"},
    {"OsdBaseReadInListing", "readdir =/var/lib/ceph/osd/ 5 4 1", ""},
    {"OsdBaseReadInRebuild", "readdir =/var/lib/ceph/osd/ 5 8 1", ""},
    // The watch's own look: no error of the inventory's, and the job still done.
    {"WatchOpen", "opendir =/var/lib/ceph/osd/ 24 0 1", ""},
    {"DevAccess", "access =/dev 13 0 1", "[ERROR][access /dev error:13 Permission denied]"},
    {"DevOpenInListing", "opendir =/dev 24 0 1", "[ERROR][opendir /dev error:24 Too many open files]"},
    {"DevReadInListing", "readdir =/dev 5 0 1", ""},
    {"FsidOpenInListing", "open %/ceph-0/fsid 13 0 1", ""},
    {"FsidStatInListing", "fstat %/ceph-0/fsid 5 0 1", ""},
    {"FsidReadInListing", "read %/ceph-0/fsid 5 0 1", ""},
    {"FsidShortInListing", "read %/ceph-0/fsid short 0 1", ""},
    {"FsidOpenInRebuild", "open %/ceph-0/fsid 5 1 1", ""},
    // The reopen through /proc/self/fd finds no /proc: the file is there all the same.
    {"FsidReopenWithoutProc", "open %/ceph-0/fsid 2 0 1",
     "[ERROR][open /var/lib/ceph/osd/ceph-0/fsid error:95 Operation not supported]"},
    {"TypeOpen", "open %/ceph-0/type 13 0 1", ""},
    {"TypeShort", "read %/ceph-0/type short 0 1", "", true},
    {"BlockLinkRead", "readlink %/ceph-0/block 13 0 1",
     "[ERROR][readlink /var/lib/ceph/osd/ceph-0/block error:13 Permission denied]"},
    {"DbLinkRead", "readlink %/ceph-0/block.db 5 0 1",
     "[ERROR][readlink /var/lib/ceph/osd/ceph-0/block.db error:5 Input/output error]"},
    {"DbLinkAccess", "access %/ceph-0/block.db 5 0 1", ""},
    {"PvsListingStart", "posix_spawn *pv_name,vg_name,lv_name,lv_tags 11 0 1", "[ERROR][popen error: 11]"},
    {"PvsPipe", "pipe2 - 24 0 1", "[ERROR][popen error: 24]"},
    {"PvsRead", "read = 5 0 1", ""},
    // The device turn.
    {"BcacheLink", "realpath =/sys/block/bcache0/bcache 2 0 1",
     "[ERROR][realpath /sys/block/bcache0/bcache error:2 No such file or directory]"},
    {"BackingDirAccess", "access %/sdb/bcache 13 0 1",
     "[ERROR][access /sys/devices/host0/block/sdb/bcache error:13 Permission denied]"},
    {"WriteCacheResolve", "realpath =/sys/block/sdb/queue/write_cache 5 0 1", "[ERROR][realpath failed]"},
    {"WriteCacheOpen", "open %/sdb/queue/write_cache 13 0 1",
     "[ERROR][open /sys/devices/host0/block/sdb/queue/write_cache failed]"},
    {"WriteCacheRead", "read %/sdb/queue/write_cache 5 0 1", "[ERROR][file operation failed -1]"},
    {"WriteCacheShort", "read %/sdb/queue/write_cache short 0 1", ""},
    {"DiskResolve", "realpath =/dev/sdb 5 0 1", "[ERROR][realpath /dev/sdb error:5 Input/output error]"},
    {"DiskOpen", "open =/dev/sdb 13 0 1", "[ERROR][open /dev/sdb error:13 Permission denied]"},
    {"DiskRequest", "ioctl =/dev/sdb 5 0 1", "[ERROR][send sg IO failed -1.]"},
    {"DiskLaterRequest", "ioctl =/dev/sdb 4 2 1", ""},
    {"RescanOpen", "open %/sdb/device/rescan 13 0 1", "[INFO][rescan dev sdb return 1]"},
    {"RescanWrite", "write %/sdb/device/rescan 28 0 1", "[ERROR][file operation failed -1]"},
    {"BcacheNodeOpen", "open =/dev/bcache0 13 0 1", "[ERROR][open /dev/bcache0 error:Permission denied]"},
    {"StatsRequest", "ioctl =/dev/bcache0 5 0 1", "[WARNING][ioctl error:5 Input/output error]"},
    {"TuningRequest", "ioctl =/dev/bcache0 5 1 1", "[WARNING][ioctl error:5 Input/output error]"},
    {"SwitchFileOpen", "open =/etc/dorvane.conf 13 0 1", "[WARNING][file dorvane.conf do not exist]"},
    {"SwitchFileStat", "fstat =/etc/dorvane.conf 5 0 1", "[WARNING][file dorvane.conf do not exist]"},
    // The log writer's own failures go to standard output; the line is lost, the daemon goes on.
    {"LogOpen", "open %/vaskor_cache.log 28 1 1", "Open log file failed", false, true},
    {"LogLock", "flock %/vaskor_cache.log 4 1 1", "", false, false},
    {"LogMode", "fchmod %/vaskor_cache.log 5 1 1", "", false, false},
    {"LogStat", "fstat %/vaskor_cache.log 5 1 1", "", false, false},
};

INSTANTIATE_TEST_SUITE_P(Calls, OneFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST_F(FaultInjection, MainLoopThatCannotOpenDevEndsWith255)
{
    WriteFaults("opendir =/dev 24 1 1");
    DaemonRun run = host.Start();
    EXPECT_EQ(run.Wait(std::chrono::seconds(30)), 255);
    EXPECT_EQ(host.CountLog("[ERROR][opendir [/dev] error:24 Too many open files]"), 1U);
    EXPECT_EQ(host.CountLog("[vaskor cache stop]"), 0U);
}

TEST_F(FaultInjection, RandomFaultsOverManyPasses)
{
    // The seed is logged so that a failing run can be repeated with VASKOR_FAULT_SEED.
    const char* given = std::getenv("VASKOR_FAULT_SEED");
    const unsigned long seed = given != nullptr ? std::strtoul(given, nullptr, 10) : std::random_device()();
    std::cout << "fault seed " << seed << std::endl;
    RecordProperty("fault_seed", std::to_string(seed));
    SCOPED_TRACE("fault seed " + std::to_string(seed));
    // One call in twenty fails for the first 40 passes.
    constexpr long kFaultyPasses = 40;
    // The main loop's own scan of /dev ends the daemon by design when it fails, so
    // the random faults leave /dev's opening alone.
    WriteFaults("spare opendir =/dev\nrandom " + std::to_string(seed) + " 50 " + std::to_string(kFaultyPasses));
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[vaskor cache enable]", kFaultyPasses / 2, std::chrono::seconds(60)));
    // Whatever the faults lost, a change of the host makes the inventory rebuild.
    const std::vector<std::string> injected = Lines(ReadFile(host.StatePath("injected")));
    ASSERT_TRUE(run.WaitForLog("[vaskor cache enable]", kFaultyPasses + 5, std::chrono::seconds(60)));
    host.AddBlockNode("bcache9");
    ExpectTheWholeJobDone(run);
    ExpectNoDescriptorLeft();
    EXPECT_GE(injected.size(), 20U);
    std::cout << "faults injected " << Lines(ReadFile(host.StatePath("injected"))).size() << std::endl;
}

}  // namespace

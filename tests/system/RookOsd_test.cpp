// OSDs that other deployment tools start, on a fabricated host: cephadm's directory
// written by the unit's own start, Rook's directories under /var/lib/rook, with
// links or with the device nodes a volume claim's OSD gets in <claim>/ceph-<id>, and
// MicroCeph's under /var/snap/microceph/common/data/osd. Each is acted on by the
// pass that a change ends the pause for, before the OSD's next 5-second pass.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "FakeHost.h"
#include "OneDeviceHost.h"

namespace {

constexpr const char* kCluster = "6a0d9f4e-1c2b-4e3f-9a8b-7c6d5e4f3a21";
constexpr const char* kOsdUuid = "3e1f0a9c-2b4d-4c6e-8f10-7a5b3c9d1e20";
constexpr const char* kNs = "rook-ceph";
const std::string kSynced = "[INFO][sync device sdb return 0]";
// Well inside the 5-second pause that follows a pass, whatever the machine's load.
constexpr std::chrono::milliseconds kBeforeTheNextPass(4500);

std::string HostEntry() { return std::string(kCluster) + "_" + kOsdUuid; }

class OtherDeployments : public OneDeviceHost {
protected:
    void SetUp() override
    {
        OneDeviceHost::SetUp();
        if (IsSkipped()) {
            return;
        }
        // A claim's node leads to the device by its number alone.
        host.AddBlockRecords("bcache0");
    }

    std::string StatusRow(const std::string& device) const
    {
        RunOptions options;
        options.args = {"--status"};
        DaemonRun run = host.Start(options);
        EXPECT_NE(run.Wait(), 2) << host.Stderr();
        for (const std::string& row : StatusTableRows(host.Stdout())) {
            if (row.rfind(device + " | ", 0) == 0) {
                return row;
            }
        }
        return "no row for " + device + " in " + host.Stdout() + host.Stderr();
    }
};

TEST_F(OtherDeployments, ACephadmDirectoryFilledByItsUnitsStartIsActedOnEarly)
{
    // cephadm's deployment leaves the plain directory; the unit's activation writes
    // the metadata and links at every start, after the daemon's first pass.
    const std::string dir = host.Root() + "/ceph/" + kCluster + "/osd.3";
    host.AddCephDir(std::string(kCluster) + "/osd.3", "bluestore", kOsdUuid);
    (void)::unlink((dir + "/type").c_str());
    (void)::unlink((dir + "/fsid").c_str());
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    for (const auto& [file, text] :
         {std::pair<const char*, std::string>{"type", "bluestore"}, {"fsid", kOsdUuid}, {"whoami", "3"}}) {
        std::ofstream(dir + "/" + file) << text << "\n";
    }
    ASSERT_EQ(::symlink("/dev/bcache0", (dir + "/block").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/nvme0n1p1", (dir + "/block.db").c_str()), 0);
    std::ofstream(host.Root() + "/dev/nvme0n1p1").close();
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, kBeforeTheNextPass));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

TEST_F(OtherDeployments, ARookOsdOnAHostDiskIsActedOnEarlyAndNamedByItsId)
{
    ASSERT_EQ(::mkdir(host.RookRoot().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((host.RookRoot() + "/" + kNs).c_str(), 0755), 0);
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    // The activate container copies the directory out of its tmpfs, links as links.
    host.AddRookOsd(kNs, HostEntry(), 5, kOsdUuid, "/dev/bcache0", "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, kBeforeTheNextPass));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
    const std::string row = StatusRow("bcache0");
    EXPECT_NE(row.find(" | osd.5@rook/rook-ceph | bluestore | "), std::string::npos) << row;
    EXPECT_NE(row.find("protected"), std::string::npos) << row;
}

TEST_F(OtherDeployments, ARookOsdOnAVolumeClaimIsTiedByItsDeviceNodes)
{
    host.AddRookClaimOsd(kNs, "set1-data-0-x7k2p", 6, kOsdUuid, "bcache0", "nvme0n1p1");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog(kSynced));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
    const std::string row = StatusRow("bcache0");
    EXPECT_NE(row.find(" | osd.6@rook/rook-ceph | bluestore | "), std::string::npos) << row;
    EXPECT_NE(row.find("protected"), std::string::npos) << row;
}

TEST_F(OtherDeployments, AnEncryptedClaimsOsdIsTiedThroughItsOpenedDevice)
{
    // Rook copies the raw claim as block-tmp, opens it and copies the opened
    // dm-crypt device's node as block.
    const std::string crypt =
        host.AddStackedDevice({{"bcache0"},
                               {"/dev/mapper/set1-data-0-x7k2p-block-dmcrypt"},
                               "set1-data-0-x7k2p-block-dmcrypt",
                               "CRYPT-LUKS2-2c4e6a8b0d1f4e3a9c5b7d9f1a3c5e7b-set1-data-0-x7k2p-block-dmcrypt"});
    host.AddBlockRecords(crypt);
    host.AddRookClaimOsd(kNs, "set1-data-0-x7k2p", 9, kOsdUuid, crypt, "nvme0n1p1", "bcache0");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog(kSynced));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
    const std::string row = StatusRow("bcache0");
    EXPECT_NE(row.find(" | osd.9@rook/rook-ceph | bluestore | "), std::string::npos) << row;
    EXPECT_NE(row.find("protected"), std::string::npos) << row;
}

TEST_F(OtherDeployments, MicroCephsOsdsPlainAndEncryptedAreActedOnAndNamedByTheirIds)
{
    // block a link to the disk, or to the opened device of an encrypted OSD.
    host.AddBcache("bcache1", "sdd");
    host.AddDisk("sdd");
    host.AddBlockRecords("bcache1");
    host.AddStackedDevice({{"bcache1"},
                           {"/dev/mapper/luksosd-5"},
                           "luksosd-5",
                           "CRYPT-LUKS2-7d9f1b3c5e7a4c2e8b0d2f4a6c8e0b1d-luksosd-5"});
    host.AddMicroCephOsd(4, kOsdUuid, "/dev/bcache0", "/dev/nvme0n1p1");
    host.AddMicroCephOsd(5, "5c2e1b0d-3a4f-4e5d-8c7b-6a9f8e7d6c5b", "/dev/mapper/luksosd-5", "/dev/nvme0n1p2");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog(kSynced));
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdd return 0]"));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.DiskWce("sdd"), "0");
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
    for (const auto& [device, name] :
         {std::pair<const char*, const char*>{"bcache0", "osd.4@microceph"}, {"bcache1", "osd.5@microceph"}}) {
        const std::string row = StatusRow(device);
        EXPECT_NE(row.find(std::string(" | ") + name + " | bluestore | "), std::string::npos) << row;
        EXPECT_NE(row.find("protected"), std::string::npos) << row;
    }
}

TEST_F(OtherDeployments, AMicroCephRootThatAppearsLaterIsActedOnEarly)
{
    // The snap is installed; its first OSD comes while the daemon runs.
    std::filesystem::create_directories(std::filesystem::path(host.MicroCephRoot()).parent_path());
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    host.AddMicroCephOsd(4, kOsdUuid, "/dev/bcache0", "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, kBeforeTheNextPass));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

// MicroCeph's one unit starts every OSD of the host: its start waits for each OSD
// under MicroCeph's root, all within the one time given.
TEST_F(OtherDeployments, MicroCephsOsdUnitWaitsForEachOfItsOsdsWithinOneBound)
{
    const std::string asked = host.StatePath("systemctl.asked");
    const auto setDaemon = [&](const std::string& shown) {
        host.AddTool("systemctl", "#!/bin/sh\necho \"$*\" >> " + asked + "\nprintf '" + shown + "'\n");
    };
    const auto run = [&](std::chrono::milliseconds& took) {
        RunOptions options;
        options.args = {"--status", "--unit", "snap.microceph.osd.service", "--wait", "2"};
        const auto start = std::chrono::steady_clock::now();
        DaemonRun view = host.Start(options);
        const int status = view.Wait(std::chrono::seconds(60));
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return status;
    };
    const auto askedText = [&] {
        std::ifstream in(asked);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    setDaemon("ActiveState=active\\n");
    std::chrono::milliseconds took{};
    // Not installed: nothing to wait for, nothing asked.
    EXPECT_EQ(run(took), 0) << host.Stderr();
    EXPECT_NE(host.Stderr().find("no OSD with a block link under"), std::string::npos) << host.Stderr();
    EXPECT_EQ(askedText(), "");

    host.AddBcache("bcache1", "sdd");
    host.AddDisk("sdd");
    host.AddMicroCephOsd(4, kOsdUuid, "/dev/bcache0", "/dev/nvme0n1p1");
    host.AddMicroCephOsd(5, "5c2e1b0d-3a4f-4e5d-8c7b-6a9f8e7d6c5b", "/dev/bcache1", "/dev/nvme0n1p2");
    // Added by MicroCeph but not yet made: no block link, not waited for.
    host.AddMicroCephOsd(6, "7f3a9c1e-2b4d-4e6f-8a0c-1d3e5f7a9b2c", "", "");
    EXPECT_EQ(run(took), 1) << host.Stderr();
    const std::string err = host.Stderr();
    EXPECT_NE(err.find("vaskor_cache: osd.4@microceph: waiting up to 2 s for bcache0 (will switch off)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("osd.6@microceph"), std::string::npos) << err;
    // The second OSD comes after the first one's wait, with no time left.
    EXPECT_NE(err.find("snap.microceph.osd.service: no time left, not waiting for osd.5@microceph\n"),
              std::string::npos)
        << err;
    EXPECT_NE(host.Stdout().find("osd.4@microceph"), std::string::npos) << host.Stdout();
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_EQ(askedText(), "show --property=ActiveState --property=Job vaskor_cache.service\n");
    for (const char* disk : {"sdb", "sdd"}) {
        EXPECT_TRUE(host.DiskCommands(disk).empty()) << disk;
    }

    // The daemon is down: not waited for.
    setDaemon("ActiveState=inactive\\nJob=\\n");
    EXPECT_EQ(run(took), 0) << host.Stderr();
    EXPECT_NE(host.Stderr().find("snap.microceph.osd.service: vaskor_cache.service is inactive, not waiting"),
              std::string::npos)
        << host.Stderr();
}

TEST_F(OtherDeployments, ARookRootThatAppearsLaterIsActedOnEarly)
{
    DaemonRun run = host.Start();
    NextPassEnded(run);
    NextPassEnded(run);
    host.AddRookOsd(kNs, HostEntry(), 5, kOsdUuid, "/dev/bcache0", "/dev/nvme0n1p1");
    ASSERT_TRUE(run.WaitForLog(kSynced, 1, kBeforeTheNextPass));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
}

TEST_F(OtherDeployments, AClaimsNodeOfADeviceThatIsNoBcacheDeviceTiesNothing)
{
    // The claim's device is a plain disk; a claim named like the bcache device.
    host.AddDisk("sdc");
    host.AddBlockRecords("sdc");
    host.AddRookClaimOsd(kNs, "bcache0", 7, kOsdUuid, "sdc", "nvme0n1p1");
    // Beside it, a claim on another bcache device, whose disk is switched off.
    host.AddBcache("bcache1", "sdd");
    host.AddDisk("sdd");
    host.AddBlockRecords("bcache1");
    host.AddRookClaimOsd(kNs, "set1-data-1-q9w4z", 8, "5c2e1b0d-3a4f-4e5d-8c7b-6a9f8e7d6c5b", "bcache1", "nvme0n1p2");
    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog("[INFO][sync device sdd return 0]"));
    NextPassEnded(run);
    NextPassEnded(run);
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(host.DiskWce("sdd"), "0");
    EXPECT_TRUE(host.DiskCommands("sdb").empty());
    EXPECT_TRUE(host.DiskCommands("sdc").empty());
    EXPECT_EQ(host.ReadWriteCache("sdb"), "write back\n");
    EXPECT_EQ(host.CountLog("[ERROR]"), 0U);
}

}  // namespace

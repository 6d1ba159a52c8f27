// OSD layouts as ceph-volume and containerised deployments make them, whose block
// links need not name any bcache device: the daemon switches off the disk under
// every BlueStore OSD with its database elsewhere, whatever lies between, leaves
// every other disk alone, and the operator view says so beforehand and afterwards.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

using ::testing::ContainsRegex;
using ::testing::Matches;
using ::testing::MatchesRegex;

namespace {

constexpr const char* kFsid0 = "3f6c2a1e-7b9d-4e05-a8c4-12d9e0b7f561";
constexpr const char* kFsid1 = "a0d4e6f2-5c3b-4a19-9e7d-6b8c2f1e0a93";
constexpr const char* kFsid2 = "5b7e9d1c-3a2f-4e68-b0c4-7d9e1f2a3b45";
constexpr const char* kCluster = "8e4f0b2c-61d7-4a3e-9c58-d2b7a1f06e49";
// ceph-volume names a dm-crypt mapping after the LV's uuid.
constexpr const char* kLvUuid = "0PCC0A-WbTP-9Gyk-VwTo-LGFM-42PF-VxjPA5";
constexpr const char* kDbLvUuid = "Hq1x7T-Yd2c-kM0f-Ls9R-pW3e-Za8n-Ub5vC4";
const std::string kTurn = "[vaskor cache disable]";  // one per device turn

// A device of the layout: its backing disk, and its row of the view before the
// daemon's pass from the OSD column on. "will switch off" has the daemon switch the
// disk off; any other verdict leaves it alone.
struct DeviceExpect {
    const char* device;
    const char* disk;
    const char* row;  // "OSD | TYPE | DB | VERDICT | STACK"
};

struct Layout {
    const char* name;
    std::function<void(FakeHost&)> build;
    std::vector<DeviceExpect> devices;
    std::vector<std::string> logged;  // patterns of log lines the daemon's pass must hold
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

bool WillSwitchOff(const DeviceExpect& d)
{
    return std::string(d.row).find("| will switch off |") != std::string::npos;
}

// A bcache device with its backing disk (write cache on) and the kernel's records.
void AddBcacheDisk(FakeHost& host, const std::string& bcache, const std::string& disk)
{
    host.AddBcache(bcache, disk);
    host.AddDisk(disk);
    host.AddBlockRecords(bcache);
}

// A database on a dm-crypt mapping over an LV of a solid-state disk's partition.
std::string AddEncryptedDb(FakeHost& host)
{
    host.AddDisk("nvme0n1", "scsi", false);
    const std::string part = host.AddPartition("nvme0n1", 1);
    const std::string lv = host.AddStackedDevice({{part}, {"/dev/ceph-db0/db-0"}, "ceph--db0-db--0", "LVM-db0"});
    host.AddStackedDevice({{lv},
                           {std::string("/dev/mapper/") + kDbLvUuid},
                           kDbLvUuid,
                           std::string("CRYPT-LUKS2-5e1d9c0a7b3f4e2d8c6a1f0b9e7d3c2a-") + kDbLvUuid});
    return std::string("/dev/mapper/") + kDbLvUuid;
}

// The tags ceph-volume gives each volume of an OSD (of the cluster kCluster), as
// LVM prints them; extra comes after the common ones.
std::string CephTags(const std::string& type, int id, const std::string& osdFsid, const std::string& extra = "")
{
    return "ceph.block_device=/dev/ceph-t" + std::to_string(id) + "/osd-block-" + std::to_string(id) +
           ",ceph.cluster_fsid=" + kCluster + ",ceph.cluster_name=ceph,ceph.encrypted=0,ceph.osd_fsid=" + osdFsid +
           ",ceph.osd_id=" + std::to_string(id) + ",ceph.type=" + type + extra;
}

// An OSD that ceph-volume made: its block volume ceph-t<id>/osd-block-<id> on the
// bcache device, its active volume's node, and the volume's tags.
void AddTaggedBlock(FakeHost& host, const std::string& bcache, int id, const std::string& tags)
{
    const std::string vg = "ceph-t" + std::to_string(id);
    const std::string lv = "osd-block-" + std::to_string(id);
    host.AddPhysicalVolume(bcache, vg);
    host.AddStackedDevice({{bcache},
                           {"/dev/" + vg + "/" + lv},
                           "ceph--t" + std::to_string(id) + "-osd--block--" + std::to_string(id),
                           "LVM-t" + std::to_string(id)});
    host.AddLogicalVolume(vg, lv, {bcache}, tags);
}

// Its database (or write-ahead log) volume on a partition of a solid-state disk.
void AddTaggedFastVolume(FakeHost& host, int partition, const std::string& vg, const std::string& lv,
                         const std::string& tags)
{
    if (partition == 1) {
        host.AddDisk("nvme0n1", "scsi", false);
    }
    const std::string part = host.AddPartition("nvme0n1", partition);
    host.AddPhysicalVolume(part, vg);
    host.AddLogicalVolume(vg, lv, {part}, tags);
}

const Layout kLayouts[] = {
    {"AnEmptyDirectoryWithTags",
     [](FakeHost& host) {
         // Activated inside a container: the host sees the directory, not the tmpfs on it.
         AddBcacheDisk(host, "bcache5", "sdb");
         AddTaggedBlock(host, "bcache5", 5, CephTags("block", 5, kFsid0, ",ceph.db_device=/dev/ceph-d5/osd-db-5"));
         AddTaggedFastVolume(host, 1, "ceph-d5", "osd-db-5", CephTags("db", 5, kFsid0));
         ASSERT_EQ(::mkdir((host.Root() + "/osd/ceph-5").c_str(), 0755), 0);
     },
     {{"bcache5", "sdb",
       "ceph-5 (lvm tags) | bluestore | elsewhere | will switch off | bcache5 \u2190 LV ceph-t5/osd-block-5"}},
     {}},
    {"TagsWithoutAnyDirectory",
     [](FakeHost& host) {
         // The database named only by ceph.db_device; a second OSD of another cluster.
         AddBcacheDisk(host, "bcache6", "sdc");
         AddTaggedBlock(host, "bcache6", 6, CephTags("block", 6, kFsid0, ",ceph.db_device=/dev/ceph-d6/osd-db-6"));
         AddTaggedFastVolume(host, 1, "ceph-d6", "osd-db-6", "");
         AddBcacheDisk(host, "bcache7", "sdd");
         AddTaggedBlock(host, "bcache7", 7,
                        "ceph.cluster_name=backup,ceph.osd_fsid=" + std::string(kFsid1) +
                            ",ceph.osd_id=7,ceph.type=block,ceph.db_device=/dev/ceph-d7/osd-db-7");
         AddTaggedFastVolume(host, 2, "ceph-d7", "osd-db-7", "ceph.osd_fsid=" + std::string(kFsid1) + ",ceph.type=db");
     },
     {{"bcache6", "sdc",
       "ceph-6 (lvm tags) | bluestore | elsewhere | will switch off | bcache6 \u2190 LV ceph-t6/osd-block-6"},
      {"bcache7", "sdd",
       "backup-7 (lvm tags) | bluestore | elsewhere | will switch off | bcache7 \u2190 LV ceph-t7/osd-block-7"}},
     {}},
    {"ATagRecordAndADirectoryRecordOfOneOsd",
     [](FakeHost& host) {
         // Where the directory's links tell, they win: ceph-0's database lies on its
         // data device (no block.db link), whatever its tags say.
         AddBcacheDisk(host, "bcache0", "sdb");
         host.AddPhysicalVolume("bcache0", "ceph-s0");
         host.AddStackedDevice({{"bcache0"}, {"/dev/ceph-s0/osd-block-0"}, "ceph--s0-osd--block--0", "LVM-s0b"});
         host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-s0/osd-block-0", "");
         host.AddLogicalVolume("ceph-s0", "osd-block-0", {"bcache0"},
                               CephTags("block", 0, kFsid0, ",ceph.db_device=/dev/nvme0n1p1"));
         // ceph-2's links lead to bcache2; its tags name a volume on bcache3.
         AddBcacheDisk(host, "bcache2", "sdd");
         host.AddOsd("ceph-2", "bluestore", kFsid2, "/dev/bcache2", "/dev/nvme0n1p2");
         AddBcacheDisk(host, "bcache3", "sde");
         AddTaggedBlock(host, "bcache3", 2, CephTags("block", 2, kFsid2, ",ceph.db_device=/dev/nvme0n1p2"));
         // ceph-1's directory has no links yet: its tags tell where its data lies.
         AddBcacheDisk(host, "bcache1", "sdc");
         host.AddOsd("ceph-1", "bluestore", kFsid1);
         AddTaggedBlock(host, "bcache1", 1, CephTags("block", 1, kFsid1, ",ceph.db_device=/dev/ceph-d1/osd-db-1"));
         AddTaggedFastVolume(host, 1, "ceph-d1", "osd-db-1", CephTags("db", 1, kFsid1));
     },
     {{"bcache0", "sdb",
       "ceph-0 | bluestore | same device | left on: DB on the same device | bcache0 \u2190 LV ceph-s0/osd-block-0"},
      {"bcache1", "sdc",
       "ceph-1 (lvm tags) | bluestore | elsewhere | will switch off | bcache1 \u2190 LV ceph-t1/osd-block-1"},
      {"bcache2", "sdd", "ceph-2 | bluestore | elsewhere | will switch off | bcache2"},
      {"bcache3", "sde", "- | - | - | left on: no OSD | -"}},
     {}},
    {"ADbPartitionNamedInItsTags",
     [](FakeHost& host) {
         // ceph-volume lvm prepare --block.db /dev/nvme0n1p1: no volume, the partition's name.
         AddBcacheDisk(host, "bcache8", "sde");
         host.AddDisk("nvme0n1", "scsi", false);
         host.AddPartition("nvme0n1", 1);
         AddTaggedBlock(host, "bcache8", 8, CephTags("block", 8, kFsid0, ",ceph.db_device=/dev/nvme0n1p1"));
         // A partition of the data's own bcache device is the same device.
         AddBcacheDisk(host, "bcache9", "sdf");
         const std::string part = host.AddPartition("bcache9", 2);
         AddTaggedBlock(host, "bcache9", 9, CephTags("block", 9, kFsid1, ",ceph.db_device=/dev/" + part));
     },
     {{"bcache8", "sde",
       "ceph-8 (lvm tags) | bluestore | elsewhere | will switch off | bcache8 \u2190 LV ceph-t8/osd-block-8"},
      {"bcache9", "sdf",
       "ceph-9 (lvm tags) | bluestore | same device | left on: DB on the same device | bcache9 \u2190 LV "
       "ceph-t9/osd-block-9"}},
     {}},
    {"TagsOfAWalOnlyOsd",
     [](FakeHost& host) {
         // Only the write-ahead log elsewhere: the database lies with the data.
         AddBcacheDisk(host, "bcache2", "sdg");
         AddTaggedBlock(host, "bcache2", 2, CephTags("block", 2, kFsid0, ",ceph.wal_device=/dev/ceph-w2/osd-wal-2"));
         AddTaggedFastVolume(host, 1, "ceph-w2", "osd-wal-2", CephTags("wal", 2, kFsid0));
     },
     {{"bcache2", "sdg",
       "ceph-2 (lvm tags) | bluestore | same device | left on: DB on the same device | bcache2 \u2190 LV "
       "ceph-t2/osd-block-2"}},
     {}},
    {"ATagSetStillBeingWritten",
     [](FakeHost& host) {
         // ceph-volume's first step: the type and the block device alone, no OSD yet.
         AddBcacheDisk(host, "bcache3", "sdh");
         AddTaggedBlock(host, "bcache3", 3, "ceph.block_device=/dev/ceph-t3/osd-block-3,ceph.type=block");
         AddBcacheDisk(host, "bcache4", "sdi");
         AddTaggedBlock(host, "bcache4", 4,
                        "ceph.osd_fsid=" + std::string(kFsid1) + ",ceph.type=block,ceph.db_device=/dev/nvme0n1p1");
     },
     {{"bcache3", "sdh", "- | - | - | left on: no OSD | -"}, {"bcache4", "sdi", "- | - | - | left on: no OSD | -"}},
     {}},
    {"DmCryptOverBcache",
     [](FakeHost& host) {
         AddBcacheDisk(host, "bcache0", "sdb");
         host.AddStackedDevice({{"bcache0"},
                                {std::string("/dev/mapper/") + kLvUuid},
                                kLvUuid,
                                std::string("CRYPT-LUKS2-9f1c4b2e8d7a4c3e9b0f1a2d3c4e5f60-") + kLvUuid});
         host.AddOsd("ceph-0", "bluestore", kFsid0, std::string("/dev/mapper/") + kLvUuid, AddEncryptedDb(host));
     },
     {{"bcache0", "sdb", "ceph-0 | bluestore | elsewhere | will switch off | bcache0 \u2190 dm-crypt"}},
     {}},
    {"DmCryptOverAnLvOverBcache",
     [](FakeHost& host) {
         // ceph-volume lvm prepare --dmcrypt: the link names the mapping, not the volume group.
         AddBcacheDisk(host, "bcache1", "sdc");
         host.AddPhysicalVolume("bcache1", "ceph-7d1e");
         const std::string lv = host.AddStackedDevice(
             {{"bcache1"}, {"/dev/ceph-7d1e/osd-block-a0d4"}, "ceph--7d1e-osd--block--a0d4", "LVM-7d1e"});
         host.AddStackedDevice({{lv},
                                {std::string("/dev/mapper/") + kLvUuid},
                                kLvUuid,
                                std::string("CRYPT-LUKS2-9f1c4b2e8d7a4c3e9b0f1a2d3c4e5f60-") + kLvUuid});
         host.AddOsd("ceph-1", "bluestore", kFsid1, std::string("/dev/mapper/") + kLvUuid, AddEncryptedDb(host));
     },
     {{"bcache1", "sdc",
       "ceph-1 | bluestore | elsewhere | will switch off | bcache1 \u2190 LV ceph-7d1e/osd-block-a0d4 \u2190 "
       "dm-crypt"}},
     {}},
    {"LvmOverAnEncryptedPhysicalVolume",
     [](FakeHost& host) {
         // LVM lists the mapping as the physical volume, never the bcache device.
         AddBcacheDisk(host, "bcache2", "sde");
         const std::string crypt = host.AddStackedDevice(
             {{"bcache2"}, {"/dev/mapper/pv-bcache2"}, "pv-bcache2", "CRYPT-LUKS2-1d2e-pv-bcache2"});
         host.AddPhysicalVolume("mapper/pv-bcache2", "ceph-vg2");
         host.AddStackedDevice({{crypt}, {"/dev/ceph-vg2/osd-block-2"}, "ceph--vg2-osd--block--2", "LVM-vg2"});
         host.AddOsd("ceph-2", "bluestore", kFsid0, "/dev/ceph-vg2/osd-block-2", "/dev/nvme0n1p1");
     },
     {{"bcache2", "sde",
       "ceph-2 | bluestore | elsewhere | will switch off | bcache2 \u2190 dm-crypt \u2190 LV ceph-vg2/osd-block-2"}},
     {}},
    {"APartitionOfABcacheDevice",
     [](FakeHost& host) {
         AddBcacheDisk(host, "bcache3", "sdf");
         const std::string part = host.AddPartition("bcache3", 1);
         host.AddOsd("ceph-3", "bluestore", kFsid0, "/dev/" + part, "/dev/nvme0n1p1");
     },
     {{"bcache3", "sdf", "ceph-3 | bluestore | elsewhere | will switch off | bcache3 \u2190 bcache3p1"}},
     {}},
    {"AContainerisedOsdDirectory",
     [](FakeHost& host) {
         AddBcacheDisk(host, "bcache4", "sdg");
         host.AddPhysicalVolume("bcache4", "ceph-c4");
         host.AddStackedDevice({{"bcache4"}, {"/dev/ceph-c4/osd-block-4"}, "ceph--c4-osd--block--4", "LVM-c4"});
         host.AddContainerisedOsd(kCluster, 4, "bluestore", kFsid0, "/dev/ceph-c4/osd-block-4", "/dev/nvme0n1p1");
         // Another daemon's directory beside it, made like an OSD's: never an OSD.
         AddBcacheDisk(host, "bcache5", "sdh");
         host.AddCephDir(std::string(kCluster) + "/mon.a", "bluestore", kFsid1, "/dev/bcache5", "/dev/nvme0n1p2");
     },
     {{"bcache4", "sdg",
       "osd.4@8e4f0b2c | bluestore | elsewhere | will switch off | bcache4 \u2190 LV ceph-c4/osd-block-4"},
      {"bcache5", "sdh", "- | - | - | left on: no OSD | -"}},
     {}},
    {"AStackThatLoopsTiesNothingAndTheRestIsRead",
     [](FakeHost& host) {
         AddBcacheDisk(host, "bcache0", "sdb");
         const std::string lower = host.AddStackedDevice({{"bcache0"}, {}, "lower", ""});
         const std::string upper = host.AddStackedDevice({{lower}, {"/dev/mapper/looped"}, "looped", ""});
         host.AddSlave(lower, upper);
         host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/mapper/looped", "/dev/nvme0n1p1");
         AddBcacheDisk(host, "bcache1", "sdc");
         host.AddOsd("ceph-1", "bluestore", kFsid1, "/dev/bcache1", "/dev/nvme0n1p2");
     },
     {{"bcache0", "sdb", "- | - | - | left on: no OSD | -"},
      {"bcache1", "sdc", "ceph-1 | bluestore | elsewhere | will switch off | bcache1"}},
     {R"(\[WARNING\]\[block stack of /var/lib/ceph/osd/ceph-0/block loops at dm-[0-9]+\])",
      R"(\[INFO\]\[UpdateOsdInfoList succeed\])"}},
    {"ADbWhoseStackReachesTheSameDeviceUnderAnotherName",
     [](FakeHost& host) {
         // Data and database on two LVs of the volume group on bcache0.
         AddBcacheDisk(host, "bcache0", "sdb");
         host.AddPhysicalVolume("bcache0", "ceph-s0");
         host.AddStackedDevice({{"bcache0"}, {"/dev/ceph-s0/osd-block-0"}, "ceph--s0-osd--block--0", "LVM-s0b"});
         host.AddStackedDevice({{"bcache0"}, {"/dev/ceph-s0/osd-db-0"}, "ceph--s0-osd--db--0", "LVM-s0d"});
         host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-s0/osd-block-0", "/dev/ceph-s0/osd-db-0");
     },
     {{"bcache0", "sdb",
       "ceph-0 | bluestore | same device | left on: DB on the same device | bcache0 \u2190 LV ceph-s0/osd-block-0"}},
     {}},
    {"DataOnAnLvOverTwoBcacheDevices",
     [](FakeHost& host) {
         AddBcacheDisk(host, "bcache4", "sde");
         AddBcacheDisk(host, "bcache5", "sdf");
         host.AddPhysicalVolume("bcache4", "ceph-span");
         host.AddPhysicalVolume("bcache5", "ceph-span");
         host.AddStackedDevice(
             {{"bcache4", "bcache5"}, {"/dev/ceph-span/osd-block-0"}, "ceph--span-osd--block--0", "LVM-span"});
         host.AddOsd("ceph-0", "bluestore", kFsid0, "/dev/ceph-span/osd-block-0", "/dev/nvme0n1p1");
     },
     {{"bcache4", "sde", "ceph-0 | bluestore | elsewhere | will switch off | bcache4 \u2190 LV ceph-span/osd-block-0"},
      {"bcache5", "sdf", "ceph-0 | bluestore | elsewhere | will switch off | bcache5 \u2190 LV ceph-span/osd-block-0"}},
     {}},
};

class OsdLayouts : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        host.SetSwitchFile("g_manageBcache = false\n");
        GetParam().build(host);
    }

    // Device turns of one pass: one per bcache node in /dev, partitions included.
    size_t TurnsPerPass() const
    {
        size_t turns = 0;
        DIR* dir = ::opendir((host.Root() + "/dev").c_str());
        while (const struct dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
            turns += std::string(entry->d_name).rfind("bcache", 0) == 0 ? 1 : 0;
        }
        if (dir != nullptr) {
            ::closedir(dir);
        }
        return turns;
    }

    // The view's row of a device, as "OSD | ... | VERDICT | STACK" past its disk columns.
    std::string StatusRow(const std::string& table, const std::string& device) const
    {
        for (const std::string& row : StatusTableRows(table)) {
            if (row.rfind(device + " | ", 0) == 0) {
                return row;
            }
        }
        return "no row for " + device;
    }

    std::string RunStatus() const
    {
        RunOptions options;
        options.args = {"--status"};
        DaemonRun run = host.Start(options);
        EXPECT_NE(run.Wait(), 2) << host.Stderr();
        return host.Stdout();
    }

    FakeHost host;
};

TEST_P(OsdLayouts, EveryDiskUnderADataDeviceWithItsDbElsewhereIsSwitchedOff)
{
    const Layout& layout = GetParam();
    const std::string before = RunStatus();
    for (const DeviceExpect& d : layout.devices) {
        EXPECT_EQ(StatusRow(before, d.device), std::string(d.device) + " | " + d.disk + " | write back | on | " + d.row)
            << before;
    }

    DaemonRun run = host.Start();
    ASSERT_TRUE(run.WaitForLog(kTurn, TurnsPerPass())) << ReadFile(host.LogPath());
    ASSERT_EQ(run.Stop(), 0);
    for (const DeviceExpect& d : layout.devices) {
        SCOPED_TRACE(d.device);
        const bool off = WillSwitchOff(d);
        EXPECT_EQ(host.CountLog(std::string("[INFO][change config of ") + d.disk + " succeed]"), off ? 1U : 0U);
        EXPECT_EQ(host.DiskWce(d.disk), off ? "0" : "1");
        if (!off) {
            // Only the view's reads reached it.
            for (const std::string& command : host.DiskCommands(d.disk)) {
                EXPECT_THAT(command, MatchesRegex(R"(MODE SENSE\((10|6)\) .*)"));
            }
        }
    }
    const std::vector<std::string> lines = host.LogLines();
    for (const std::string& pattern : layout.logged) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return Matches(ContainsRegex(pattern))(line); }))
            << pattern << "\n"
            << ReadFile(host.LogPath());
    }
    EXPECT_EQ(host.CountLog("UpdateOsdInfoList incomplete"), 0U);

    const std::string after = RunStatus();
    for (const DeviceExpect& d : layout.devices) {
        std::string row = std::string(d.device) + " | " + d.disk + " | write back | on | " + d.row;
        if (WillSwitchOff(d)) {
            std::string offRow = d.row;
            row = std::string(d.device) + " | " + d.disk + " | write through | off | " +
                  offRow.replace(offRow.find("will switch off"), std::string("will switch off").size(), "protected");
        }
        EXPECT_EQ(StatusRow(after, d.device), row) << after;
    }
}

INSTANTIATE_TEST_SUITE_P(CephVolumeAndContainers, OsdLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace

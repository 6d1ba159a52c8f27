// A fabricated storage host for running the real daemon: device nodes, sysfs,
// OSD directories, the switch file and a log directory in one temporary tree,
// mounted over the real paths inside a private namespace by vaskor_nsrun.
#ifndef VASKOR_TESTS_SYSTEM_FAKEHOST_H
#define VASKOR_TESTS_SYSTEM_FAKEHOST_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "BcacheDev.h"

struct RunOptions {
    // Arguments for the program. When there are any, its standard error is kept
    // too (FakeHost::Stderr) instead of going to the test's own.
    std::vector<std::string> args;
    long ruid = -1;            // real user of the daemon (-1: root)
    long euid = -1;            // effective user (-1: as the real user)
    long gid = -1;             // all three group ids (-1: unchanged)
    bool readonlyLog = false;  // /var/log mounted read-only
    bool standIn = true;       // preload the platform stand-in when it is built
    // With the stand-in, preload the fault table before it (FakeHost::AddFault); the
    // tools that measure the daemon's own cost leave it out.
    bool faults = true;
    std::vector<std::string> wrapper;  // a command the daemon runs under (strace, valgrind)
    std::vector<std::string> env;      // more NAME=VALUE settings for the daemon's environment
};

class FakeHost;

// A device-mapper device as FakeHost::AddStackedDevice makes it.
struct StackedDevice {
    std::vector<std::string> lowers;    // kernel names of the devices under it: "bcache1", "dm-3", "sdb1"
    std::vector<std::string> devLinks;  // the names udev gives it: "/dev/mapper/<x>", "/dev/<vg>/<lv>"
    std::string dmName;                 // dm/name: "ceph--a-osd--block--1"
    std::string dmUuid;                 // dm/uuid: "CRYPT-LUKS2-...", "LVM-...", "mpath-..."
};

// One running daemon.
class DaemonRun {
public:
    DaemonRun(const FakeHost& host, pid_t pid) : host_(host), pid_(pid) {}
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    // Waits until the log holds at least count lines containing text.
    bool WaitForLog(const std::string& text, size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Sends SIGTERM and waits for the exit status (-1 when it did not end in time).
    int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the daemon to end by itself.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The namespace launcher's process id, as seen from the test.
    pid_t LauncherPid() const { return pid_; }

private:
    const FakeHost& host_;
    pid_t pid_;
    int status_ = -1;
    bool ended_ = false;
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    const std::string& Root() const { return root_; }

    // A bcache device node in /dev and, when backingDisk is not empty, its sysfs
    // entry whose bcache link leads into the backing disk's directory.
    void AddBcache(const std::string& name, const std::string& backingDisk = "");
    // Takes away what AddBcache made: the node, the sysfs entry and its link.
    void RemoveBcache(const std::string& name);
    // A block node in /dev without any sysfs entry (a partition such as bcache0p1).
    void AddBlockNode(const std::string& name);
    // The kernel's records of a block device the host already has (made by AddBcache,
    // AddDisk, AddBlockNode or for an OSD link's target), by its kernel name:
    // /sys/class/block/<name> and /sys/dev/block/<major>:<minor>, both leading to its
    // sysfs directory, which is made under devices/virtual/block when it has none.
    void AddBlockRecords(const std::string& name);
    // A device-mapper device (dm-crypt, an LVM logical volume, multipath) over lower
    // devices, named dm-<minor> as the kernel names it: its node, its sysfs directory
    // with slaves/<lower> for each lower device and holders/<dm-N> in each lower
    // device's directory, dm/name, dm/uuid, its records, and devLinks as links to the
    // node. Returns its kernel name.
    std::string AddStackedDevice(const StackedDevice& device);
    // One more entry in slaves/ of a stacked device; the lower device may come later
    // (a host whose records hold a loop).
    void AddSlave(const std::string& upper, const std::string& lower);
    // Partition number of a disk or bcache device (sdb -> sdb1, bcache2 -> bcache2p1):
    // its node, its directory inside the disk's with the partition attribute, and its
    // records. Returns its kernel name.
    std::string AddPartition(const std::string& disk, int number);
    // A disk with its /dev node and sysfs directory. kind is the disk model the
    // stand-in serves ("scsi", "sata" or "sas"); wce its volatile write cache, which
    // queue/write_cache reports as "write back" or "write through".
    void AddDisk(const std::string& name, const std::string& kind = "scsi", bool wce = true);
    // The kernel's text in queue/write_cache, when it should differ from the disk.
    void SetReportedWriteCache(const std::string& disk, const std::string& text);
    std::string ReadWriteCache(const std::string& disk) const;
    // A disk whose queue has no write_cache attribute (until a rescan writes one).
    void RemoveReportedWriteCache(const std::string& disk);
    std::string ReadRescan(const std::string& disk) const;

    void SetSwitchFile(const std::string& content);
    // An OSD directory under /var/lib/ceph/osd; empty link texts leave the link out.
    // Link targets in /dev that the host lacks are made (a logical volume's path as
    // a link to its device-mapper node).
    void AddOsd(const std::string& dir, const std::string& type, const std::string& fsid,
                const std::string& blockLink = "", const std::string& dbLink = "");
    // A containerised OSD's directory, /var/lib/ceph/<clusterFsid>/osd.<id>, with the
    // entries AddOsd makes (a plain directory, as containerised deployments keep it).
    void AddContainerisedOsd(const std::string& clusterFsid, int id, const std::string& type, const std::string& fsid,
                             const std::string& blockLink = "", const std::string& dbLink = "");
    // Any other directory under /var/lib/ceph (another daemon's, mon.a or crash in a
    // cluster directory), made like an OSD directory.
    void AddCephDir(const std::string& rel, const std::string& type, const std::string& fsid,
                    const std::string& blockLink = "", const std::string& dbLink = "");
    // An OSD directory of Rook, /var/lib/rook/<ns>/<entry>, with a whoami of id (and
    // the entries AddOsd makes): "<cluster fsid>_<osd uuid>" for an OSD on a host disk.
    void AddRookOsd(const std::string& ns, const std::string& entry, int id, const std::string& fsid,
                    const std::string& blockLink, const std::string& dbLink);
    // The directory of a Rook OSD on a volume claim, /var/lib/rook/<ns>/<claim>/
    // ceph-<id>: block and block.db are block device nodes with the numbers of the
    // host's /dev/<blockDev> and /dev/<dbDev> (made when the host lacks them), as
    // cp -a copies them. An encrypted claim (rawDev not empty) also has block-tmp,
    // the node of the raw claim rawDev; its block is then the opened device's.
    void AddRookClaimOsd(const std::string& ns, const std::string& claim, int id, const std::string& fsid,
                         const std::string& blockDev, const std::string& dbDev, const std::string& rawDev = "");
    // Where /var/lib/rook is on the machine; the host has none until a test makes one.
    std::string RookRoot() const { return root_ + "/lib/rook"; }
    // An OSD directory of MicroCeph, /var/snap/microceph/common/data/osd/ceph-<id>,
    // with the entries AddOsd makes.
    void AddMicroCephOsd(int id, const std::string& fsid, const std::string& blockLink, const std::string& dbLink);
    // Where /var/snap/microceph/common/data/osd is on the machine; the host has no
    // /var/snap until a test makes one (the namespace then gets it over the
    // machine's own or, when the machine has none, in a layer over /var).
    std::string MicroCephRoot() const { return root_ + "/snap/microceph/common/data/osd"; }
    void RemoveOsd(const std::string& dir);
    // A link made in an existing OSD directory (as activation or a moved database
    // makes it), with its target's node when the host lacks it.
    void AddOsdLink(const std::string& dir, const std::string& link, const std::string& target);
    // A logical volume that is not active: its path and its device-mapper node go
    // from /dev, and the OSD links to it lead nowhere, as at boot before LVM has
    // activated the volume group on a bcache device. ActivateVolume brings them.
    void DeactivateVolume(const std::string& target);
    void ActivateVolume(const std::string& target) { AddDeviceFor(target); }
    // Sets the OSD directory's modification time an hour back, as for a directory
    // left alone since long before the daemon started.
    void AgeOsd(const std::string& dir) const;
    // LVM as the stand-in pvs reports it: the device is a physical volume of vg
    // (an empty vg: a physical volume in no volume group).
    void AddPhysicalVolume(const std::string& device, const std::string& vg);
    // A logical volume of vg on the physical volumes pvs (added with
    // AddPhysicalVolume), with its tags as LVM prints them ("ceph.type=block,...").
    void AddLogicalVolume(const std::string& vg, const std::string& lv, const std::vector<std::string>& pvs,
                          const std::string& tags);
    // The tags of a logical volume change, as lvchange --addtag/--deltag makes them.
    void SetVolumeTags(const std::string& vg, const std::string& lv, const std::string& tags);
    // An executable placed first on the daemon's search path.
    void AddTool(const std::string& name, const std::string& script);
    // Where the platform stand-in keeps a device's files (statistics, records, commands)
    // and the fault table its rows and reports ("faults", "injected", "fds").
    std::string StatePath(const std::string& file) const;
    // The statistics record the bcache driver stand-in serves for a device.
    void SetStats(const std::string& bcache, const BcacheStats& stats);
    // A row of the fault table (tests/system/standin/FaultTable.cpp), which makes
    // every fault of the host and sets the daemon's pauses: "opendir =/dev 5 1 1"
    // fails the second listing of /dev with EIO. Rows added before Start hold from
    // the daemon's first call; rows added while it runs, from the pass after its
    // next pause. The table is the host's: every later run reads it afresh.
    void AddFault(const std::string& row);
    // Hands the daemon's pauses over to the test (the fault table's pause-handshake):
    // doneFd tells the number of each pause begun, one byte on goFd ends it. Both
    // FIFOs are held open for reading and writing, so neither end ever blocks the
    // daemon. False when they could not be made.
    bool HandOverPauses(int& doneFd, int& goFd);
    // A bcache driver that has the statistics call and fails it (EIO). Without
    // SetStats or this, the device answers as the mainline driver does.
    void FailStatsRead(const std::string& bcache);
    // A drive reset: the disk comes back with its cache as AddDisk configured it.
    void ResetDisk(const std::string& disk);
    // Tuning records the daemon sent to a device, in order.
    std::vector<BcacheTuning> TuningRecords(const std::string& bcache) const;
    // Commands a disk received, one per line: "MODE SENSE(10) 5a 00 08 ...",
    // "HDIO_SET_WCACHE 0", and "RESCAN" for a rescan.
    std::vector<std::string> DiskCommands(const std::string& disk) const;
    // The disk's write-cache state as the stand-in's model last saw it ("1"/"0", or
    // empty when it never received a command).
    std::string DiskWce(const std::string& disk) const;

    DaemonRun Start(const RunOptions& options = RunOptions()) const;

    std::string LogPath() const;
    // What the daemon printed on standard output.
    std::string Stdout() const;
    // What it printed on standard error, kept for runs with arguments.
    std::string Stderr() const;
    std::vector<std::string> LogLines() const;
    size_t CountLog(const std::string& text) const;
    // The log's messages ("[INFO][...]") grouped by pass: lines less than three
    // seconds apart belong to the same pass, and passes are five seconds apart.
    std::vector<std::vector<std::string>> Passes() const;

private:
    void WritePvs() const;
    void MakeOsdDir(const std::string& path, const std::string& type, const std::string& fsid,
                    const std::string& blockLink, const std::string& dbLink);
    // The node a link of an OSD directory leads to, when the host has none yet.
    void AddDeviceFor(const std::string& target);
    // Copies of the daemon and the stand-in that any user can reach.
    void CopyPrograms();
    // A block device's sysfs directory relative to <root>/sys, as its /sys/class/block
    // or /sys/block entry leads; empty when it has none.
    std::string SysDirOf(const std::string& name) const;
    void AddBlockRecordsAt(const std::string& name, const std::string& sysDir);

    std::string root_;
    std::vector<std::pair<std::string, std::string>> physicalVolumes_;
    struct LogicalVolume {
        std::string vg;
        std::string lv;
        std::vector<std::string> pvs;
        std::string tags;
    };
    std::vector<LogicalVolume> logicalVolumes_;
    unsigned int nextMinor_ = 0;
    std::string daemon_;
    std::string standIn_;
    std::string faults_;  // the fault table library
};

// A statistics record as the bcache driver reports it.
BcacheStats StatsRecord(uint32_t level, uint32_t baseA, uint32_t baseB, uint32_t modeGate, uint64_t wideValue = 0);

// Messages of log lines, without the time and process prefix: "[INFO][vaskor cache start]".
std::string LineBody(const std::string& line);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The rows of the operator view's table with the runs of spaces between columns
// squeezed to one " | ".
std::vector<std::string> StatusTableRows(const std::string& table);

#endif

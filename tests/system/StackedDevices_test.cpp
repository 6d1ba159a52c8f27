// The fabricated host's stacked devices read as a kernel's: the block-stack probe,
// its fixed paths taken into the host's tree, walks what AddStackedDevice,
// AddPartition and AddBlockRecords made, through real links and directories, to
// the bcache devices the scenarios of the daemon will expect.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "BlockStack.h"
#include "FakeHost.h"
#include "LogWriter.h"

namespace {

// Every path the probe uses is absolute and fixed; here it lies under the host's root.
class HostProbe : public BlockStackProbe {
public:
    explicit HostProbe(const FakeHost& host) : root_(host.Root()) {}

    // The scenarios give the device's own path in the host's /dev, not an OSD's link.
    int StatPath(const char* path, struct stat* st) override { return ::stat(On(path), st); }
    char* RealPath(const char* path, char* resolved) override { return BlockStackProbe::RealPath(On(path), resolved); }
    int Access(const char* path, int mode) override { return BlockStackProbe::Access(On(path), mode); }
    DIR* OpenDir(const char* path) override { return BlockStackProbe::OpenDir(On(path)); }
    int Open(const char* path, int flags, int mode) override { return BlockStackProbe::Open(On(path), flags, mode); }

private:
    const char* On(const char* path)
    {
        mapped_ = root_ + path;
        return mapped_.c_str();
    }

    std::string root_;
    std::string mapped_;
};

struct Scenario {
    const char* label;
    // Builds the host and gives the path an OSD's link would hold.
    std::function<std::string(FakeHost&)> build;
    int result;
    std::vector<std::string> reached;
    std::vector<std::string> layers;  // of the first bcache device reached: "<kind>:<dm name>" or "part"
};

TEST(StackedDevices, TheFabricatedHostReadsAsTheKernelRecordsStacks)
{
    const Scenario kScenarios[] = {
        {"dm-crypt over an LV over bcache1 (ceph-volume --dmcrypt)",
         [](FakeHost& host) {
             host.AddBcache("bcache1", "sdb");
             const std::string lv = host.AddStackedDevice(
                 {{"bcache1"}, {"/dev/ceph-a/osd-block-1"}, "ceph--a-osd--block--1", "LVM-Hx3pYzW0Ab"});
             host.AddStackedDevice({{lv}, {"/dev/mapper/0PCC0A-WbTP"}, "0PCC0A-WbTP", "CRYPT-LUKS2-9f1c-0PCC0A-WbTP"});
             return "/dev/mapper/0PCC0A-WbTP";
         },
         kStackResolved,
         {"bcache1"},
         {"CRYPT:0PCC0A-WbTP", "LVM:ceph--a-osd--block--1"}},
        {"an LV over dm-crypt opened on bcache0 (LVM on an encrypted PV)",
         [](FakeHost& host) {
             host.AddBcache("bcache0", "sdb");
             const std::string crypt =
                 host.AddStackedDevice({{"bcache0"}, {"/dev/mapper/pv0"}, "pv0", "CRYPT-LUKS2-1-pv0"});
             host.AddStackedDevice({{crypt}, {"/dev/vg0/osd-block-2"}, "vg0-osd--block--2", "LVM-Qw"});
             return "/dev/vg0/osd-block-2";
         },
         kStackResolved,
         {"bcache0"},
         {"LVM:vg0-osd--block--2", "CRYPT:pv0"}},
        {"a partition of bcache2",
         [](FakeHost& host) {
             host.AddBcache("bcache2", "sdc");
             return "/dev/" + host.AddPartition("bcache2", 1);
         },
         kStackResolved,
         {"bcache2"},
         {"part"}},
        {"bcache3 itself (raw)",
         [](FakeHost& host) {
             host.AddBcache("bcache3", "sdd");
             host.AddBlockRecords("bcache3");
             return "/dev/bcache3";
         },
         kStackResolved,
         {"bcache3"},
         {}},
        {"an LV over bcache4 and bcache5",
         [](FakeHost& host) {
             host.AddBcache("bcache4", "sde");
             host.AddBcache("bcache5", "sdf");
             host.AddStackedDevice(
                 {{"bcache4", "bcache5"}, {"/dev/ceph-b/osd-block-3"}, "ceph--b-osd--block--3", "LVM-b"});
             return "/dev/ceph-b/osd-block-3";
         },
         kStackResolved,
         {"bcache4", "bcache5"},
         {"LVM:ceph--b-osd--block--3"}},
        {"a DB LV on a partition of a solid-state disk",
         [](FakeHost& host) {
             host.AddDisk("sdg");
             const std::string part = host.AddPartition("sdg", 1);
             host.AddStackedDevice({{part}, {"/dev/ceph-db/db-0"}, "ceph--db-db--0", "LVM-db"});
             return "/dev/ceph-db/db-0";
         },
         kStackResolved,
         {},
         {}},
        {"a stack whose records hold a loop",
         [](FakeHost& host) {
             host.AddBcache("bcache0", "sdb");
             const std::string lower = host.AddStackedDevice({{"bcache0"}, {}, "a", ""});
             const std::string upper = host.AddStackedDevice({{lower}, {"/dev/mapper/b"}, "b", ""});
             host.AddSlave(lower, upper);
             return "/dev/mapper/b";
         },
         kStackLoop,
         {},
         {}},
        {"a node the kernel has no record of",
         [](FakeHost& host) {
             host.AddBcache("bcache7", "sdh");
             return "/dev/bcache7";
         },
         kStackAbsent,
         {},
         {}},
    };
    // The probe runs in this process, outside any namespace: its WARNING for the
    // loop must not reach the machine's own daemon log.
    SetLogSink(LogSink::StandardError);
    for (const Scenario& s : kScenarios) {
        FakeHost host;
        const std::string link = s.build(host);
        HostProbe probe(host);
        BlockStack stack;
        ASSERT_EQ(probe.GetBlockStack(link, stack), s.result) << s.label;
        ASSERT_EQ(probe.DescribeBlockStack(stack), 0) << s.label;
        std::vector<std::string> reached;
        for (const BcacheReach& reach : stack.reached) {
            reached.push_back(reach.bcache);
        }
        // In the order the directory lists them.
        std::sort(reached.begin(), reached.end());
        EXPECT_EQ(reached, s.reached) << s.label;
        std::vector<std::string> layers;
        if (!stack.reached.empty()) {
            for (const BlockLayer& layer : stack.reached.front().layers) {
                layers.push_back(layer.partition ? "part" : layer.dmKind + ":" + layer.dmName);
            }
        }
        EXPECT_EQ(layers, s.layers) << s.label;
    }
}

}  // namespace

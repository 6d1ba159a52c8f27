// Which unit's start runs an OSD, and what the service manager's word on the
// daemon means for the wait.
#include "StatusOsd.h"

#include <gtest/gtest.h>

namespace {

// The accepted names need this UUID shape of 36 characters. One case below drops the first digit,
// and with 35 the unit is no longer taken for a cluster's.
constexpr const char* kCluster = "3f2b8c1d-7a4e-4c59-b0d6-1e9a2f7c5b83";

// A wrongly accepted unit would be given a directory and path that belong to no OSD, so near
// misses outnumber the good names: an id that is empty, negative or followed by a letter, another
// separator, another suffix.
TEST(OsdOfUnit, PackagedAndContainerisedOsdsOnly)
{
    struct Case {
        std::string unit;
        bool osd;
        const char* directory;
        std::string cluster;
        std::string path;
    };
    const std::string c = kCluster;
    const Case kCases[] = {
        {"ceph-osd@3.service", true, "ceph-3", "", "/var/lib/ceph/osd/ceph-3"},
        {"ceph-osd@120.service", true, "ceph-120", "", "/var/lib/ceph/osd/ceph-120"},
        {"ceph-" + c + "@osd.3.service", true, "osd.3", c, "/var/lib/ceph/" + c + "/osd.3"},
        {"ceph-" + c + "@osd.0.service", true, "osd.0", c, "/var/lib/ceph/" + c + "/osd.0"},
        // Every other Ceph unit the prefix drop-in reaches.
        {"ceph-" + c + "@mon.a.service", false, "", "", ""},
        {"ceph-" + c + "@mgr.host.xkqfzd.service", false, "", "", ""},
        {"ceph-" + c + "@crash.host.service", false, "", "", ""},
        {"ceph-" + c + "@osd.service", false, "", "", ""},
        {"ceph-" + c + "@osd.3x.service", false, "", "", ""},
        {"ceph-" + c + "@osd..service", false, "", "", ""},
        {"ceph-" + c + "-osd.3.service", false, "", "", ""},
        {"ceph-" + c.substr(1) + "@osd.3.service", false, "", "", ""},
        {"ceph-" + c + ".target", false, "", "", ""},
        {"ceph-volume@lvm-3-5a9e1f30-2c7b-4d18-9e64-b83f0a1d7c52.service", false, "", "", ""},
        {"ceph-mon@a.service", false, "", "", ""},
        {"ceph-crash.service", false, "", "", ""},
        {"ceph-osd@.service", false, "", "", ""},
        {"ceph-osd@3", false, "", "", ""},
        {"ceph-osd@3.socket", false, "", "", ""},
        {"ceph-osd@-3.service", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.unit);
        // Filled beforehand so that a refusal can be checked: the directory must still read
        // "untouched" afterwards.
        OsdTarget target{"untouched", "", "", ""};
        EXPECT_EQ(OsdOfUnit(k.unit, target), k.osd);
        if (k.osd) {
            EXPECT_EQ(target.directory, k.directory);
            EXPECT_EQ(target.cluster, k.cluster);
            EXPECT_EQ(target.path, k.path);
        } else {
            EXPECT_EQ(target.directory, "untouched");
        }
    }
}

// The text is one property to a line, in either order. A word that is not recognised gives Unknown
// rather than NotRunning, so an unclear answer is never taken for a stopped daemon.
TEST(DaemonStateOf, RunningComingDownOrUnknown)
{
    struct Case {
        const char* shown;
        DaemonState state;
    };
    // The same inactive state is read in two ways: with Job=31 a job is pending and the daemon
    // counts as running, while an empty Job= changes nothing.
    const Case kCases[] = {
        {"ActiveState=active\n", DaemonState::Running},
        {"ActiveState=activating\n", DaemonState::Running},  // its first pass, or a restart due
        {"ActiveState=reloading\n", DaemonState::Running},
        {"Job=31\nActiveState=inactive\n", DaemonState::Running},  // a start queued at boot
        {"ActiveState=inactive\n", DaemonState::NotRunning},
        {"ActiveState=inactive\nJob=\n", DaemonState::NotRunning},
        {"ActiveState=failed\n", DaemonState::NotRunning},
        {"ActiveState=deactivating\n", DaemonState::NotRunning},
        {"ActiveState=failed", DaemonState::NotRunning},  // no end of line
        {"", DaemonState::Unknown},                       // no answer
        {"ActiveState=\n", DaemonState::Unknown},
        {"ActiveState=something new\n", DaemonState::Unknown},
        {"Failed to connect to bus\n", DaemonState::Unknown},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.shown);
        // Required by the call; only the returned state is compared here.
        std::string state;
        EXPECT_EQ(DaemonStateOf(k.shown, state), k.state);
    }
}

}  // namespace

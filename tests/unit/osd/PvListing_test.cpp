// The one LVM listing of a rebuild: how a line ties a device to its volume group,
// and how the listing is read, bounded and judged.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "OsdComFun.h"
#include "OsdTestSupport.h"
#include "PvListing.h"

using osdtest::PvsStub;
using osdtest::ScriptedSystem;

namespace {

// The command as the scripted system records it in popenCommands: the text after the last '|' is
// popen's mode, not part of the command. Apart from that suffix it must stay equal to
// kListingLogged.
constexpr const char* kListingPopen =
    "pvs --segments --noheadings --separator '|' -o pv_name,vg_name,lv_name,lv_tags|r";
// The same command as the error messages quote it, without the mode. A change to the probe's
// command has to be made in both constants.
constexpr const char* kListingLogged = "pvs --segments --noheadings --separator '|' -o pv_name,vg_name,lv_name,lv_tags";

// Each listing is asked two questions, since being listed and being in a group are separate facts.
// A device in no group, as in "  /dev/bcache0|||", is a physical volume (IsLvmPv gives true) for
// which GetVgName still gives -1. Names must match whole: bcache1 and bcache10 are never taken for
// each other.
TEST(PvListing, TiesAWholeDevicePathToTheGroupAfterIt)
{
    struct Case {
        const char* label;
        std::string listing;
        const char* name;
        bool listed;
        int result;
        const char* vg;  // "keep" when untouched
    };
    const Case kCases[] = {
        {"in a group", PvsStub::Listing({{"bcache0", "ceph-1f2e"}}), "bcache0", true, 0, "ceph-1f2e"},
        {"in no group", PvsStub::Listing({{"bcache0", ""}}), "bcache0", true, -1, "keep"},
        {"in no group, no blank after it", "  /dev/bcache0|||\n", "bcache0", true, -1, "keep"},
        {"only bcache10 listed", PvsStub::Listing({{"bcache10", "vg"}}), "bcache1", false, -1, "keep"},
        {"bcache1 after bcache10", PvsStub::Listing({{"bcache10", "vg"}, {"bcache1", "vg2"}}), "bcache1", true, 0,
         "vg2"},
        {"only bcache1 listed", PvsStub::Listing({{"bcache1", "vg"}}), "bcache10", false, -1, "keep"},
        {"nothing listed", "", "bcache0", false, -1, "keep"},
        {"tabs and a carriage return", "\t/dev/bcache0|\tvg0||\r\n", "bcache0", true, 0, "vg0"},
        // LVM's names of groups hold no blanks: such a line is no listing's.
        {"words after the group", "  /dev/bcache0|vg0 lvm2||\n", "bcache0", false, -1, "keep"},
        {"a name with a blank", "  /dev/bcache0 x|vg0||\n", "bcache0 x", true, 0, "vg0"},
        {"the name before the blank", "  /dev/bcache0 x|vg0||\n", "bcache0", false, -1, "keep"},
        {"the first fitting line", "  /dev/bcache0 x|vg0||\n  /dev/bcache0|vg1||\n", "bcache0", true, 0, "vg1"},
        {"no /dev/ path", "  bcache0|vg0||\n", "bcache0", false, -1, "keep"},
        {"a path that only begins with it", "  /dev/bcache0p1|vg0||\n", "bcache0", false, -1, "keep"},
        {"a name with a blank, only a longer one listed", "  /dev/bcache0 xy|||\n", "bcache0 x", false, -1, "keep"},
        {"device-mapper path", "  /dev/mapper/crypt-1|vg0||\n", "bcache0", false, -1, "keep"},
        // The path ends at the third '|' from the end, whatever it holds.
        {"a '|' in the path", "  /dev/bcache0|x|vg0|osd|ceph.type=block\n", "bcache0|x", true, 0, "vg0"},
        {"a segment of a volume", "  /dev/bcache0|vg0|osd-block-1|ceph.type=block\n", "bcache0", true, 0, "vg0"},
        {"too few fields", "  /dev/bcache0|vg0|\n", "bcache0", false, -1, "keep"},
        {"the old listing's line", "  /dev/bcache0 vg0\n", "bcache0", false, -1, "keep"},
        {"a volume in no group", "  /dev/bcache0||osd|\n", "bcache0", false, -1, "keep"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        PvListing listing;
        size_t start = 0;
        // Feeds the listing line by line, each with its newline, as a read of the command would
        // give them. For "a\nb\n", the first pass has end 1 and stop 2 and adds "a\n"; the next
        // search starts at 2. A last line without a newline is passed whole, and an empty listing
        // adds no line.
        for (size_t end = c.listing.find('\n'); start < c.listing.size(); end = c.listing.find('\n', start)) {
            const size_t stop = end == std::string::npos ? c.listing.size() : end + 1;
            listing.AddLine(c.listing.substr(start, stop - start));
            start = stop;
        }
        // A value that no case has as its group, so the check below also shows that a failed
        // lookup leaves the caller's string untouched.
        std::string vg = "keep";
        EXPECT_EQ(listing.IsLvmPv(c.name), c.listed);
        EXPECT_EQ(listing.GetVgName(c.name, vg), c.result);
        EXPECT_EQ(vg, c.vg);
    }
}

TEST(PvListing, KeepsABoundedNumberOfVolumes)
{
    PvListing listing;
    // The names all differ, so a count that stops at the bound cannot come from repeated devices
    // being merged.
    for (size_t i = 0; i < kPvListingMaxVolumes + 10; ++i) {
        listing.AddLine("  /dev/sd" + std::to_string(i) + "|vg||\n");
    }
    EXPECT_EQ(listing.Size(), kPvListingMaxVolumes);
}

// Covers the reading rather than the parsing: pieces have to be joined up to the newline, and an
// overlong line dropped as a whole without losing the one after it.
TEST(ListPhysicalVolumes, ReadsLinesOfAnyLengthToTheEnd)
{
    struct Case {
        const char* label;
        std::string output;
        const char* name;
        const char* vg;  // "" when the device has no group in the listing
    };
    // The overlong line of blanks ends in a well-formed entry, so it shows that the tail of a
    // dropped line is not taken for a line of its own. The case with a NUL byte gives its length
    // because a plain conversion from the literal would stop at that byte.
    const Case kCases[] = {
        {"one line", "  /dev/bcache0|vg0||\n", "bcache0", "vg0"},
        {"the last line without its newline", "  /dev/sdb|vg1||\n  /dev/bcache0|vg0||", "bcache0", "vg0"},
        // A line longer than one 255-byte read arrives in pieces and is put together.
        {"a line across pieces", std::string(300, ' ') + "/dev/bcache0|vg0||\n", "bcache0", "vg0"},
        // A line longer than any path names no device; the next line still counts.
        {"an overlong line, then the device", std::string(5000, 'x') + " /dev/bcache0|vgx||\n  /dev/bcache0|vg0||\n",
         "bcache0", "vg0"},
        {"the device at the end of an overlong line", std::string(5000, ' ') + "/dev/bcache0|vgx||\n", "bcache0", ""},
        {"a NUL byte in a line", std::string("  /dev/bcache0|vg0||\0junk\n", 27), "bcache0", "vg0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        ScriptedSystem<OsdComFun> probe;
        probe.scriptPvs = true;
        probe.pvsOutput = c.output;
        PvListing listing;
        // Must be open before the probe runs: failures noted outside a scope are not counted, and
        // Complete() would then hold whatever happened.
        RebuildScope rebuild;
        EXPECT_EQ(probe.ListPhysicalVolumes(listing), 0);
        std::string vg;
        // An empty expected group means that the lookup fails, and vg then stays as empty as it
        // was declared.
        EXPECT_EQ(listing.GetVgName(c.name, vg), *c.vg == '\0' ? -1 : 0);
        EXPECT_EQ(vg, c.vg);
        EXPECT_EQ(probe.popenCommands, std::vector<std::string>{kListingPopen});
        EXPECT_EQ(probe.pcloseCalls, 1);
        EXPECT_EQ(probe.openPipes, 0);
        EXPECT_TRUE(rebuild.Complete());
        EXPECT_EQ(log.Count("[ERROR]"), 0u);
    }
}

TEST(ListPhysicalVolumes, AListingThatFailsIsNoAnswerAndLeavesTheRebuildOwed)
{
    const std::string failed = std::string("[ERROR][command \"") + kListingLogged + "\" ";
    struct Case {
        const char* label;
        int popenErrno;
        int readErrno;
        // A raw wait status, as pclose returns it: the exit code sits in the second byte, so 5 <<
        // 8 is an exit with 5, while a bare signal number means death by that signal. -1 is
        // pclose's own failure.
        int waitStatus;
        int result;
        const char* logged;  // "" for no message of the probe's own
    };
    const Case kCases[] = {
        {"ends well", 0, 0, 0, 0, ""},
        // The shell found no LVM tool: a host without LVM has no physical volume.
        {"command not found", 0, 0, 127 << 8, 0, ""},
        {"exits with a failure", 0, 0, 5 << 8, -1, "exited with status 5]"},
        {"exits with failure 1", 0, 0, 1 << 8, -1, "exited with status 1]"},
        {"killed", 0, 0, SIGKILL, -1, "ended by signal 9]"},
        {"cannot start", EMFILE, 0, 0, -1, "[ERROR][popen error: 24]"},
        {"read error", 0, EIO, 0, -1, "[ERROR][read pvs output error:5 Input/output error]"},
        // The command stream has logged that it ended the command.
        {"cut off at its deadline", 0, ETIMEDOUT, SIGKILL, -1, ""},
        // The stream could not be closed or the command not waited for (logged by the
        // command stream): its output may be cut short.
        {"no wait status", 0, 0, -1, -1, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        ScriptedSystem<OsdComFun> probe;
        probe.scriptPvs = true;
        // The same good line in every case, so the result depends on how the command ended and not
        // on what it printed.
        probe.pvsOutput = "  /dev/bcache0|vg0||\n";
        probe.popenErrno = c.popenErrno;
        probe.pvsReadErrno = c.readErrno;
        probe.pvsWaitStatus = c.waitStatus;
        PvListing listing;
        RebuildScope rebuild;
        EXPECT_EQ(probe.ListPhysicalVolumes(listing), c.result);
        // The return value and the rebuild's state must agree: a failure that was only returned
        // would let the rebuild pass for complete.
        EXPECT_EQ(rebuild.Complete(), c.result == 0);
        EXPECT_EQ(probe.openPipes, 0);
        const std::string logged = c.logged;
        if (logged.empty()) {
            EXPECT_EQ(log.Count("[ERROR]"), 0u);
        } else {
            // An entry starting with '[' is the whole message; any other is the end of one that
            // quotes the command. "exited with status 5]" is thus looked for after the prefix in
            // failed.
            EXPECT_EQ(log.Count(logged[0] == '[' ? logged : failed + logged), 1u);
            EXPECT_EQ(log.Count("[ERROR]"), 1u);
        }
        // What was read before the failure is kept.
        EXPECT_EQ(listing.IsLvmPv("bcache0"), c.popenErrno == 0);
    }
}

// Filling the bound is no failure, only going past it is. With a bound of 16384, 16383 other
// volumes leave room for bcache0, while after 16384 others it is the volume left out.
TEST(ListPhysicalVolumes, AListingCutByTheBoundIsNoAnswer)
{
    struct Case {
        const char* label;
        size_t volumesBefore;  // lines of other volumes before bcache0's
        int result;
    };
    const Case kCases[] = {
        {"the bound filled exactly", kPvListingMaxVolumes - 1, 0},
        {"one volume past the bound", kPvListingMaxVolumes, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        ScriptedSystem<OsdComFun> probe;
        probe.scriptPvs = true;
        for (size_t i = 0; i < c.volumesBefore; ++i) {
            probe.pvsOutput += "  /dev/sd" + std::to_string(i) + "|vg||\n";
        }
        // Comes last, so that it is the entry the bound cuts off; listed first, it would be found
        // in both cases.
        probe.pvsOutput += "  /dev/bcache0|vg0||\n";
        PvListing listing;
        RebuildScope rebuild;
        EXPECT_EQ(probe.ListPhysicalVolumes(listing), c.result);
        EXPECT_EQ(rebuild.Complete(), c.result == 0);
        EXPECT_EQ(listing.Cut(), c.result != 0);
        EXPECT_EQ(listing.IsLvmPv("bcache0"), c.result == 0);
        EXPECT_EQ(probe.openPipes, 0);
        EXPECT_EQ(log.Count(std::string("[ERROR][command \"") + kListingLogged +
                            "\" listed more than 16384 physical volumes]"),
                  c.result == 0 ? 0U : 1U);
    }
}

TEST(ListPhysicalVolumes, RunsTheOneFixedListingThroughTheShell)
{
    PvsStub pvs;
    pvs.SetListing(PvsStub::Listing({{"bcache3", "vg3"}, {"bcache4", ""}}));
    // scriptPvs is not set here, unlike in the tests above, so the command itself is run and the
    // stub answers it and records the call.
    ScriptedSystem<OsdComFun> probe;
    PvListing listing;
    // No RebuildScope is open: the listing gives its answer outside a rebuild too.
    EXPECT_EQ(probe.ListPhysicalVolumes(listing), 0);
    std::string vg;
    EXPECT_EQ(listing.GetVgName("bcache3", vg), 0);
    EXPECT_EQ(vg, "vg3");
    // Listed with an empty group, it must still count as a physical volume.
    EXPECT_TRUE(listing.IsLvmPv("bcache4"));
    EXPECT_EQ(probe.openPipes, 0);
    EXPECT_EQ(pvs.Calls(), std::vector<std::string>{PvsStub::kListingCall});
}

// A failure is charged to the innermost open scope alone. The noted failures fall before any
// scope, inside the nested one and after it has ended, and each check shows where they were
// counted.
TEST(RebuildScope, ProbesOutsideARebuildCountNothing)
{
    NoteProbeFailure();
    RebuildScope rebuild;
    EXPECT_TRUE(rebuild.Complete());
    {
        RebuildScope inner;
        NoteProbeFailure();
        EXPECT_EQ(inner.Failures(), 1u);
    }
    // The inner scope's failure is not handed on to the outer one when it ends.
    EXPECT_TRUE(rebuild.Complete());
    // With the inner scope gone, the outer one is current again and takes this failure: one in
    // all, not three.
    NoteProbeFailure();
    EXPECT_EQ(rebuild.Failures(), 1u);
}

}  // namespace

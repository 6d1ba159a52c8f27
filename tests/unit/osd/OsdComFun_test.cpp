// What one read of an OSD directory's entry meets, as ProbeOsdEntry judges it: a
// failure met twice alike is the entry's answer (refused, told once while it stays
// so), anything else passes; and the reports of refusals stay bounded in number.
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "OsdComFun.h"
#include "OsdPaths.h"
#include "OsdTestSupport.h"

namespace {

// An entry whose attempts fail, one after the other, with these errnos (0: read).
struct ScriptedEntry {
    std::vector<int> outcomes;
    size_t next = 0;
    bool Attempt(EntryFailure& failure)
    {
        const int err = next < outcomes.size() ? outcomes[next] : 0;
        ++next;
        if (err == 0) {
            return true;
        }
        failure = EntryFailure{"open", err, 0};
        return false;
    }
};

int Probe(const std::string& path, std::vector<int> outcomes, EntryFailure& failure)
{
    ScriptedEntry entry{std::move(outcomes)};
    return ProbeOsdEntry(
        path, [&entry](EntryFailure& failed) { return entry.Attempt(failed); }, failure);
}

TEST(ProbeOsdEntry, JudgesEachRunOfAttempts)
{
    struct Case {
        const char* label;
        std::vector<std::vector<int>> probes;  // the attempts of each probe in turn
        int lastResult;
        const char* lastCall;  // the passing failure the last probe leaves to its caller
        size_t refusedLast;    // entries the last probe's rebuild refused
        size_t warnings;
    };
    const Case kCases[] = {
        {"a denial met twice", {{EACCES, EACCES}}, -1, nullptr, 1, 1},
        // Another failure at the second attempt: the first said nothing for certain.
        {"a denial, then EIO", {{EACCES, EIO}}, -1, "open", 0, 0},
        {"a denial that passes", {{EACCES, 0}}, 0, nullptr, 0, 0},
        {"refused twice over", {{EACCES, EACCES}, {EACCES, EACCES}}, -1, nullptr, 1, 1},
        {"refused, mended, refused", {{EACCES, EACCES}, {0}, {EACCES, EACCES}}, -1, nullptr, 1, 2},
        {"refused, a passing failure, refused", {{EACCES, EACCES}, {EIO}, {EACCES, EACCES}}, -1, nullptr, 1, 2},
    };
    int n = 0;
    for (const Case& c : kCases) {
        LogCapture log;
        const std::string path = "/nonexistent/osd/ceph-" + std::to_string(n++) + "/fsid";
        int result = 0;
        EntryFailure failure;
        size_t refused = 0;
        for (const std::vector<int>& attempts : c.probes) {
            RebuildScope rebuild;
            result = Probe(path, attempts, failure);
            refused = rebuild.Refused().size();
        }
        EXPECT_EQ(result, c.lastResult) << c.label;
        EXPECT_STREQ(failure.call, c.lastCall) << c.label;
        if (c.lastCall != nullptr) {
            EXPECT_EQ(failure.err, EIO) << c.label;
        }
        EXPECT_EQ(refused, c.refusedLast) << c.label;
        EXPECT_EQ(log.Count("[WARNING][OSD entry " + path + " refused: open error:13 Permission denied]"), c.warnings)
            << c.label;
        EXPECT_EQ(log.Count("[WARNING]"), c.warnings) << c.label;
    }
}

TEST(RefusalReportRound, NamesAFewAndCountsTheRest)
{
    // The ceph user's planted entries, refused in every pass.
    constexpr size_t kPlanted = 5000;
    LogCapture log;
    EntryFailure failure;
    std::vector<size_t> perRound;
    for (int round = 0; round < 4; ++round) {
        const size_t before = log.Count("[WARNING]");
        {
            const RefusalReportRound reports;
            for (size_t i = 0; i < kPlanted; ++i) {
                ASSERT_EQ(Probe("/nonexistent/planted/" + std::to_string(i) + "/fsid", {EACCES, EACCES}, failure), -1);
            }
        }
        perRound.push_back(log.Count("[WARNING]") - before);
    }
    // The first round names its quota and counts the rest in one line; the entries
    // the memory could not hold are counted again only when their number changes.
    EXPECT_EQ(perRound, (std::vector<size_t>{kRefusalsNamedPerRound + 1, 0, 0, 0}));
    EXPECT_EQ(log.Count("[WARNING][" + std::to_string(kPlanted - kRefusalsNamedPerRound) +
                        " more OSD entries refused, not named]"),
              1u);
    // Mended entries leave the memory; a new refusal is named again.
    for (size_t i = 0; i < kPlanted; ++i) {
        ASSERT_EQ(Probe("/nonexistent/planted/" + std::to_string(i) + "/fsid", {0}, failure), 0);
    }
    const RefusalReportRound reports;
    ASSERT_EQ(Probe("/nonexistent/planted/7/fsid", {EACCES, EACCES}, failure), -1);
    EXPECT_EQ(log.Count("[WARNING][OSD entry /nonexistent/planted/7/fsid refused"), 2u);
}

TEST(RefusalReportRound, ThousandsOfPlantedEntriesWarnAFewTimesInAll)
{
    // 5000 directories of the ceph user's, each with its fsid a link, in the
    // inventory's listings pass after pass.
    constexpr int kPlanted = 5000;
    osdtest::OsdTree tree;
    for (int i = 0; i < kPlanted; ++i) {
        const std::string dir = "osd/planted-" + std::to_string(i);
        tree.Dir().MakeDir(dir);
        tree.Dir().Symlink(dir + "/fsid", "/etc/hostname");
    }
    osdtest::TestInventory inventory(tree.OsdBase());
    inventory.scriptedDirs[kOsdDevDir] = {};
    LogCapture log;
    std::vector<size_t> perPass;
    for (int pass = 0; pass < 4; ++pass) {
        const size_t before = log.Count("[WARNING]");
        EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
        perPass.push_back(log.Count("[WARNING]") - before);
    }
    EXPECT_EQ(perPass, (std::vector<size_t>{kRefusalsNamedPerRound + 1, 0, 0, 0}));
    // The memory of what was reported is left as it was found for the next test.
    for (int i = 0; i < kPlanted; ++i) {
        tree.Dir().Remove("osd/planted-" + std::to_string(i) + "/fsid");
    }
    EXPECT_EQ(inventory.RefreshOsdInfoMap(), 0);
}

}  // namespace

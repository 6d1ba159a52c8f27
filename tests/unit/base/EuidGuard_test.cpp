// The effective-user guard: the identity calls it makes around a privileged step,
// what it tells of a refused one and what it returns for it.
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "EuidGuard.h"
#include "Result.h"
#include "fakes/IdentitySpy.h"

namespace {

// What the callbacks reported, in order: the errno of each refused raise, and for each refused
// return the user that was to come back together with the errno.
struct Told {
    std::vector<int> raise;
    std::vector<std::pair<uid_t, int>> restore;
};
// The callbacks are plain functions that get no context argument, so they can leave their notes
// only in a global. It has to be cleared before each test and each table row.
Told g_told;

void TellRaise(int err) { g_told.raise.push_back(err); }
void TellRestore(uid_t savedEuid, int err) { g_told.restore.emplace_back(savedEuid, err); }

constexpr EuidNotes kRecorded{TellRaise, TellRestore};
// Both callbacks may be null. The guard must then skip the telling and still return the same
// results.
constexpr EuidNotes kSilent{nullptr, nullptr};

// The identity record is shared by the whole process, so it is reset on both sides of each test. A
// refusal left switched on would otherwise reach the next one.
class EuidGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Identity() = IdentityCalls{};
        g_told = Told{};
    }
    void TearDown() override { Identity() = IdentityCalls{}; }
};

TEST_F(EuidGuardTest, RootMakesNoIdentityCalls)
{
    EuidGuard root(kRecorded);
    // Raised means that the step may run as user 0, not that a call was made, so it is true here
    // although nothing changed.
    EXPECT_TRUE(root.Raised());
    EXPECT_EQ(root.SavedEuid(), 0U);
    EXPECT_EQ(root.Restore(), kResultOk);
    EXPECT_EQ(Identity().setuidCalls, 0);
    EXPECT_EQ(Identity().seteuidCalls, 0);
}

TEST_F(EuidGuardTest, RaisesForTheStepAndReturnsToTheSavedUser)
{
    EffectiveUser user(65534);
    {
        EuidGuard root(kRecorded);
        ASSERT_TRUE(root.Raised());
        EXPECT_EQ(root.SavedEuid(), 65534U);
        EXPECT_EQ(::geteuid(), 0U);
        EXPECT_EQ(root.Restore(), kResultOk);
        EXPECT_EQ(::geteuid(), 65534U);
        EXPECT_EQ(root.Restore(), kResultOk);  // a second restore does nothing
    }
    // One call of each kind, although Restore ran twice and the destructor ran after it: a guard
    // that has returned once does not return again.
    EXPECT_EQ(Identity().setuidCalls, 1);
    EXPECT_EQ(Identity().seteuidCalls, 1);
    EXPECT_EQ(Identity().lastSeteuid, 65534U);

    // An early return still lands on the saved user.
    {
        EuidGuard forgotten(kRecorded);
    }
    EXPECT_EQ(::geteuid(), 65534U);
    EXPECT_TRUE(g_told.raise.empty());
    EXPECT_TRUE(g_told.restore.empty());
}

// Walks through both refusals, with and without callbacks. After a refused raise there is nothing
// to return from, so Restore succeeds with no seteuid call. After a refused return the first
// Restore reports it, and the guard then gives up: the second Restore is kResultOk and the count
// stays at 1 even after the destructor.
TEST_F(EuidGuardTest, RefusedCallsAreToldOnceAndReported)
{
    struct Case {
        const char* what;
        const EuidNotes* notes;
        bool failSetuid;
        bool failSeteuid;
        bool restoreByHand;  // false: left to the destructor
        bool raised;
        // Compared only when restoreByHand is set, so the value in the safety-net row is not
        // checked. A destructor can return nothing, and there the callback is the only report.
        int restored;
        size_t raiseTold;
        size_t restoreTold;
        int seteuidCalls;
    };
    const Case kCases[] = {
        {"setuid refused", &kRecorded, true, false, true, false, kResultOk, 1, 0, 0},
        {"seteuid refused", &kRecorded, false, true, true, true, kEuidRestoreFailed, 0, 1, 1},
        {"seteuid refused in the safety net", &kRecorded, false, true, false, true, kResultOk, 0, 1, 1},
        {"setuid refused, nothing to tell with", &kSilent, true, false, true, false, kResultOk, 0, 0, 0},
        {"seteuid refused, nothing to tell with", &kSilent, false, true, true, true, kEuidRestoreFailed, 0, 0, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Identity() = IdentityCalls{};
        g_told = Told{};
        {
            EffectiveUser user(65534);
            // The refusals are switched on once the test already runs as 65534 and off again when
            // the guard is gone, so they are in force just for the guard's own calls.
            Identity().failSetuid = c.failSetuid;
            Identity().failSeteuid = c.failSeteuid;
            {
                EuidGuard root(*c.notes);
                EXPECT_EQ(root.Raised(), c.raised);
                if (c.restoreByHand) {
                    EXPECT_EQ(root.Restore(), c.restored);
                    EXPECT_EQ(root.Restore(), kResultOk);  // not tried, nor told, again
                }
            }
            Identity().failSetuid = false;
            Identity().failSeteuid = false;
        }
        EXPECT_EQ(Identity().setuidCalls, 1);
        EXPECT_EQ(Identity().seteuidCalls, c.seteuidCalls);
        ASSERT_EQ(g_told.raise.size(), c.raiseTold);
        for (const int err : g_told.raise) {
            EXPECT_EQ(err, EPERM);
        }
        ASSERT_EQ(g_told.restore.size(), c.restoreTold);
        for (const auto& told : g_told.restore) {
            EXPECT_EQ(told, std::make_pair(static_cast<uid_t>(65534), EPERM));
        }
    }
}

}  // namespace

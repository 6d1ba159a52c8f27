// The classes' effective-user guard: what it logs of a refused identity call. The
// raising and returning themselves are the base guard's (tests/unit/base).
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "Privilege.h"
#include "Result.h"
#include "fakes/IdentitySpy.h"
#include "fakes/LogCapture.h"

namespace {

class PrivilegeTest : public ::testing::Test {
protected:
    // The spy's state is shared by the whole process, so it is reset on both sides of a test; a
    // failure left switched on would reach the next one.
    void SetUp() override { Identity() = IdentityCalls{}; }
    void TearDown() override { Identity() = IdentityCalls{}; }

    // Builds the guard in place inside the caller's optional, so the caller's scope decides when
    // it ends. Without a note the default constructor runs, which is how the default itself gets
    // tested.
    static void Make(std::optional<EuidRaise>& root, std::optional<EuidRaise::RestoreNote> restoreNote)
    {
        if (restoreNote.has_value()) {
            root.emplace(*restoreNote);
        } else {
            root.emplace();
        }
    }
};

TEST_F(PrivilegeTest, FailuresAreLoggedAndReported)
{
    struct Case {
        const char* what;
        std::optional<EuidRaise::RestoreNote> restoreNote;  // none: the default
        // Only a refused return depends on the note; a refused raise is logged once in every case.
        size_t restoreLines;
    };
    const Case kCases[] = {
        {"by default", std::nullopt, 1},
        {"logged here", EuidRaise::RestoreNote::Logged, 1},
        // The tuning's: the main loop logs "seteuid failed" for it instead.
        {"return left to the caller", EuidRaise::RestoreNote::LeftToCaller, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Identity() = IdentityCalls{};
        LogCapture log;  // made while still root
        EffectiveUser user(65534);
        Identity().failSetuid = true;
        {
            std::optional<EuidRaise> root;
            Make(root, c.restoreNote);
            EXPECT_FALSE(root->Raised());
            // A guard that never raised has nothing to return from: Restore succeeds, and the
            // count below shows that no seteuid was tried.
            EXPECT_EQ(root->Restore(), kResultOk);
        }
        EXPECT_EQ(Identity().seteuidCalls, 0);
        EXPECT_EQ(log.Count("[ERROR][setuid(0) failed: Operation not permitted ]"), 1U);

        Identity().failSetuid = false;
        Identity().failSeteuid = true;
        {
            std::optional<EuidRaise> root;
            Make(root, c.restoreNote);
            ASSERT_TRUE(root->Raised());
            EXPECT_EQ(root->Restore(), kEuidRestoreFailed);
            // Cleared while the guard still exists, so its end and the seteuid below no longer
            // meet the forced failure.
            Identity().failSeteuid = false;
        }
        EXPECT_EQ(log.Count("[ERROR][seteuid(65534) failed: Operation not permitted ]"), c.restoreLines);
        // One line from the refused raise above plus those of the refused return: 2 by default, 1
        // when it is left to the caller.
        EXPECT_EQ(log.Lines().size(), 1U + c.restoreLines);
        ASSERT_EQ(::seteuid(65534), 0);
    }
}

}  // namespace

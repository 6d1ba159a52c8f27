// The privilege pattern around a privileged step.
#include <unistd.h>

#include <gtest/gtest.h>

#include "Privilege.h"
#include "Result.h"
#include "fakes/IdentitySpy.h"
#include "fakes/LogCapture.h"

namespace {

class PrivilegeTest : public ::testing::Test {
protected:
    void SetUp() override { Identity() = IdentityCalls{}; }
    void TearDown() override { Identity() = IdentityCalls{}; }
};

TEST_F(PrivilegeTest, RootMakesNoIdentityCalls)
{
    EuidRaise root;
    EXPECT_TRUE(root.Raised());
    EXPECT_EQ(root.Restore(), kResultOk);
    EXPECT_EQ(Identity().setuidCalls, 0);
    EXPECT_EQ(Identity().seteuidCalls, 0);
}

TEST_F(PrivilegeTest, RaisesForTheStepAndReturnsToTheSavedUser)
{
    EffectiveUser user(65534);
    {
        EuidRaise root;
        ASSERT_TRUE(root.Raised());
        EXPECT_EQ(::geteuid(), 0U);
        EXPECT_EQ(root.Restore(), kResultOk);
        EXPECT_EQ(::geteuid(), 65534U);
        EXPECT_EQ(root.Restore(), kResultOk);  // a second restore does nothing
    }
    EXPECT_EQ(Identity().setuidCalls, 1);
    EXPECT_EQ(Identity().seteuidCalls, 1);
    EXPECT_EQ(Identity().lastSeteuid, 65534U);

    // An early return still lands on the saved user.
    { EuidRaise forgotten; }
    EXPECT_EQ(::geteuid(), 65534U);
}

TEST_F(PrivilegeTest, FailuresAreLoggedAndReported)
{
    LogCapture log;  // made while still root
    EffectiveUser user(65534);
    Identity().failSetuid = true;
    {
        EuidRaise root;
        EXPECT_FALSE(root.Raised());
        EXPECT_EQ(root.Restore(), kResultOk);
    }
    EXPECT_EQ(Identity().seteuidCalls, 0);
    EXPECT_EQ(log.Count("[ERROR][setuid(0) failed: Operation not permitted ]"), 1U);

    Identity().failSetuid = false;
    Identity().failSeteuid = true;
    {
        EuidRaise root;
        ASSERT_TRUE(root.Raised());
        EXPECT_EQ(root.Restore(), kEuidRestoreFailed);
        Identity().failSeteuid = false;
    }
    EXPECT_EQ(log.Count("[ERROR][seteuid(65534) failed: Operation not permitted ]"), 1U);
    ASSERT_EQ(::seteuid(65534), 0);
}

}  // namespace

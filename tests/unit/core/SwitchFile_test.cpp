// The switch file's outcomes and the remembered decision.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "SwitchFile.h"
#include "fakes/LogCapture.h"
#include "fakes/TempDir.h"

namespace {

constexpr const char* kFormatWarning =
    "[WARNING][check file dorvane.conf, reference format: g_manageBcache = true/false]";

class SwitchFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = tmp_.At("dorvane.conf");
        g_lastManageBcache = 0;
    }
    void TearDown() override { g_lastManageBcache = 0; }
    void Write(const std::string& content) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << content; }
    bool Read() { return ReadSwitchFileAt(path_.c_str()); }

    TempDir tmp_;
    std::string path_;
};

TEST_F(SwitchFileTest, FileContentDecides)
{
    struct Case {
        const char* content;
        uint8_t remembered;  // before the call
        bool on;
        uint8_t rememberedAfter;
        const char* message;  // the one line logged, or null for none
        int formatWarnings;
    };
    const Case kCases[] = {
        {"g_manageBcache = true\n", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"g_manageBcache = false\n", 1, false, 0, "[INFO][vaskor cache disable]", 0},
        {"g_manageBcache=true", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"  g_manageBcache   =   false\n", 1, false, 0, "[INFO][vaskor cache disable]", 0},
        {"g_manageBcache = true # note\n", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"g_manageBcache = true\r\n", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"g_manageBcacheX = true\n", 0, true, 1, "[INFO][vaskor cache enable]", 0},
        {"g_manageBcache = TRUE\n", 1, false, 0, "[WARNING][dorvane.conf have a wrong value]", 0},
        // Only the whole word counts: a value that merely begins with it is wrong.
        {"g_manageBcache = trueish\n", 1, false, 0, "[WARNING][dorvane.conf have a wrong value]", 0},
        {"g_manageBcache = true1\n", 1, false, 0, "[WARNING][dorvane.conf have a wrong value]", 0},
        {"g_manageBcache = falsey\n", 1, false, 0, "[WARNING][dorvane.conf have a wrong value]", 0},
        {"# comment\n\nother = 1\n", 1, true, 1, nullptr, 0},
        {"# comment\n", 0, false, 0, nullptr, 0},
        {"\tg_manageBcache = true\n# g_manageBcache = true\n", 0, false, 0, nullptr, 0},
        {"g_manageBcache true\n", 1, true, 1, nullptr, 1},
        {"g_manageBcache =\n", 0, false, 0, nullptr, 1},
        {"g_manageBcacheLongSuffix = true\ng_manageBcache = false\n", 1, false, 0, "[INFO][vaskor cache disable]", 1},
        {"g_manageBcache = false\ng_manageBcache = true\n", 1, false, 0, "[INFO][vaskor cache disable]", 0},
        {"g_manageBcache = averyveryverylongvalue\n", 1, true, 1, nullptr, 1},
        {"    \ng_manageBcache = true", 0, true, 1, "[INFO][vaskor cache enable]", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.content));
        Write(c.content);
        g_lastManageBcache = c.remembered;
        LogCapture log;
        EXPECT_EQ(Read(), c.on);
        EXPECT_EQ(g_lastManageBcache, c.rememberedAfter);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(log.Count(kFormatWarning), static_cast<size_t>(c.formatWarnings));
        EXPECT_EQ(lines.size(), static_cast<size_t>(c.formatWarnings) + (c.message != nullptr ? 1 : 0));
        if (c.message != nullptr && !lines.empty()) {
            EXPECT_EQ(lines.back(), c.message);
        }
    }
}

TEST_F(SwitchFileTest, MissingOrEmptyFileIsOffAndKeepsTheRememberedValue)
{
    Write("g_manageBcache = true\n");
    EXPECT_TRUE(Read());

    LogCapture log;
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    EXPECT_FALSE(Read());
    EXPECT_EQ(g_lastManageBcache, 1);
    Write("");
    EXPECT_FALSE(Read());
    EXPECT_EQ(g_lastManageBcache, 1);
    const std::vector<std::string> expected = {"[WARNING][file dorvane.conf do not exist]",
                                               "[WARNING][file dorvane.conf is empty]"};
    EXPECT_EQ(log.Lines(), expected);

    // A later file without a deciding line falls back to the remembered "on".
    Write("# nothing here\n");
    EXPECT_TRUE(Read());
}

}  // namespace

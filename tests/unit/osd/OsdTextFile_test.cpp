// The type and fsid files of an OSD directory belong to the OSD's user: whatever
// lies at their paths, a probe ends at once with the file's outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "OsdComFun.h"
#include "OsdInfo.h"
#include "OsdInfoMap.h"
#include "OsdTestSupport.h"
#include "OsdTextFile.h"
#include "fakes/TempDir.h"

namespace {

constexpr const char* kFsid = "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10";

struct Plant {
    const char* name;
    std::function<void(const std::string& path)> make;
};

void Check(bool ok) { ASSERT_TRUE(ok); }

const Plant kPlants[] = {
    {"FIFO without a writer", [](const std::string& p) { Check(::mkfifo(p.c_str(), 0644) == 0); }},
    {"directory", [](const std::string& p) { Check(::mkdir(p.c_str(), 0755) == 0); }},
    {"link to an endless device", [](const std::string& p) { Check(::symlink("/dev/zero", p.c_str()) == 0); }},
    {"link to process memory", [](const std::string& p) { Check(::symlink("/proc/self/mem", p.c_str()) == 0); }},
    {"link loop", [](const std::string& p) { Check(::symlink(p.c_str(), p.c_str()) == 0); }},
    {"sparse file of 1 GiB without a newline",
     [](const std::string& p) { Check(::truncate((::close(::creat(p.c_str(), 0644)), p.c_str()), 1L << 30) == 0); }},
};

class HostileOsdFile : public ::testing::TestWithParam<Plant> {
protected:
    void SetUp() override { tmp_.MakeDir("osd/ceph-0"); }
    std::string At(const char* file) const { return tmp_.At(std::string("osd/ceph-0/") + file); }
    TempDir tmp_;
};

TEST_P(HostileOsdFile, FsidProbeFailsAtOnce)
{
    tmp_.WriteFile("osd/ceph-0/type", "filestore\n");
    GetParam().make(At("fsid"));
    OsdComFun probe;
    std::string fsid;
    ::alarm(20);  // a probe that blocked ends the test instead of hanging it
    EXPECT_EQ(probe.GetOsdFsid(tmp_.Base() + "osd/", "ceph-0", fsid), -1);
    ::alarm(0);
    EXPECT_LE(fsid.size(), kOsdTextFileLimit);
}

TEST_P(HostileOsdFile, TypeProbeGivesNoRecordOrAnUnknownType)
{
    tmp_.WriteFile("osd/ceph-0/fsid", std::string(kFsid) + "\n");
    GetParam().make(At("type"));
    osdtest::TestInventory inventory(tmp_.Base() + "osd/");
    OsdInfo info;
    ::alarm(20);
    const int result = inventory.GetOsdType(tmp_.Base() + "osd/", "ceph-0", info);
    ::alarm(0);
    // A file that opens but gives no known first line is an unknown store type.
    if (result == 0) {
        EXPECT_EQ(info.engineType, kEngineUnknown);
    }
    EXPECT_NE(info.engineType, kEngineBlueStore);
}

INSTANTIATE_TEST_SUITE_P(Plants, HostileOsdFile, ::testing::ValuesIn(kPlants),
                         [](const ::testing::TestParamInfo<Plant>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p)) != 0) {
                                     name += *p;
                                 }
                             }
                             return name;
                         });

TEST(OsdTextFile, ReadsARegularFileUpToItsLimit)
{
    TempDir tmp;
    tmp.WriteFile("short", "bluestore\nmore\n");
    tmp.WriteFile("long", std::string(kOsdTextFileLimit * 4, 'a'));
    std::string line;
    OsdTextFile shortFile(tmp.At("short"));
    ASSERT_TRUE(shortFile);
    std::getline(shortFile, line);
    EXPECT_EQ(line, "bluestore");
    OsdTextFile longFile(tmp.At("long"));
    std::getline(longFile, line);
    EXPECT_EQ(line.size(), kOsdTextFileLimit);
    OsdTextFile missing(tmp.At("missing"));
    EXPECT_FALSE(missing);
}

}  // namespace

// The real daemon under valgrind for two passes with the switch on and a disk whose
// write cache it switches off: no memory error, no leak, no descriptor left open.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "FakeHost.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VASKOR_VALGRIND_SANITIZED 1
#endif
#endif

namespace {

TEST(Valgrind, TwoPassesSwitchingADiskOffLeakNothing)
{
#ifdef VASKOR_VALGRIND_SANITIZED
    GTEST_SKIP() << "valgrind does not run sanitized programs";
#endif
    if (::geteuid() != 0) {
        GTEST_SKIP() << "system tests need root for the namespaces";
    }
    if (::access("/usr/bin/valgrind", X_OK) != 0) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    FakeHost host;
    host.AddBcache("bcache0", "sdb");
    host.AddDisk("sdb", "sata", true);
    host.AddOsd("ceph-0", "bluestore", "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10", "/dev/bcache0", "/dev/nvme0n1p1");
    host.SetStats("bcache0", StatsRecord(10, 1000, 3000, 1));
    host.SetSwitchFile("g_manageBcache = true\n");

    const std::string report = host.Root() + "/valgrind.txt";
    RunOptions options;
    options.wrapper = {"/usr/bin/valgrind",     "--leak-check=full", "--track-fds=yes",     "--error-exitcode=1",
                       "--show-leak-kinds=all", "--num-callers=40",  "--log-file=" + report};
    host.AddFault("pause-ms 200");
    DaemonRun run = host.Start(options);
    ASSERT_TRUE(run.WaitForLog("[vaskor cache enable]", 2, std::chrono::seconds(120)));
    EXPECT_EQ(run.Stop(std::chrono::seconds(120)), 0);

    EXPECT_EQ(host.CountLog("[INFO][change config of sdb succeed]"), 1U);
    EXPECT_EQ(host.DiskWce("sdb"), "0");
    EXPECT_EQ(host.TuningRecords("bcache0").size(), host.CountLog("[INFO][vaskor cache enable]"));

    const std::string text = ReadFile(report);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("ERROR SUMMARY: 0 errors"), std::string::npos);
    for (const char* kind : {"definitely lost: 0 bytes", "indirectly lost: 0 bytes", "possibly lost: 0 bytes"}) {
        EXPECT_NE(text.find(kind), std::string::npos) << kind;
    }
    // What is still in use at the end belongs to the stand-in's disk models, which
    // live as long as the process, as the disks do.
    const std::string reachable = "are still reachable in loss record";
    for (size_t at = text.find(reachable); at != std::string::npos;) {
        const size_t next = text.find(reachable, at + 1);
        const std::string record = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_NE(record.find("PlatformStandIn.cpp"), std::string::npos) << record;
        at = next;
    }
    // Only the descriptors the daemon was started with are open when it ends.
    std::smatch fds;
    ASSERT_TRUE(std::regex_search(text, fds, std::regex(R"(FILE DESCRIPTORS: (\d+) open (\(\d+ std\) )?at exit)")));
    size_t inherited = 0;
    for (size_t at = text.find("<inherited from parent>"); at != std::string::npos;
         at = text.find("<inherited from parent>", at + 1)) {
        ++inherited;
    }
    size_t listed = 0;
    for (size_t at = text.find("Open file descriptor"); at != std::string::npos;
         at = text.find("Open file descriptor", at + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, inherited);
}

}  // namespace

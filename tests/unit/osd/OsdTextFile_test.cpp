// The type and fsid files of an OSD directory belong to the OSD's user: whatever
// lies at their paths, a probe ends at once with the file's outcome.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OsdComFun.h"
#include "OsdInfo.h"
#include "OsdInfoMap.h"
#include "OsdTestSupport.h"
#include "OsdTextFile.h"
#include "fakes/TempDir.h"

namespace {

// The opens of this process while a test records them: the path and the flags.
struct OpenCall {
    std::string path;
    int flags;
};
bool g_recordOpens = false;
std::vector<OpenCall> g_opens;

}  // namespace

// Stands in for the C library's open in this executable; it only records.
extern "C" int open(const char* path, int flags, ...)
{
    using Fn = int (*)(const char*, int, ...);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "open"));
    if (real == nullptr) {
        std::abort();
    }
    va_list args;
    va_start(args, flags);
    const int mode = va_arg(args, int);
    va_end(args);
    if (g_recordOpens) {
        g_opens.push_back(OpenCall{path, flags});
    }
    return real(path, flags, mode);
}

namespace {

class RecordedOpens {
public:
    RecordedOpens()
    {
        g_opens.clear();
        g_recordOpens = true;
    }
    ~RecordedOpens() { g_recordOpens = false; }
    RecordedOpens(const RecordedOpens&) = delete;
    RecordedOpens& operator=(const RecordedOpens&) = delete;
    std::vector<OpenCall> Taken()
    {
        g_recordOpens = false;
        return g_opens;
    }
};

// Until the kernel's coarse clock, which file times come from, has passed the
// file's change time: a read from then on may stand for the file.
void WaitUntilSettled(const std::string& path)
{
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    for (int i = 0; i < 2000; ++i) {
        struct timespec now {};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
        if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
            return;
        }
        ::usleep(1000);
    }
    FAIL() << "the clock did not pass the change time of " << path;
}

// The fsid as a listing between rebuilds reads it, and as a rebuild does.
std::string ListedFsid(const TempDir& tmp)
{
    OsdComFun probe;
    std::string fsid;
    (void)probe.GetOsdFsid(tmp.Base() + "osd/", "ceph-0", fsid);
    return fsid;
}

std::string RebuiltFsid(const TempDir& tmp)
{
    RebuildScope rebuild;
    return ListedFsid(tmp);
}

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

// Opening some devices acts (a watchdog arms, a tape rewinds on close), so what the
// OSD's user put in a file's place, or linked it to, is never opened at all: the
// kernel reports every open of the planted node to a watch on it.
TEST(OsdTextFile, NoPlantedLinkOrNodeIsOpened)
{
    struct Case {
        const char* what;
        bool node;    // a character device node (the numbers of /dev/null); a FIFO otherwise
        bool linked;  // the entry is a link to the node; the node itself otherwise
    };
    const Case kCases[] = {
        {"a FIFO as the entry", false, false},
        {"a device node as the entry", true, false},
        {"a link to a FIFO", false, true},
        {"a link to a device node", true, true},
    };
    for (const Case& c : kCases) {
        for (const char* entry : {"type", "fsid"}) {
            SCOPED_TRACE(std::string(c.what) + " for " + entry);
            TempDir tmp;
            tmp.MakeDir("osd/ceph-0");
            tmp.MakeDir("elsewhere");
            tmp.WriteFile("osd/ceph-0/type", "bluestore\n");
            tmp.WriteFile("osd/ceph-0/fsid", std::string(kFsid) + "\n");
            const std::string path = tmp.At(std::string("osd/ceph-0/") + entry);
            const std::string node = c.linked ? tmp.At("elsewhere/node") : path;
            (void)::unlink(path.c_str());
            const int made =
                c.node ? ::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) : ::mkfifo(node.c_str(), 0600);
            if (made != 0) {
                GTEST_SKIP() << "cannot make the node here";
            }
            if (c.linked) {
                ASSERT_EQ(::symlink(node.c_str(), path.c_str()), 0);
            }
            const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, node.c_str(), IN_OPEN), 0);
            char events[4096];
            // A look at the node that opens nothing must be told apart from an open.
            const int look = ::open(node.c_str(), O_PATH | O_CLOEXEC);
            ::close(look);
            if (::read(watch, events, sizeof(events)) > 0) {
                ::close(watch);
                GTEST_SKIP() << "this kernel reports a look at a file as an open";
            }

            OsdComFun probe;
            std::string fsid;
            (void)probe.GetOsdFsid(tmp.Base() + "osd/", "ceph-0", fsid);
            osdtest::TestInventory inventory(tmp.Base() + "osd/");
            OsdInfo info;
            EXPECT_EQ(inventory.GetOsdType(tmp.Base() + "osd/", "ceph-0", info), -1);
            EXPECT_LE(::read(watch, events, sizeof(events)), 0) << "the node was opened";
            ::close(watch);
        }
    }
}

// Between the look and the open, the OSD's user may put a link or a FIFO at the
// name: the file is opened only through the look's own descriptor, never by name.
TEST(OsdTextFile, OpensOnlyTheLookAndItsDescriptor)
{
    TempDir tmp;
    tmp.WriteFile("osd/ceph-0/fsid", std::string(kFsid) + "\n");
    const std::string path = tmp.At("osd/ceph-0/fsid");
    RecordedOpens recorded;
    EXPECT_EQ(RebuiltFsid(tmp), kFsid);
    const std::vector<OpenCall> opens = recorded.Taken();
    ASSERT_EQ(opens.size(), 2U);
    EXPECT_EQ(opens[0].path, path);
    EXPECT_EQ(opens[0].flags & (O_PATH | O_NOFOLLOW), O_PATH | O_NOFOLLOW);
    EXPECT_EQ(opens[1].path.rfind("/proc/self/fd/", 0), 0U) << opens[1].path;
    EXPECT_EQ(opens[1].flags & O_PATH, 0);
}

// The listings read every fsid in every pass; an unchanged file is not opened again,
// and whatever changes it, or puts something else at its name, is read anew.
TEST(OsdTextFile, AnUnchangedFileIsNotReadAgainBetweenRebuilds)
{
    const std::string other = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
    struct Case {
        const char* what;
        std::function<void(const TempDir& tmp, const std::string& path)> change;
        std::string expected;  // the fsid read after the change
    };
    const Case kCases[] = {
        {"nothing", [](const TempDir&, const std::string&) {}, kFsid},
        {"rewritten in place, same size",
         [&other](const TempDir& tmp, const std::string&) { tmp.WriteFile("osd/ceph-0/fsid", other + "\n"); }, other},
        {"replaced by a rename",
         [&other](const TempDir& tmp, const std::string& path) {
             tmp.WriteFile("osd/ceph-0/fsid.new", other + "\n");
             ASSERT_EQ(::rename(tmp.At("osd/ceph-0/fsid.new").c_str(), path.c_str()), 0);
         },
         other},
        {"cut short", [](const TempDir&, const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 10), 0); }, ""},
        {"replaced by a link to a copy",
         [](const TempDir& tmp, const std::string& path) {
             tmp.WriteFile("elsewhere", std::string(kFsid) + "\n");
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::symlink(tmp.At("elsewhere").c_str(), path.c_str()), 0);
         },
         ""},
        {"removed", [](const TempDir&, const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        tmp.WriteFile("osd/ceph-0/fsid", std::string(kFsid) + "\n");
        const std::string path = tmp.At("osd/ceph-0/fsid");
        WaitUntilSettled(path);
        EXPECT_EQ(ListedFsid(tmp), kFsid);
        c.change(tmp, path);
        RecordedOpens recorded;
        const std::string fsid = ListedFsid(tmp);
        const std::vector<OpenCall> opens = recorded.Taken();
        if (c.expected.empty()) {
            EXPECT_NE(fsid, kFsid);
        } else {
            EXPECT_EQ(fsid, c.expected);
        }
        if (std::strcmp(c.what, "nothing") == 0) {
            EXPECT_TRUE(opens.empty()) << opens.size() << " opens, the first of " << opens.front().path;
        }
    }
}

TEST(OsdTextFile, ARebuildReadsWhatIsThere)
{
    TempDir tmp;
    tmp.WriteFile("osd/ceph-0/fsid", std::string(kFsid) + "\n");
    const std::string path = tmp.At("osd/ceph-0/fsid");
    WaitUntilSettled(path);
    EXPECT_EQ(ListedFsid(tmp), kFsid);
    RecordedOpens recorded;
    EXPECT_EQ(RebuiltFsid(tmp), kFsid);
    EXPECT_EQ(recorded.Taken().size(), 2U);
}

// A change in the same clock tick as the read that follows it would leave the
// file's times as they were: a file read in the tick of its last change is read again.
TEST(OsdTextFile, AFileReadInTheTickOfItsChangeIsReadAgain)
{
    TempDir tmp;
    const std::string path = tmp.At("osd/ceph-0/fsid");
    // Written and read again until the read comes before the clock has passed the
    // file's change time (at once, as a rule).
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp.WriteFile("osd/ceph-0/fsid", std::string(kFsid) + "\n");
        RecordedOpens recorded;
        EXPECT_EQ(ListedFsid(tmp), kFsid);
        struct timespec now {};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec)) {
            EXPECT_EQ(ListedFsid(tmp), kFsid);
            EXPECT_EQ(recorded.Taken().size(), 4U);
            return;
        }
    }
    GTEST_SKIP() << "the clock always passed the change time before the read";
}

TEST(OsdTextFile, RefusesWhatIsNoRegularFileByItsType)
{
    TempDir tmp;
    tmp.WriteFile("file", "bluestore\n");
    ASSERT_EQ(::symlink(tmp.At("file").c_str(), tmp.At("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(tmp.At("fifo").c_str(), 0600), 0);
    tmp.MakeDir("dir");
    struct Case {
        const char* name;
        mode_t refused;
    };
    for (const Case& c : {Case{"file", 0}, Case{"link", S_IFLNK}, Case{"fifo", S_IFIFO}, Case{"dir", S_IFDIR}}) {
        SCOPED_TRACE(c.name);
        OsdTextFile in(tmp.At(c.name));
        EXPECT_EQ(static_cast<bool>(in), c.refused == 0);
        EXPECT_EQ(in.RefusedType(), c.refused);
    }
}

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

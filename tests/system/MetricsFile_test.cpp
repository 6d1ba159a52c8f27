// The metrics file as the metrics service writes it: into node exporter's textfile
// directory, whose parent belongs to another user, and still saying so when the view
// is killed. The directories are made in the test's scratch tree.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DemoHost.h"
#include "FakeHost.h"
#include "ProcessProbe.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

constexpr uid_t kOtherUser = 65534;  // the user node exporter's directories belong to
constexpr const char* kFile = "vaskor_cache.prom";
constexpr const char* kSecretText = "root's own\n";

// The metrics service's unit as the package installs it, with the program, the
// collector's directory and systemd's "$$" put as a shell run in the host needs them.
std::string UnitCommand(const std::string& key, const std::string& dir)
{
    std::ifstream unit(std::string(VASKOR_SOURCE_DIR) + "/packaging/vaskor_cache-metrics.service.in");
    std::string line;
    std::string command;
    while (std::getline(unit, line)) {
        if (line.rfind(key + "=", 0) == 0) {
            command = line.substr(key.size() + 1);
        }
    }
    auto replace = [&command](const std::string& from, const std::string& to) {
        for (size_t at = command.find(from); at != std::string::npos; at = command.find(from, at + to.size())) {
            command.replace(at, from.size(), to);
        }
    };
    replace("@VASKOR_FULL_SBINDIR@/vaskor_cache", "\"$VASKOR_PROGRAM\"");
    replace("/var/lib/prometheus/node-exporter", dir);
    replace("$$", "$");
    return command;
}

void MakeDir(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Another user who owns or may write the directory and plants a link to root's file
// under each new temporary name the writer makes there, as soon as it appears.
class Planter {
public:
    Planter(const std::string& dir, const std::string& target)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            (void)::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
                std::_Exit(1);
            }
            const int watch = ::inotify_init1(IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) {
                std::_Exit(1);
            }
            (void)::write(ready[1], "r", 1);
            alignas(struct inotify_event) char buffer[4096];
            std::set<std::string> planted;  // its own links appear too
            for (;;) {
                const ssize_t n = ::read(watch, buffer, sizeof(buffer));
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                    const std::string name = event->len > 0 ? event->name : "";
                    if (name.rfind(std::string(".") + kFile, 0) == 0 && planted.insert(name).second) {
                        const std::string path = dir + "/" + name;
                        (void)::unlink(path.c_str());
                        (void)::symlink(target.c_str(), path.c_str());
                    }
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
            }
        }
        (void)::close(ready[1]);
        char byte = 0;
        ready_ = ::read(ready[0], &byte, 1) == 1;
        (void)::close(ready[0]);
    }
    ~Planter()
    {
        if (pid_ > 0) {
            (void)::kill(pid_, SIGKILL);
            (void)::waitpid(pid_, nullptr, 0);
        }
    }
    Planter(const Planter&) = delete;
    Planter& operator=(const Planter&) = delete;
    bool Ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

class MetricsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        BuildDemoHost(host);
        base = host.Root() + "/textfile";
        MakeDir(base, 0, 0, 0755);
        // As Debian lays it out: the parent is the other user's, the collector's
        // directory root's.
        MakeDir(base + "/prometheus", kOtherUser, kOtherUser, 0755);
        MakeDir(Collector(), 0, 0, 0755);
        secret = base + "/secret";
        MakeSecret();
    }
    // A file of root's that no one else may read.
    void MakeSecret() const
    {
        (void)::unlink(secret.c_str());
        std::ofstream(secret) << kSecretText;
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    }
    std::string Collector() const { return base + "/prometheus/node-exporter"; }

    // The metrics service's start, writing into dir.
    RunOptions WriterOptions(const std::string& dir) const
    {
        RunOptions options;
        options.args = {"--status", "--prometheus", "--output", dir + "/" + kFile};
        return options;
    }
    int Write(const std::string& dir) const { return host.Start(WriterOptions(dir)).Wait(std::chrono::seconds(60)); }
    // The metrics service's clean-up after its start ended with result (SERVICE_RESULT).
    int StopPost(const std::string& dir, const std::string& result) const
    {
        RunOptions options;
        options.wrapper = {"/bin/sh", "-c", "export VASKOR_PROGRAM=\"$0\"; " + UnitCommand("ExecStopPost", dir)};
        options.args = {};
        options.env = {"SERVICE_RESULT=" + result};
        return host.Start(options).Wait(std::chrono::seconds(60));
    }

    void ExpectSecretUntouched() const
    {
        struct stat st {};
        ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600U);
        EXPECT_EQ(ReadFile(secret), kSecretText);
    }

    FakeHost host;
    std::string base;
    std::string secret;
};

TEST_F(MetricsFile, WrittenWholeByRootAndReadableByTheCollector)
{
    ::umask(077);
    EXPECT_EQ(Write(Collector()), 1) << host.Stderr();  // bcache0 is left to switch off
    ::umask(022);
    const std::string path = Collector() + "/" + kFile;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    const std::string text = ReadFile(path);
    EXPECT_THAT(text, HasSubstr("\nvaskor_cache_device_protected{device=\"bcache0\",disk=\"sdb\",osd=\"ceph-0\","
                                "verdict=\"will switch off\"} 0\n"));
    EXPECT_THAT(text, EndsWith("\nvaskor_cache_status_success 1\n"));
    // Nothing else is left in the directory: the temporary file was renamed.
    EXPECT_EQ(std::system(("test \"$(ls -A " + Collector() + ")\" = " + kFile).c_str()), 0);
    // The file is what Prometheus's own checker accepts.
    const int lint = std::system(("promtool check metrics < " + path + " > " + base + "/lint.txt 2>&1").c_str());
    EXPECT_EQ(lint, 0) << ReadFile(base + "/lint.txt");
}

// The other user may swap the collector's directory, or may write into it: the
// writer refuses, and no file of root's changes its mode or text.
TEST_F(MetricsFile, ADirectoryAnotherUserControlsIsRefused)
{
    struct Case {
        const char* what;
        // Makes the layout; gives the path the writer is told, the directory the
        // other user watches (empty: none it may write), and where a file could land.
        std::function<void(std::string& dir, std::string& planted, std::vector<std::string>& landing)> make;
    };
    const std::string prometheus = base + "/prometheus";
    const std::string collector = Collector();
    const Case cases[] = {
        {"swapped for a link to the other user's directory",
         [&](std::string& dir, std::string& planted, std::vector<std::string>& landing) {
             MakeDir(prometheus + "/mine", kOtherUser, kOtherUser, 0755);
             ASSERT_EQ(::rename(collector.c_str(), (prometheus + "/old").c_str()), 0);
             ASSERT_EQ(::symlink("mine", collector.c_str()), 0);
             dir = collector;
             planted = prometheus + "/mine";
             landing = {planted, prometheus + "/old"};
         }},
        {"swapped for the other user's own directory",
         [&](std::string& dir, std::string& planted, std::vector<std::string>& landing) {
             ASSERT_EQ(::chown(collector.c_str(), kOtherUser, kOtherUser), 0);
             dir = planted = collector;
             landing = {collector};
         }},
        {"writable by the other user's group",
         [&](std::string& dir, std::string& planted, std::vector<std::string>& landing) {
             ASSERT_EQ(::chown(collector.c_str(), 0, kOtherUser), 0);
             ASSERT_EQ(::chmod(collector.c_str(), 0775), 0);
             dir = planted = collector;
             landing = {collector};
         }},
        {"writable by everyone, with the sticky bit",
         [&](std::string& dir, std::string& planted, std::vector<std::string>& landing) {
             ASSERT_EQ(::chmod(collector.c_str(), 01777), 0);
             dir = planted = collector;
             landing = {collector};
         }},
        {"a link to a directory of root's elsewhere",
         [&](std::string& dir, std::string& /*planted*/, std::vector<std::string>& landing) {
             MakeDir(base + "/elsewhere", 0, 0, 0755);
             ASSERT_EQ(::rename(collector.c_str(), (prometheus + "/old").c_str()), 0);
             ASSERT_EQ(::symlink("../elsewhere", collector.c_str()), 0);
             dir = collector;
             landing = {base + "/elsewhere", prometheus + "/old"};
         }},
        {"a link on the way to it",
         [&](std::string& dir, std::string& /*planted*/, std::vector<std::string>& landing) {
             ASSERT_EQ(::symlink("prometheus", (base + "/linked").c_str()), 0);
             dir = base + "/linked/node-exporter";
             landing = {collector};
         }},
    };
    // The other user's planting has all the time the view takes.
    host.AddFault("delay open %/ceph-0/type 300");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("rm -rf " + base + "/prometheus/* " + base + "/elsewhere " + base + "/linked").c_str()),
                  0);
        MakeDir(collector, 0, 0, 0755);
        MakeSecret();
        std::string dir;
        std::string planted;
        std::vector<std::string> landing;
        c.make(dir, planted, landing);
        std::unique_ptr<Planter> planter;
        if (!planted.empty()) {
            planter = std::make_unique<Planter>(planted, secret);
            ASSERT_TRUE(planter->Ready());
        }
        EXPECT_EQ(Write(dir), 2);
        EXPECT_THAT(host.Stderr(), HasSubstr("refusing "));
        planter.reset();
        ExpectSecretUntouched();
        for (const std::string& at : landing) {
            struct stat st {};
            EXPECT_NE(::lstat((at + "/" + kFile).c_str(), &st), 0) << at << " got the file";
        }
    }
}

// A view killed with SIGKILL (as at the end of its start time-out) leaves the last
// file whole, and the unit's clean-up then has it say that the view failed; a start
// that succeeded leaves it alone.
TEST_F(MetricsFile, AKilledViewStillEndsInAFileThatSaysSo)
{
    const std::string path = Collector() + "/" + kFile;
    ASSERT_EQ(Write(Collector()), 1) << host.Stderr();
    const std::string last = ReadFile(path);
    ASSERT_THAT(last, EndsWith("\nvaskor_cache_status_success 1\n"));

    host.AddFault("delay open %/ceph-0/type 20000");
    DaemonRun run = host.Start(WriterOptions(Collector()));
    const pid_t view = FindDescendant(run.LauncherPid(), "vaskor_cache");
    ASSERT_GT(view, 0);
    // Into its slowed read of the OSD directory.
    ::usleep(500 * 1000);
    ASSERT_EQ(::kill(view, SIGKILL), 0);
    EXPECT_EQ(run.Wait(std::chrono::seconds(30)), 128 + SIGKILL);
    EXPECT_EQ(ReadFile(path), last);

    EXPECT_EQ(StopPost(Collector(), "success"), 0);
    EXPECT_EQ(ReadFile(path), last);
    EXPECT_EQ(StopPost(Collector(), "signal"), 0);
    EXPECT_EQ(
        ReadFile(path),
        "# HELP vaskor_cache_status_success Whether the view of the bcache devices could be made (1) or not (0).\n"
        "# TYPE vaskor_cache_status_success gauge\n"
        "vaskor_cache_status_success 0\n");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
}

// The collector's directory on a file system with no room left, as a full /var
// gives: no new file fits, so the last view cannot be replaced; its file is then
// overwritten in place to say that the view failed, by the view itself and by the
// unit's clean-up, instead of going on saying that the last view was made.
TEST_F(MetricsFile, AFullFileSystemStillEndsInAFileThatSaysTheViewFailed)
{
    // The tmpfs is mounted in a namespace of this test's own, which the program's
    // namespace copies: nothing of it reaches the host.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", Collector().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=0755"), 0)
        << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
    } unmount{Collector()};

    const std::string path = Collector() + "/" + kFile;
    ASSERT_EQ(Write(Collector()), 1) << host.Stderr();  // the one page there is
    ASSERT_THAT(ReadFile(path), EndsWith("\nvaskor_cache_status_success 1\n"));
    const std::string failed =
        "# HELP vaskor_cache_status_success Whether the view of the bcache devices could be made (1) or not (0).\n"
        "# TYPE vaskor_cache_status_success gauge\n"
        "vaskor_cache_status_success 0\n";

    EXPECT_EQ(Write(Collector()), 2);
    EXPECT_THAT(host.Stderr(), HasSubstr("error:28 No space left on device"));
    EXPECT_THAT(host.Stderr(), HasSubstr(kFile + std::string(" overwritten in place to say that the view failed")));
    EXPECT_EQ(ReadFile(path), failed);
    // Nothing else is left in the directory.
    EXPECT_EQ(std::system(("test \"$(ls -A " + Collector() + ")\" = " + kFile).c_str()), 0);

    EXPECT_EQ(StopPost(Collector(), "exit-code"), 0) << host.Stderr();
    EXPECT_EQ(ReadFile(path), failed);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(st.st_uid, 0U);
    const int lint = std::system(("promtool check metrics < " + path + " > " + base + "/lint.txt 2>&1").c_str());
    EXPECT_EQ(lint, 0) << ReadFile(base + "/lint.txt");
}

}  // namespace

// Thousands of passes of the real daemon on a host that keeps changing: bcache
// devices and OSD directories come and go, the switch file flips, goes missing and
// fills with lines that each cost a warning, and disks forget that their cache was
// switched off. The fault table turns the daemon's pause into a handshake, so
// the test changes the host between passes and checks the daemon after each one.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeHost.h"
#include "LogWriter.h"
#include "ProcessProbe.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VASKOR_SOAK_SANITIZED 1
#endif
#endif

namespace {

constexpr int kDefaultPasses = 5000;
constexpr int kBaselinePass = 100;
constexpr long kPageKib = 4;
#ifdef VASKOR_SOAK_SANITIZED
// The sanitizer keeps the call stack of every allocation site it meets, and a soak
// meets rare paths for the first time late: its own bookkeeping grows by a few KiB.
// It also holds freed memory back in its quarantine, and the soak's changes make an
// early pass (with a look over the change watch) in nearly every pass: that churn
// shows as up to a few hundred KiB more. The normal build's bound below is the one
// that tells a real leak.
constexpr long kMemorySlackKib = 128 * kPageKib;
#else
// The heap's high-water mark may rise once by a few pages when a rare order of
// rebuilds first fragments it; it stays there afterwards.
constexpr long kMemorySlackKib = 8 * kPageKib;
#endif
// A file is rotated only once it holds more than the threshold, so either file may
// hold the threshold and one more line (its 1023 characters and the "]\n").
constexpr long kLargestLogFile = kLogRotateSize + static_cast<long>(kLogLineSize) + 1;

struct Slot {
    std::string bcache;
    std::string disk;
    std::string kind;
    std::string osd;
    std::string fsid;
    bool separateDb = true;
    bool bcachePresent = true;
    bool osdPresent = true;
    int dueBy = -1;     // pass by whose end the disk must be write-through again
    bool late = false;  // past its pass and still write back
};

// "[YYYY-MM-DD hh:mm:ss][process(N)][LEVEL][message]"
bool WellFormed(const std::string& line)
{
    auto digits = [&line](size_t at, size_t count) {
        for (size_t i = at; i < at + count; ++i) {
            if (i >= line.size() || line[i] < '0' || line[i] > '9') {
                return false;
            }
        }
        return true;
    };
    const std::string head = "[0000-00-00 00:00:00][process(";
    if (line.size() < head.size() + 5) {
        return false;
    }
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '0' ? !digits(i, 1) : line[i] != head[i]) {
            return false;
        }
    }
    size_t at = head.size();
    const size_t close = line.find(")]", at);
    if (close == std::string::npos || close == at || !digits(at, close - at)) {
        return false;
    }
    at = close + 2;
    for (const char* tag : {"[INFO][", "[WARNING][", "[ERROR]["}) {
        const std::string text = tag;
        if (line.compare(at, text.size(), text) == 0) {
            return line.back() == ']' && line.size() > at + text.size();
        }
    }
    return false;
}

// Reads what the daemon appended to its log since the last look, across rotations.
class LogFollower {
public:
    LogFollower(std::string file, std::string oldFile) : file_(std::move(file)), oldFile_(std::move(oldFile)) {}

    // Returns false when the log rotated more than once since the last look.
    bool Follow(std::vector<std::string>& bad, long& lines)
    {
        struct stat st {};
        if (::stat(file_.c_str(), &st) != 0) {
            return true;
        }
        if (inode_ != 0 && st.st_ino != inode_) {
            struct stat old {};
            if (::stat(oldFile_.c_str(), &old) != 0 || old.st_ino != inode_) {
                return false;
            }
            Take(oldFile_, bad, lines);
            ++rotations_;
            offset_ = 0;
        }
        inode_ = st.st_ino;
        Take(file_, bad, lines);
        return true;
    }
    int Rotations() const { return rotations_; }

private:
    void Take(const std::string& path, std::vector<std::string>& bad, long& lines)
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line)) {
            offset_ += static_cast<std::streamoff>(line.size() + 1);
            ++lines;
            if (!WellFormed(line) && bad.size() < 10) {
                bad.push_back(line);
            }
        }
    }

    std::string file_;
    std::string oldFile_;
    ino_t inode_ = 0;
    std::streamoff offset_ = 0;
    int rotations_ = 0;
};

// Runs step in a child that has joined the daemon's mount namespace, where /etc is
// an overlay that only changes consistently through its own mount.
void InDaemonMounts(pid_t daemon, const std::function<void()>& step)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int ns = ::open(("/proc/" + std::to_string(daemon) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) {
            std::_Exit(2);
        }
        step();
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

enum class Switch { On, Off, Missing, Noisy };

void SetSwitch(pid_t daemon, Switch state)
{
    InDaemonMounts(daemon, [state] {
        if (state == Switch::Missing) {
            (void)::unlink("/etc/dorvane.conf");
            return;
        }
        std::string text = state == Switch::Off ? "g_manageBcache = false\n" : "g_manageBcache = true\n";
        if (state == Switch::Noisy) {
            // Every key line without a value costs one warning in every device turn.
            std::string noise;
            for (int i = 0; i < 40; ++i) {
                noise += "g_manageBcache\n";
            }
            text = noise + text;
        }
        std::ofstream("/etc/dorvane.conf", std::ios::trunc) << text;
    });
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
    }

    // Waits for the number of the pass the daemon has just ended (-1 when it ended
    // itself or took more than a minute).
    static long PassEnded(int doneFd, DaemonRun& run)
    {
        std::string line;
        int waited = 0;
        for (;;) {
            struct pollfd ready {
                doneFd, POLLIN, 0
            };
            const int got = ::poll(&ready, 1, 100);
            if (got == 0 && run.Wait(std::chrono::milliseconds(0)) < 0 && ++waited < 600) {
                continue;
            }
            if (got != 1) {
                return -1;
            }
            char byte = 0;
            if (::read(doneFd, &byte, 1) != 1) {
                return -1;
            }
            if (byte == '\n') {
                return std::stol(line);
            }
            line += byte;
        }
    }

    FakeHost host;
};

TEST_F(Soak, ThousandsOfPassesOnAChangingHost)
{
    const char* kinds[] = {"scsi", "sata", "sas"};
    std::vector<Slot> slots;
    for (int i = 0; i < 6; ++i) {
        Slot slot;
        slot.bcache = "bcache" + std::to_string(i);
        slot.disk = std::string("sd") + static_cast<char>('b' + i);
        slot.kind = kinds[i % 3];
        slot.osd = "ceph-" + std::to_string(i);
        char fsid[40];
        std::snprintf(fsid, sizeof(fsid), "5a0c%04x-1f0b-4d8e-9a61-0c2d5e8f4b10", i);
        slot.fsid = fsid;
        // The last OSD keeps its database with its data: its disk is never touched.
        slot.separateDb = i != 5;
        slots.push_back(slot);
    }
    // Planted by hand: the link targets are read as texts, and a node made for a
    // missing /dev/bcacheN would be a bcache device of its own.
    auto addOsd = [this](const Slot& s) {
        const std::string dir = host.Root() + "/osd/" + s.osd;
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        std::ofstream(dir + "/type") << "bluestore\n";
        std::ofstream(dir + "/fsid") << s.fsid << "\n";
        const std::string db = s.separateDb ? "/dev/nvme0n1p" + s.bcache.substr(6) : "/dev/" + s.bcache;
        ASSERT_EQ(::symlink(("/dev/" + s.bcache).c_str(), (dir + "/block").c_str()), 0);
        ASSERT_EQ(::symlink(db.c_str(), (dir + "/block.db").c_str()), 0);
    };
    for (const Slot& s : slots) {
        // The database partitions the OSDs' links lead to (a major no driver serves).
        const std::string db = host.Root() + "/dev/nvme0n1p" + s.bcache.substr(6);
        ASSERT_EQ(::mknod(db.c_str(), S_IFBLK | 0660, makedev(243, 200 + slots.size())), 0);
        host.AddBcache(s.bcache, s.disk);
        host.AddDisk(s.disk, s.kind, true);
        host.SetStats(s.bcache, StatsRecord(25, 2000, 4000, 0));
        addOsd(s);
    }
    host.AddBlockNode("bcache0p1");  // a partition: a warning in every pass
    host.SetSwitchFile("g_manageBcache = true\n");
    int doneFd = -1;
    int goFd = -1;
    ASSERT_TRUE(host.HandOverPauses(doneFd, goFd));

    // VASKOR_SOAK_PASSES runs longer by hand.
    const char* passesGiven = std::getenv("VASKOR_SOAK_PASSES");
    const int kPasses = passesGiven != nullptr ? std::max(kBaselinePass + 1, std::atoi(passesGiven)) : kDefaultPasses;
    // VASKOR_SOAK_SEED repeats a run whose seed a failure printed.
    const char* given = std::getenv("VASKOR_SOAK_SEED");
    const unsigned int seed = given != nullptr ? static_cast<unsigned int>(std::strtoul(given, nullptr, 10))
                                               : static_cast<unsigned int>(std::random_device{}());
    std::cout << "soak seed " << seed << "\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    auto chance = [&random](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    auto pick = [&random](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };

    RunOptions options;
#ifdef VASKOR_SOAK_SANITIZED
    // The address sanitizer holds freed memory back in a quarantine of up to 256 MiB,
    // which would read as growth; without it, freed memory is reused as it is normally.
    const char* outer = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (outer != nullptr ? outer : "") +
                          ":verify_asan_link_order=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
    const auto started = std::chrono::steady_clock::now();
    DaemonRun run = host.Start(options);
    const pid_t daemon = FindDescendant(run.LauncherPid(), "vaskor_cache");
    ASSERT_GT(daemon, 0);

    LogFollower log(host.LogPath(), host.LogPath() + ".old");
    std::vector<std::string> badLines;
    std::vector<std::string> late;
    std::string lateLog;  // the daemon's last lines when the first disk was late
    long lines = 0;
    long largestLogs = 0;
    long largestFile = 0;
    int baselineFds = -1;
    long baselineRssKib = -1;
    int forgotten = 0;
    int deviceChanges = 0;
    int switchChanges = 0;
    int pass = 0;
    for (pass = 1; pass <= kPasses; ++pass) {
        const long ended = PassEnded(doneFd, run);
        ASSERT_EQ(ended, pass) << "the daemon did not end its pass";

        // What the pass left behind.
        if (!log.Follow(badLines, lines)) {
            ADD_FAILURE() << "the log rotated twice within one pass " << pass;
        }
        struct stat st {};
        const long current = ::stat(host.LogPath().c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
        const long rotated = ::stat((host.LogPath() + ".old").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
        largestLogs = std::max(largestLogs, current + rotated);
        largestFile = std::max({largestFile, current, rotated});
        for (Slot& s : slots) {
            const bool needed = s.separateDb && s.bcachePresent && s.osdPresent;
            const bool writeThrough = Trimmed(host.ReadWriteCache(s.disk)) == "write through";
            if (writeThrough || !needed) {
                // How long a late disk stayed on tells a slow pass from one that lost it.
                if (s.late && late.size() < 20) {
                    late.push_back(s.disk + (writeThrough ? " write through" : " no longer needed") + " after pass " +
                                   std::to_string(pass));
                }
                s.dueBy = -1;
                s.late = false;
            } else if (s.dueBy >= 0 && pass >= s.dueBy && !s.late) {
                if (late.size() < 20) {
                    late.push_back(s.disk + " still write back after pass " + std::to_string(pass));
                }
                if (lateLog.empty()) {
                    const std::vector<std::string> recent = host.LogLines();
                    for (size_t i = recent.size() > 40 ? recent.size() - 40 : 0; i < recent.size(); ++i) {
                        lateLog += recent[i] + "\n";
                    }
                }
                s.late = true;
            }
        }
        if (pass % 1000 == 0) {
            std::cout << "pass " << pass << ": VmRSS " << StatusKib(daemon, "VmRSS") << " KiB (heap and stack "
                      << StatusKib(daemon, "RssAnon") << " KiB), " << OpenDescriptorCount(daemon) << " descriptors\n";
        }
        if (pass == kBaselinePass) {
            baselineFds = OpenDescriptorCount(daemon);
            baselineRssKib = StatusKib(daemon, "VmRSS");
        }
        if (pass == kPasses) {
            break;
        }

        // What changes before the next pass.
        if (chance(0.03)) {
            Slot& s = slots[pick(slots.size())];
            s.bcachePresent ? host.RemoveBcache(s.bcache) : host.AddBcache(s.bcache, s.disk);
            s.bcachePresent = !s.bcachePresent;
            ++deviceChanges;
        }
        if (chance(0.03)) {
            Slot& s = slots[pick(slots.size())];
            s.osdPresent ? host.RemoveOsd(s.osd) : addOsd(s);
            s.osdPresent = !s.osdPresent;
            ++deviceChanges;
        }
        if (chance(0.08)) {
            const Switch states[] = {Switch::On, Switch::Off, Switch::Missing, Switch::Noisy, Switch::Noisy};
            SetSwitch(daemon, states[pick(5)]);
            ++switchChanges;
        }
        if (chance(0.04)) {
            // A drive reset: the cache is on again, and the kernel says so.
            Slot& s = slots[pick(slots.size() - 1)];
            host.ResetDisk(s.disk);
            host.SetReportedWriteCache(s.disk, "write back\n");
            ++forgotten;
        }
        for (Slot& s : slots) {
            const bool needed = s.separateDb && s.bcachePresent && s.osdPresent;
            if (needed && s.dueBy < 0 && Trimmed(host.ReadWriteCache(s.disk)) != "write through") {
                // Switched off in the next pass, or at the latest in the one after.
                s.dueBy = pass + 2;
            }
        }
        ASSERT_EQ(::write(goFd, "g", 1), 1);
    }
    const int lastFds = OpenDescriptorCount(daemon);
    const long lastRssKib = StatusKib(daemon, "VmRSS");

    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    ASSERT_EQ(::write(goFd, "gg", 2), 2);  // the pause under way, and one more if the pass was
    EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    (void)::close(doneFd);
    (void)::close(goFd);
    log.Follow(badLines, lines);

    std::cout << "soak: " << pass << " passes in " << seconds << " s; " << lines << " log lines, " << log.Rotations()
              << " rotations; " << deviceChanges << " device/OSD changes, " << switchChanges << " switch-file changes, "
              << forgotten << " disk resets; descriptors " << baselineFds << " -> " << lastFds << ", VmRSS "
              << baselineRssKib << " -> " << lastRssKib << " KiB; largest log " << largestFile
              << " bytes, log and rotated file together " << largestLogs << "\n";
    EXPECT_EQ(pass, kPasses);
    EXPECT_EQ(lastFds, baselineFds);
    EXPECT_LE(lastRssKib, baselineRssKib + kMemorySlackKib);
    EXPECT_TRUE(late.empty()) << ::testing::PrintToString(late) << "\nthe daemon's last lines at the first:\n"
                              << lateLog;
    EXPECT_TRUE(badLines.empty()) << ::testing::PrintToString(badLines);
    EXPECT_LE(largestFile, kLargestLogFile);
    EXPECT_LE(largestLogs, 2 * kLargestLogFile);
    EXPECT_GE(log.Rotations(), 3);
    EXPECT_GT(forgotten, 10);
    // The OSD that keeps its database on its data device never had its disk touched.
    EXPECT_TRUE(host.DiskCommands(slots.back().disk).empty());
    const std::vector<std::string> tail = host.LogLines();
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(LineBody(tail.back()), "[INFO][vaskor cache stop]");
}

}  // namespace

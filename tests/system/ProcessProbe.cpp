/*
 * Watches a running daemon from outside, through what the kernel shows under /proc, so the daemon
 * itself needs no hooks. Its process is found by name among the launcher's descendants, and the
 * pid then feeds the readers of descriptors, memory, CPU time and current system call. PassWatch
 * joins two of these: a pass counts as ended when the process is paused again and its CPU time has
 * moved past pausedCpu_. Settle has to succeed before WaitPasses, since it takes the first such
 * reading.
 */
#include "ProcessProbe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "FakeHost.h"

namespace {

// Fields of /proc/<pid>/stat after the command name (which may hold spaces).
std::vector<std::string> StatFields(pid_t pid)
{
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    // The last parenthesis is the one that counts, as the name may hold some too: "42 (a) b) S 7"
    // gives "S" as field 0 and the parent, 7, as field 1.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream in(text.substr(close + 2));
    std::string field;
    while (in >> field) {
        fields.push_back(field);
    }
    return fields;
}

pid_t ParentOf(pid_t pid)
{
    const std::vector<std::string> fields = StatFields(pid);
    return fields.size() > 1 ? static_cast<pid_t>(std::atol(fields[1].c_str())) : -1;
}

bool DescendsFrom(pid_t pid, pid_t ancestor)
{
    // The parent is taken before the comparison, so a process is not its own descendant. A parent
    // of 0 or -1 ends the climb.
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
        pid = ParentOf(pid);
        if (pid == ancestor) {
            return true;
        }
    }
    return false;
}

}  // namespace

pid_t FindDescendant(pid_t launcher, const std::string& comm, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        DIR* proc = ::opendir("/proc");
        pid_t found = -1;
        while (proc != nullptr && found < 0) {
            const struct dirent* entry = ::readdir(proc);
            if (entry == nullptr) {
                break;
            }
            // Names that are not numbers, such as "self", come out as 0 and are skipped.
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid <= 0) {
                continue;
            }
            std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
            while (!name.empty() && name.back() == '\n') {
                name.pop_back();
            }
            if (name == comm && DescendsFrom(pid, launcher)) {
                found = pid;
            }
        }
        if (proc != nullptr) {
            (void)::closedir(proc);
        }
        if (found > 0) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

int OpenDescriptorCount(pid_t pid)
{
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    (void)::closedir(dir);
    return count;
}

long StatusKib(pid_t pid, const std::string& field)
{
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match, so "VmR" does not pick the "VmRSS:" line.
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

uint64_t CpuNanoseconds(pid_t pid)
{
    return std::strtoull(ReadFile("/proc/" + std::to_string(pid) + "/schedstat").c_str(), nullptr, 10);
}

uint64_t ChildrenCpuNanoseconds(pid_t pid)
{
    // cutime and cstime, in clock ticks.
    const std::vector<std::string> fields = StatFields(pid);
    // The list starts at the third field of stat, so fields 16 and 17 are at indexes 13 and 14.
    if (fields.size() < 15) {
        return 0;
    }
    const uint64_t ticks =
        std::strtoull(fields[13].c_str(), nullptr, 10) + std::strtoull(fields[14].c_str(), nullptr, 10);
    // With 100 ticks a second, a tick is 10,000,000 ns, and 250 ticks make 2.5 s.
    return ticks * (1000000000ULL / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
}

bool InPause(pid_t pid)
{
    // The first field is the number of the system call the process waits in, or
    // "running"; a wait interrupted by a tracer resumes as restart_syscall.
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    // The pause is a ppoll on the change watch, or a plain sleep without one.
    const long number = std::atol(text.c_str());
    return number == SYS_ppoll || number == SYS_clock_nanosleep || number == SYS_restart_syscall;
}

bool PassWatch::Settle(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (InPause(pid_)) {
            // A tracer that has just attached or left still runs the process briefly.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (InPause(pid_)) {
                pausedCpu_ = CpuNanoseconds(pid_);
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool PassWatch::WaitPasses(int count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int ended = 0;
    while (ended < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!InPause(pid_)) {
            continue;
        }
        const uint64_t cpu = CpuNanoseconds(pid_);
        // The second look drops a reading taken while a new pass was starting; that pass is
        // counted once it sleeps again.
        if (cpu != pausedCpu_ && InPause(pid_)) {
            ++ended;
            // The pause lasts seconds; let the step into it finish before the next look.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // Taken anew so that CPU time spent on entering the pause does not pass for another
            // pass.
            pausedCpu_ = CpuNanoseconds(pid_);
        }
    }
    return ended == count;
}

bool InDaemonNamespace(pid_t daemon, const std::function<bool()>& step)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int ns = ::open(("/proc/" + std::to_string(daemon) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the child, so the test process keeps its own mounts, and what step
        // changes in memory is lost to the caller. _Exit skips the exit handlers and stream
        // buffers copied from the parent.
        std::_Exit(ns >= 0 && ::setns(ns, CLONE_NEWNS) == 0 && step() ? 0 : 1);
    }
    int status = 1;
    // A failed fork is ruled out first, because waitpid on -1 would reap any child, such as the
    // daemon's launcher.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MountTmpfs(const std::string& dir)
{
    // Acts on the caller's mount namespace, and hides what dir held until it is unmounted.
    return ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

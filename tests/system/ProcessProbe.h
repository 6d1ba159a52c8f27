// What /proc tells about a running daemon: its process id behind the namespace
// launcher, its descriptors, memory, CPU time and whether it is in its pause.
#ifndef VASKOR_TESTS_SYSTEM_PROCESSPROBE_H
#define VASKOR_TESTS_SYSTEM_PROCESSPROBE_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// The first descendant of launcher whose command name is comm (-1 when none shows
// up in time).
pid_t FindDescendant(pid_t launcher, const std::string& comm,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Open descriptors of the process (-1 when it is gone).
int OpenDescriptorCount(pid_t pid);
// A "VmRSS"/"VmHWM"-style field of /proc/<pid>/status in KiB (-1 when missing).
long StatusKib(pid_t pid, const std::string& field);
// CPU time the process's main thread has run, in nanoseconds.
uint64_t CpuNanoseconds(pid_t pid);
// CPU time of the children the process has waited for, in nanoseconds.
uint64_t ChildrenCpuNanoseconds(pid_t pid);
// True while the process waits in its pause between passes (ppoll, or a sleep).
bool InPause(pid_t pid);
// Runs step in a child inside the daemon's mount namespace, where mounts made are
// the daemon's alone: true when it succeeded.
bool InDaemonNamespace(pid_t daemon, const std::function<bool()>& step);
// A tmpfs over dir, as an OSD's activation mounts one (in the namespace it runs in).
bool MountTmpfs(const std::string& dir);

// Follows the passes of a daemon from outside by its pauses: a pass has ended when
// the process sleeps again after having run.
class PassWatch {
public:
    explicit PassWatch(pid_t pid) : pid_(pid) {}
    // Waits until the process is in a pause and takes that as the starting point.
    bool Settle(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits until count more passes have ended; the process is then in its pause.
    bool WaitPasses(int count, std::chrono::milliseconds timeout = std::chrono::seconds(120));

private:
    pid_t pid_;
    uint64_t pausedCpu_ = 0;
};

#endif

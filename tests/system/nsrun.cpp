// Runs a program as the daemon of a fabricated host: in a private mount and PID
// namespace whose /dev, /sys, /var/lib, /var/log and /etc/dorvane.conf
// come from a host directory that a test prepared.
//
//   vaskor_nsrun --host DIR [--ruid N] [--euid N] [--gid N] [--readonly-log]
//                [--env NAME=VALUE]... -- PROGRAM [ARG]...
//
// DIR holds dev/, sys/, lib/ (/var/lib, when there is one), osd/ (/var/lib/ceph/osd),
// ceph/ (the rest of /var/lib/ceph, when there is one), snap/ (/var/snap, when there
// is one), log/, etc/ (the upper layer over /etc), etc-work/ and bin/ (put first on
// PATH). SIGTERM sent to this launcher
// reaches the program.
// The exit status is the program's (128 + signal when it was killed).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string host;
    long ruid = -1;
    long euid = -1;
    long gid = -1;
    bool readonlyLog = false;
    std::vector<std::string> env;
    std::vector<char*> argv;
};

volatile sig_atomic_t g_child = 0;

void Forward(int signum)
{
    if (g_child > 0) {
        (void)::kill(static_cast<pid_t>(g_child), signum);
    }
}

[[noreturn]] void Die(const char* what, const std::string& arg)
{
    std::fprintf(stderr, "vaskor_nsrun: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
    std::_Exit(125);
}

void Bind(const std::string& from, const std::string& to)
{
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        Die("bind", from + " -> " + to);
    }
}

void MountHost(const Options& opt)
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("make private", "/");
    }
    Bind(opt.host + "/dev", "/dev");
    Bind(opt.host + "/sys", "/sys");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Die("mount", "/proc");
    }
    // /var/snap, for MicroCeph's OSDs, only when the host has one. A machine without
    // it gets it in a layer over /var whose writes land in the host's directory.
    const std::string snap = opt.host + "/snap";
    if (::access(snap.c_str(), F_OK) == 0) {
        if (::access("/var/snap", F_OK) != 0) {
            const std::string upper = opt.host + "/var-upper";
            const std::string work = opt.host + "/var-work";
            (void)::mkdir(upper.c_str(), 0755);
            (void)::mkdir(work.c_str(), 0755);
            const std::string data = "lowerdir=/var,upperdir=" + upper + ",workdir=" + work;
            if (::mount("overlay", "/var", "overlay", 0, data.c_str()) != 0) {
                Die("mount overlay", "/var");
            }
            // An earlier run of the host left it in the layer.
            if (::mkdir("/var/snap", 0755) != 0 && errno != EEXIST) {
                Die("mkdir", "/var/snap");
            }
        }
        Bind(snap, "/var/snap");
    }
    // /var/lib/ceph/osd need not exist on the machine: a private /var/lib holds it,
    // the host's lib/ when it has one (where a test makes /var/lib/rook at any time).
    if (::access((opt.host + "/lib").c_str(), F_OK) == 0) {
        Bind(opt.host + "/lib", "/var/lib");
    } else if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) {
        Die("mount tmpfs", "/var/lib");
    }
    (void)::mkdir("/var/lib/ceph", 0755);
    // Containerised OSDs lie in cluster directories beside osd/.
    if (::access((opt.host + "/ceph").c_str(), F_OK) == 0) {
        Bind(opt.host + "/ceph", "/var/lib/ceph");
    }
    (void)::mkdir("/var/lib/ceph/osd", 0755);
    Bind(opt.host + "/osd", "/var/lib/ceph/osd");
    Bind(opt.host + "/log", "/var/log");
    if (opt.readonlyLog && ::mount(nullptr, "/var/log", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        Die("remount read-only", "/var/log");
    }
    // The host's /etc stays underneath, so the shell and the C library work as usual.
    const std::string upper = opt.host + "/etc";
    const std::string data = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + opt.host + "/etc-work";
    if (::access((upper + "/dorvane.conf").c_str(), F_OK) != 0 && ::access("/etc/dorvane.conf", F_OK) == 0) {
        // Hide the machine's own switch file: a whiteout in the upper layer.
        (void)::mknod((upper + "/dorvane.conf").c_str(), S_IFCHR | 0000, makedev(0, 0));
    }
    if (::mount("overlay", "/etc", "overlay", 0, data.c_str()) != 0) {
        Die("mount overlay", "/etc");
    }
}

[[noreturn]] void ExecProgram(const Options& opt)
{
    const char* path = std::getenv("PATH");
    const std::string newPath = opt.host + "/bin:" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    (void)::setenv("PATH", newPath.c_str(), 1);
    for (const std::string& kv : opt.env) {
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) {
            (void)::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
    }
    if (opt.gid >= 0 && ::setresgid(opt.gid, opt.gid, opt.gid) != 0) {
        Die("setresgid", std::to_string(opt.gid));
    }
    if (opt.ruid >= 0 || opt.euid >= 0) {
        const uid_t ruid = static_cast<uid_t>(opt.ruid >= 0 ? opt.ruid : 0);
        const uid_t euid = static_cast<uid_t>(opt.euid >= 0 ? opt.euid : ruid);
        if (::setresuid(ruid, euid, euid) != 0) {
            Die("setresuid", std::to_string(euid));
        }
    }
    ::execv(opt.argv[0], opt.argv.data());
    Die("exec", opt.argv[0]);
}

int StatusOf(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 125;
}

// Waits for the child while passing SIGTERM and SIGINT on to it.
int Supervise(pid_t child)
{
    g_child = child;
    struct sigaction sa {};
    sa.sa_handler = Forward;
    (void)::sigaction(SIGTERM, &sa, nullptr);
    (void)::sigaction(SIGINT, &sa, nullptr);
    int result = 125;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (pid == child) {
            result = StatusOf(status);
        }
    }
    return result;
}

Options Parse(int argc, char** argv)
{
    Options opt;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vaskor_nsrun: %s needs a value\n", arg.c_str());
                std::exit(125);
            }
            return argv[++i];
        };
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--host") {
            opt.host = next();
        } else if (arg == "--ruid") {
            opt.ruid = std::stol(next());
        } else if (arg == "--euid") {
            opt.euid = std::stol(next());
        } else if (arg == "--gid") {
            opt.gid = std::stol(next());
        } else if (arg == "--readonly-log") {
            opt.readonlyLog = true;
        } else if (arg == "--env") {
            opt.env.push_back(next());
        } else {
            std::fprintf(stderr, "vaskor_nsrun: unknown option %s\n", arg.c_str());
            std::exit(125);
        }
    }
    for (; i < argc; ++i) {
        opt.argv.push_back(argv[i]);
    }
    opt.argv.push_back(nullptr);
    if (opt.host.empty() || opt.argv.size() < 2) {
        std::fprintf(stderr, "usage: vaskor_nsrun --host DIR [options] -- PROGRAM [ARG]...\n");
        std::exit(125);
    }
    return opt;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options opt = Parse(argc, argv);
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        Die("unshare", "mount+pid");
    }
    const pid_t init = ::fork();
    if (init < 0) {
        Die("fork", "init");
    }
    if (init == 0) {
        // PID 1 of the new namespace: mounts the host, then runs the program as PID 2.
        // When the launcher is killed, PID 1 goes too, and with it the whole namespace.
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        MountHost(opt);
        const pid_t program = ::fork();
        if (program < 0) {
            Die("fork", "program");
        }
        if (program == 0) {
            ExecProgram(opt);
        }
        std::_Exit(Supervise(program));
    }
    return Supervise(init);
}

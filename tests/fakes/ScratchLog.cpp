#include "ScratchLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "LogCapture.h"

namespace {

// Plain arrays: the log writer keeps pointers to them, and a line logged while the
// process is ending must not read freed text (it only fails to open the file).
char g_dir[] = "/tmp/vaskorlogXXXXXX";
char g_file[sizeof(g_dir) + 32];
char g_oldFile[sizeof(g_dir) + 32];

class ScratchLog {
public:
    ScratchLog() : owner_(::getpid())
    {
        if (::mkdtemp(g_dir) == nullptr) {
            std::perror("mkdtemp /tmp/vaskorlogXXXXXX");
            std::abort();  // better than lines in the host's log
        }
        (void)std::snprintf(g_file, sizeof(g_file), "%s/vaskor_cache.log", g_dir);
        (void)std::snprintf(g_oldFile, sizeof(g_oldFile), "%s/vaskor_cache.log.old", g_dir);
        // The writer creates the file but not its directory. Tests also log while they
        // run with an unprivileged effective user.
        const int fd = ::open(g_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd >= 0) {
            (void)::close(fd);
        }
        (void)::chown(g_dir, kLogCaptureUser, static_cast<gid_t>(-1));
        (void)::chown(g_file, kLogCaptureUser, static_cast<gid_t>(-1));
        paths_ = LogPaths{g_dir, g_file, g_oldFile};
        SetLogPaths(paths_);
    }
    ~ScratchLog()
    {
        // A forked child that exits must not take its parent's log away.
        if (::getpid() == owner_) {
            std::error_code ec;
            std::filesystem::remove_all(g_dir, ec);
        }
    }
    ScratchLog(const ScratchLog&) = delete;
    ScratchLog& operator=(const ScratchLog&) = delete;

    const LogPaths& Paths() const { return paths_; }

private:
    pid_t owner_;
    LogPaths paths_{};
};

// Chosen before main, so that no line of the process can reach the fixed paths.
[[maybe_unused]] const LogPaths& g_chosenBeforeMain = UseScratchLog();

}  // namespace

const LogPaths& UseScratchLog()
{
    static ScratchLog scratch;
    return scratch.Paths();
}

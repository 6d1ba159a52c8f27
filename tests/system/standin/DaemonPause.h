// How the preloaded libraries tell the daemon's pause between passes from its
// other waits: the pause is the daemon's one ppoll that waits on no command's
// output (a pipe). They shorten it or hand it over to the test, and must keep its
// signal mask, through which a stop gets in.
#ifndef VASKOR_TESTS_SYSTEM_STANDIN_DAEMONPAUSE_H
#define VASKOR_TESTS_SYSTEM_STANDIN_DAEMONPAUSE_H

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

using PpollFn = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);

inline bool IsDaemonPause(const struct pollfd* fds, nfds_t count)
{
    if (std::strcmp(program_invocation_short_name, "vaskor_cache") != 0) {
        return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
        struct stat st {};
        // The system call itself: a preloaded fstat could fault this look.
        if (::syscall(SYS_fstat, fds[i].fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
            return false;
        }
    }
    return true;
}

inline struct timespec MillisecondsSpec(long ms)
{
    struct timespec wait {};
    wait.tv_sec = ms / 1000;
    wait.tv_nsec = (ms % 1000) * 1000000L;
    return wait;
}

#endif

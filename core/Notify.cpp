/*
 * Sends a state string as one datagram to a Unix socket, named by path or abstract name. The
 * readiness call looks the name up in the environment and passes it to the routine that checks,
 * builds and sends. Failures are logged and returned as false, which the readiness call ignores.
 */
#include "Notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Guards.h"
#include "LogWriter.h"

bool NotifyServiceManagerAt(const std::string& socketPath, const std::string& state)
{
    if (socketPath.empty()) {
        return true;
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // An abstract name has no terminating NUL: its length is all the address says.
    const bool abstract = socketPath[0] == '@';
    // A path needs room for its NUL and an abstract name does not: with 108 bytes in sun_path, 107
    // characters are the limit for a path and 108 for a name.
    if ((!abstract && socketPath[0] != '/') || socketPath.size() > sizeof(address.sun_path) ||
        (!abstract && socketPath.size() == sizeof(address.sun_path))) {
        WriteLog(kLogWarning, "notify socket %s error:%d %s\n", socketPath.c_str(), EINVAL, std::strerror(EINVAL));
        return false;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    if (abstract) {
        address.sun_path[0] = '\0';
    }
    // Past the offset, "/run/n" counts 7 bytes with its NUL, "@run" just 4.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socketPath.size() + (abstract ? 0 : 1));
    RawFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) {
        WriteLog(kLogWarning, "notify socket %s error:%d %s\n", socketPath.c_str(), errno, std::strerror(errno));
        return false;
    }
    const ssize_t sent = ::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const struct sockaddr*>(&address), length);
    if (sent < 0 || static_cast<size_t>(sent) != state.size()) {
        WriteLog(kLogWarning, "notify %s error:%d %s\n", socketPath.c_str(), errno, std::strerror(errno));
        return false;
    }
    return true;
}

bool NotifyServiceManager(const std::string& state)
{
    const char* socketPath = std::getenv(kNotifySocketVariable);
    return NotifyServiceManagerAt(socketPath != nullptr ? socketPath : "", state);
}

void NotifyReadyOnce()
{
    static bool sent = false;
    if (!sent) {
        // Set before sending, so a failed send is not repeated by later passes.
        sent = true;
        (void)NotifyServiceManager("READY=1");
    }
}

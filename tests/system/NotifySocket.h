// The service manager's side of the readiness protocol: a datagram socket bound
// to a path, on which the daemon's "READY=1" arrives.
#ifndef VASKOR_TESTS_SYSTEM_NOTIFYSOCKET_H
#define VASKOR_TESTS_SYSTEM_NOTIFYSOCKET_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (fd_ >= 0 && path.size() < sizeof(address.sun_path)) {
            std::memcpy(address.sun_path, path.c_str(), path.size());
            bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool Bound() const { return bound_; }
    // True when "READY=1" came within the time.
    bool WaitForReady(std::chrono::milliseconds timeout) const
    {
        struct pollfd ready {};
        ready.fd = fd_;
        ready.events = POLLIN;
        char buffer[64] = {};
        return ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1 &&
               ::recv(fd_, buffer, sizeof(buffer) - 1, 0) == 7 && std::strcmp(buffer, "READY=1") == 0;
    }

private:
    int fd_;
    bool bound_ = false;
};

#endif

// The readiness notice: one datagram to the service manager's socket, by path or
// abstract name; nothing without a socket; a socket that is not there is logged.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Notify.h"
#include "fakes/LogCapture.h"
#include "fakes/TempDir.h"

namespace {

// A datagram socket bound where the service manager's would be.
class Listener {
public:
    // A failure is kept in bound_ and not reported here; each test asserts Bound() before it
    // sends.
    explicit Listener(const std::string& name)
    {
        // Non-blocking, so that Next() can answer "(none)" at once when no datagram is waiting.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        const bool abstract = name[0] == '@';
        if (abstract) {
            // A leading zero byte in place of the @ puts the name in Linux's abstract namespace,
            // without a file.
            address.sun_path[0] = '\0';
        }
        // An abstract name is every byte the length covers, so a counted terminator would make it
        // another address. A path does count its terminator: "@ab" adds 3 to the offset, "/ab"
        // adds 4.
        const auto length =
            static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
    }
    ~Listener() { (void)::close(fd_); }
    // A copy would close the same descriptor a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool Bound() const { return bound_; }
    // The next datagram, or "(none)" when nothing is waiting.
    std::string Next() const
    {
        char buffer[256];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        // An empty datagram gives an empty string, which stays distinct from "(none)".
        return n < 0 ? "(none)" : std::string(buffer, static_cast<size_t>(n));
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(Notify, TheStateGoesToASocketByPathOrAbstractName)
{
    TempDir tmp;
    // Abstract names are shared between processes, so the process number keeps parallel runs
    // apart.
    const std::string names[] = {tmp.At("notify"), "@vaskor-notify-test-" + std::to_string(::getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Listener listener(name);
        ASSERT_TRUE(listener.Bound());
        EXPECT_TRUE(NotifyServiceManagerAt(name, "READY=1"));
        EXPECT_EQ(listener.Next(), "READY=1");
        // Shows that exactly one datagram was sent.
        EXPECT_EQ(listener.Next(), "(none)");
    }
}

TEST(Notify, WithoutASocketNothingIsSent)
{
    LogCapture log;
    // An empty name means there is no one to notify: that is success, and nothing is logged.
    EXPECT_TRUE(NotifyServiceManagerAt("", "READY=1"));
    EXPECT_TRUE(log.Lines().empty());
}

TEST(Notify, ASocketThatCannotBeReachedIsLoggedOnce)
{
    TempDir tmp;
    struct Case {
        std::string path;
        std::string logged;  // empty: any one line
    };
    // The last path has 201 characters, more than the 108 bytes of sun_path on Linux, so it cannot
    // be an address.
    const Case kCases[] = {
        {tmp.At("absent"), "[WARNING][notify " + tmp.At("absent") + " error:2 No such file or directory]"},
        {"relative/notify", "[WARNING][notify socket relative/notify error:22 Invalid argument]"},
        {"/" + std::string(200, 'x'), ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        // A new capture for each case, so the count of one line starts from zero.
        LogCapture log;
        EXPECT_FALSE(NotifyServiceManagerAt(c.path, "READY=1"));
        ASSERT_EQ(log.Lines().size(), 1U);
        if (!c.logged.empty()) {
            EXPECT_EQ(log.Lines()[0], c.logged);
        }
    }
}

TEST(Notify, ReadyIsSentOnceThroughTheVariable)
{
    TempDir tmp;
    const std::string name = tmp.At("notify");
    Listener listener(name);
    ASSERT_TRUE(listener.Bound());
    ASSERT_EQ(::setenv(kNotifySocketVariable, name.c_str(), 1), 0);
    NotifyReadyOnce();
    // The variable is still set, yet this second call must send nothing.
    NotifyReadyOnce();
    (void)::unsetenv(kNotifySocketVariable);
    EXPECT_EQ(listener.Next(), "READY=1");
    EXPECT_EQ(listener.Next(), "(none)");
}

}  // namespace

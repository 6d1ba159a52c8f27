// The thread number in every log line is the kernel's thread id, asked for by the
// architecture's own system call number.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "LogWriter.h"

namespace {

// gettid: 178 in the generic table that arm64 uses, 186 on x86_64.
#if defined(__aarch64__)
constexpr long kGettid = 178;
#elif defined(__x86_64__)
constexpr long kGettid = 186;
#else
constexpr long kGettid = -1;
#endif

TEST(LogThreadId, UsesTheArchitecturesGettidNumber)
{
    if (kGettid < 0) {
        GTEST_SKIP() << "the number is pinned for arm64 and x86_64";
    }
    EXPECT_EQ(SYS_gettid, kGettid);
}

TEST(LogThreadId, IsTheCallingThreadsIdNotTheProcesss)
{
    if (kGettid < 0) {
        GTEST_SKIP() << "the number is pinned for arm64 and x86_64";
    }
    EXPECT_EQ(static_cast<long>(LogThreadId()), ::syscall(kGettid));
    EXPECT_EQ(static_cast<pid_t>(LogThreadId()), ::getpid());  // the main thread
    long inThread = 0;
    long kernelSays = 0;
    std::thread other([&] {
        inThread = static_cast<long>(LogThreadId());
        kernelSays = ::syscall(kGettid);
    });
    other.join();
    EXPECT_EQ(inThread, kernelSays);
    EXPECT_NE(inThread, static_cast<long>(::getpid()));
}

}  // namespace

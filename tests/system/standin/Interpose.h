// What the two libraries preloaded into the daemon by the system tests (the
// platform stand-in and the fault table) share: the next definition of a call they
// take over, the state directory the test reads, and the path tests they match by.
#ifndef VASKOR_TESTS_SYSTEM_STANDIN_INTERPOSE_H
#define VASKOR_TESTS_SYSTEM_STANDIN_INTERPOSE_H

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace interpose {
// Each library keeps its own copies: a definition the two shared would be bound to the
// library loaded first, and RTLD_NEXT from there leads the other one back to itself.
namespace {

// The definition the call would have reached without this library: the other
// library's, or the C library's.
template <typename Fn>
Fn Next(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Where the test keeps the host's state: the stand-in's disks and records, the fault
// table and its reports.
inline std::string StateDir()
{
    const char* dir = std::getenv("VASKOR_STANDIN_STATE");
    return dir != nullptr ? dir : "/tmp";
}

inline std::string StatePath(const std::string& file) { return StateDir() + "/" + file; }

inline bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

inline std::string Base(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline void AppendTo(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

inline void Replace(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
}

// A failed call: the result it gives and errno set as the C library sets it.
template <typename T>
T Fail(int err, T value)
{
    errno = err;
    return value;
}

}  // namespace
}  // namespace interpose

// open64, and openat with an absolute path, open what open opens: a library that
// takes over open takes them over with it.
#define VASKOR_INTERPOSE_OPEN_VARIANTS()                                                  \
    extern "C" int open64(const char* path, int flags, ...)                               \
    {                                                                                     \
        va_list args;                                                                     \
        va_start(args, flags);                                                            \
        const int mode = va_arg(args, int);                                               \
        va_end(args);                                                                     \
        return open(path, flags, mode);                                                   \
    }                                                                                     \
    extern "C" int openat(int dirfd, const char* path, int flags, ...)                    \
    {                                                                                     \
        using Fn = int (*)(int, const char*, int, ...);                                   \
        static Fn real = interpose::Next<Fn>("openat");                                   \
        va_list args;                                                                     \
        va_start(args, flags);                                                            \
        const int mode = va_arg(args, int);                                               \
        va_end(args);                                                                     \
        return path[0] == '/' ? open(path, flags, mode) : real(dirfd, path, flags, mode); \
    }

#endif

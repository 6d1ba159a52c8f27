#include "ResolvePath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char* ResolvePath(const char* path, char* resolved)
{
    if (path == nullptr || resolved == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // realpath looks at every component of the path with a readlink of its own, some
    // ten calls for a sysfs path; the kernel resolves the whole path in one lookup
    // and names what it found through the descriptor's /proc link. O_PATH neither
    // opens the file itself nor needs permission to read it.
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    char link[32];
    (void)std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, resolved, PATH_MAX - 1);
    (void)::close(fd);
    // Without /proc, or with a name /proc cannot give as a path (one outside the
    // process's root, or cut at the buffer's end), the library does it the long way.
    if (length <= 0 || length >= PATH_MAX - 1 || resolved[0] != '/') {
        return ::realpath(path, resolved);
    }
    resolved[length] = '\0';
    return resolved;
}

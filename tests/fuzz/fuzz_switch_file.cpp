// libFuzzer target: the whole switch file. The input is the file's content; the
// remembered decision before the read comes from the input's length. The result
// must be one of the file's rows: on only when the remembered decision is on
// afterwards, and a file without any key line leaves the remembered decision as
// it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzLog.h"
#include "SwitchFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = ::memfd_create("dorvane.conf", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    const uint8_t before = static_cast<uint8_t>(size % 2);
    g_lastManageBcache = before;
    const bool on = ReadSwitchFileAt(path.c_str());
    if (on != (g_lastManageBcache == 1)) {
        std::abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("g_manageBcache") == std::string::npos && g_lastManageBcache != before) {
        std::abort();
    }
    if (size == 0 && on) {
        std::abort();
    }
    return 0;
}

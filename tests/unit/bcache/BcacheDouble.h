// A BcacheDev whose path, open, close and device-control operations answer from
// what the test set up and record what was asked of them, and a throw-away copy of
// the sysfs block tree for the attribute files.
#ifndef VASKOR_TESTS_UNIT_BCACHE_BCACHEDOUBLE_H
#define VASKOR_TESTS_UNIT_BCACHE_BCACHEDOUBLE_H

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BcacheDev.h"
#include "Result.h"
#include "TempDir.h"

class BcacheDouble : public BcacheDev {
public:
    explicit BcacheDouble(const std::string& devName) : BcacheDev(devName) {}

    using BcacheDev::FlushBcacheAt;
    using BcacheDev::ReadQueueWriteCacheAt;
    using BcacheDev::RescanDevAt;

    // Paths that resolve, and to what; any other path fails with ENOENT.
    std::map<std::string, std::string> links;
    // Resolved paths whose existence test fails, with the errno it leaves.
    std::map<std::string, int> accessErrors;
    int openErrno = 0;   // non-zero: Open fails with it
    int readErrno = 0;   // non-zero: the statistics request fails with it
    int writeErrno = 0;  // non-zero: the tuning request fails with it
    BcacheStats kernelStats{};

    static constexpr int kFd = 37;

    struct OpenCall {
        std::string path;
        int flags;
        int mode;
        uid_t euid;
    };
    struct IoctlCall {
        int fd;
        unsigned long request;
        void* record;
        uid_t euid;
    };
    std::vector<std::string> realPathCalls;
    std::vector<std::pair<std::string, int>> accessCalls;
    std::vector<OpenCall> opens;
    std::vector<int> closes;
    std::vector<IoctlCall> ioctls;
    std::optional<std::vector<uint8_t>> sentTuning;  // the bytes the tuning request carried

    char* RealPath(const char* path, char* resolved) override
    {
        realPathCalls.emplace_back(path);
        const auto it = links.find(path);
        if (it == links.end()) {
            errno = ENOENT;
            return nullptr;
        }
        std::strncpy(resolved, it->second.c_str(), kPathBufSize - 1);
        return resolved;
    }

    int Access(const char* path, int mode) override
    {
        accessCalls.emplace_back(path, mode);
        const auto it = accessErrors.find(path);
        if (it == accessErrors.end()) {
            return 0;
        }
        errno = it->second;
        return -1;
    }

    int Open(const char* path, int flags, int mode) override
    {
        opens.push_back({path, flags, mode, ::geteuid()});
        if (openErrno != 0) {
            errno = openErrno;
            return -1;
        }
        return kFd;
    }

    int Close(int fd) override
    {
        closes.push_back(fd);
        return 0;
    }

    int IoctlPtr(int fd, unsigned long request, void* record) override
    {
        ioctls.push_back({fd, request, record, ::geteuid()});
        if (request == kBcacheReadStats) {
            if (readErrno != 0) {
                errno = readErrno;
                return -1;
            }
            std::memcpy(record, &kernelStats, sizeof(kernelStats));
            return 0;
        }
        if (request == kBcacheWriteTuning) {
            const auto* bytes = static_cast<const uint8_t*>(record);
            sentTuning.emplace(bytes, bytes + sizeof(BcacheTuning));
            if (writeErrno != 0) {
                errno = writeErrno;
                return -1;
            }
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }
};

// A private block root under /tmp (letters and digits only, so the guarded file
// access accepts the paths made from it).
class SysBlockTree {
public:
    const char* Root() const { return dir_.Path().c_str(); }

    void SetWriteCache(const std::string& disk, const std::string& text) const
    {
        Write(dir_.Path() + "/" + disk + "/queue", "write_cache", text);
    }
    // An empty rescan attribute, so a test can read back what was written to it.
    void AddRescan(const std::string& disk) const { Write(dir_.Path() + "/" + disk + "/device", "rescan", ""); }
    // What the rescan attribute holds, or nothing when it does not exist.
    std::optional<std::string> Rescan(const std::string& disk) const
    {
        std::ifstream in(dir_.Path() + "/" + disk + "/device/rescan", std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    static void Write(const std::string& dir, const std::string& file, const std::string& text)
    {
        std::filesystem::create_directories(dir);
        std::ofstream out(dir + "/" + file, std::ios::binary | std::ios::trunc);
        out << text;
    }

    TempDir dir_;
};

#endif

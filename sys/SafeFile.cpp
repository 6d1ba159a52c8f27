/*
 * Checks the text of a path or shell command against a small character set before it reaches the
 * kernel or the shell. SafeOperateFile tests its pointers and the path, then hands over to
 * OperateFile, which resolves the path, opens it and does a single read or write; a direct call of
 * OperateFile skips both tests. RunCommand applies the same character check, starts the command as
 * a stream and collects its output.
 */
#include "SafeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommandStream.h"
#include "Guards.h"
#include "LogWriter.h"
#include "ResolvePath.h"
#include "Result.h"
#include "securec.h"

namespace {

bool IsSafeChar(unsigned char c)
{
    // Bytes from 0x80 up are refused before isalnum sees them, whatever the locale.
    if (c >= 0x80) {
        return false;
    }
    // The dot is not in the set, so ".." and names with an extension are refused, as are quotes,
    // '$', ';', '|' and newlines.
    return std::isalnum(c) != 0 || c == ' ' || c == '-' || c == '/' || c == '_';
}

}  // namespace

int CheckPathSafe(const char* text)
{
    // An empty text passes, since the loop finds nothing to refuse; a null text must be ruled out
    // by the caller.
    for (const char* p = text; *p != '\0'; ++p) {
        if (!IsSafeChar(static_cast<unsigned char>(*p))) {
            return kResultFailed;
        }
    }
    return kResultOk;
}

int SafeOperateFile(const char* filePath, void* buffer, int size, int isWrite)
{
    if (filePath == nullptr || buffer == nullptr) {
        WriteLog(kLogError, "point error, filePath:%p, buffer:%p\n", static_cast<const void*>(filePath), buffer);
        return kFileFailed;
    }
    if (CheckPathSafe(filePath) != kResultOk) {
        WriteLog(kLogWarning, "reject dangerous file path:\"%s\" \n", filePath);
        return kFileFailed;
    }
    return OperateFile(filePath, buffer, size, isWrite);
}

int OperateFile(const char* filePath, void* buffer, int size, int isWrite)
{
    char resolved[kPathBufSize];
    (void)memset_s(resolved, sizeof(resolved), 0, sizeof(resolved));
    WriteLog(kLogDebug, "file path:\"%s\", fd = %d\n", filePath, 0);

    static_assert(kPathBufSize >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
    if (ResolvePath(filePath, resolved) == nullptr) {
        WriteLog(kLogError, "realpath failed\n");
        return kFileFailed;
    }
    // Never created or truncated; non-blocking so a sysfs or device node cannot hang the pass.
    const int flags = (isWrite != 0 ? O_WRONLY : O_RDONLY) | O_NONBLOCK;
    RawFd fd(::open(resolved, flags));
    if (fd.Get() < 0) {
        WriteLog(kLogError, "open %s failed\n", resolved);
        return kFileFailed;
    }
    // The byte count is not passed on: a short transfer, even of 0 bytes, still gives kFileOk, and
    // a read puts no terminator after the data.
    const ssize_t count = isWrite != 0 ? ::write(fd.Get(), buffer, static_cast<size_t>(static_cast<ssize_t>(size)))
                                       : ::read(fd.Get(), buffer, static_cast<size_t>(static_cast<ssize_t>(size)));
    if (count < 0) {
        WriteLog(kLogError, "file operation failed %d\n", static_cast<int>(count));
        return kFileFailed;
    }
    return kFileOk;
}

int RunCommand(const std::string& command, std::vector<std::string>& lines)
{
    // Needs its own test because CheckPathSafe accepts an empty text.
    if (command.empty()) {
        return kResultFailed;
    }
    if (CheckPathSafe(command.c_str()) != kResultOk) {
        return kResultFailed;
    }
    RawPipe stream(OpenCommandStream(command.c_str(), "r"));
    if (stream.Get() == nullptr) {
        WriteLog(kLogError, "popen error: %d\n", errno);
        return kResultFailed;
    }
    char line[kCommandLineSize];
    for (;;) {
        (void)memset_s(line, sizeof(line), 0, sizeof(line));
        // fgets takes at most 4095 characters here, so a line of 5000 becomes two entries, of 4095
        // and 905.
        if (::fgets(line, kCommandLineSize, stream.Get()) == nullptr) {
            break;
        }
        // Counts what the caller already had in lines too. The test comes before the append, so a
        // list that starts empty ends at 257 entries at most, and stopping here still returns
        // kResultOk.
        if (lines.size() > kCommandMaxEntries) {
            break;
        }
        char* newline = std::strchr(line, '\n');
        if (newline != nullptr) {
            *newline = '\0';
        }
        lines.emplace_back(line);
    }
    // Output cut off by a read error (a command that had to be ended for never
    // finishing it, above all) is no answer: the caller must not take it for one.
    if (std::ferror(stream.Get()) != 0) {
        // Saved before WriteLog can change it. A timeout fails without a message here, and the
        // entries read so far stay in lines.
        const int err = errno;
        if (err != ETIMEDOUT) {
            WriteLog(kLogError, "read command output error:%d %s\n", err, std::strerror(err));
        }
        return kResultFailed;
    }
    return kResultOk;
}

#include "SwitchFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "LogWriter.h"
#include "securec.h"

uint8_t g_lastManageBcache = 0;

namespace {

enum class LineResult { NotDeciding, On, Off };

// One line that begins with the key: a decision, or nothing when the line does not
// give both fields (then the next line is looked at).
LineResult DecideLine(const std::string& line)
{
    char key[kSwitchFieldSize];
    char value[kSwitchFieldSize];
    (void)memset_s(key, sizeof(key), 0, sizeof(key));
    (void)memset_s(value, sizeof(value), 0, sizeof(value));
    const int fields = sscanf_s(line.c_str(), "%[^ = ] = %s", key, static_cast<unsigned int>(sizeof(key)), value,
                                static_cast<unsigned int>(sizeof(value)));
    if (fields != 2) {
        WriteLog(kLogWarning, "check file dorvane.conf, reference format: g_manageBcache = true/false\n");
        return LineResult::NotDeciding;
    }
    if (std::strcmp(value, "true") == 0) {
        WriteLog(kLogInfo, "vaskor cache enable\n");
        g_lastManageBcache = 1;
        return LineResult::On;
    }
    if (std::strcmp(value, "false") == 0) {
        WriteLog(kLogInfo, "vaskor cache disable\n");
    } else {
        WriteLog(kLogWarning, "dorvane.conf have a wrong value\n");
    }
    g_lastManageBcache = 0;
    return LineResult::Off;
}

// Only a regular file is read: a FIFO without a writer would block the open (and
// one with a silent writer every read) of the one-threaded daemon for good.
FILE* OpenSwitchFile(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "r");
    if (file == nullptr) {
        (void)::close(fd);
    }
    return file;
}

}  // namespace

bool ReadSwitchFileAt(const char* path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(OpenSwitchFile(path), ::fclose);
    if (file == nullptr) {
        WriteLog(kLogWarning, "file dorvane.conf do not exist\n");
        return false;
    }
    const int first = std::getc(file.get());
    if (first == EOF) {
        WriteLog(kLogWarning, "file dorvane.conf is empty\n");
        return false;
    }
    (void)std::ungetc(first, file.get());
    std::unique_ptr<char, void (*)(void*)> buffer(nullptr, std::free);
    size_t capacity = 0;
    for (;;) {
        char* raw = buffer.release();
        const ssize_t length = ::getline(&raw, &capacity, file.get());
        buffer.reset(raw);
        if (length < 0) {
            break;
        }
        std::string line(buffer.get(), static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        // Only spaces are leading blanks here: a line that starts with a tab never counts.
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, std::strlen(kSwitchKey), kSwitchKey) != 0) {
            continue;
        }
        const LineResult result = DecideLine(line.substr(start));
        if (result != LineResult::NotDeciding) {
            return result == LineResult::On;
        }
    }
    return g_lastManageBcache != 0;
}

bool ReadSwitchFile() { return ReadSwitchFileAt(kSwitchFilePath); }

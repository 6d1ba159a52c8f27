#include "LogCapture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "LogWriter.h"

namespace {

long FileSize()
{
    struct stat st {};
    return ::stat(kLogFile, &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The message of a line this process wrote, or nothing for another process's line:
// test processes run side by side and share the one log file.
bool OwnBody(const std::string& line, std::string& body)
{
    const std::string own = "[process(" + std::to_string(::getpid()) + ")]";
    const size_t at = line.find(own);
    if (at == std::string::npos) {
        return false;
    }
    body = line.substr(at + own.size());
    return true;
}

}  // namespace

LogCapture::LogCapture()
{
    // The writer creates the file but not its directory. Tests also log while they
    // run with an unprivileged effective user, as the daemon does once its log
    // directory step has given both to that user.
    (void)::mkdir(kLogDir, 0750);
    const int fd = ::open(kLogFile, O_WRONLY | O_CREAT | O_APPEND, 0640);
    if (fd >= 0) {
        (void)::close(fd);
    }
    (void)::chown(kLogDir, kLogCaptureUser, static_cast<gid_t>(-1));
    (void)::chown(kLogFile, kLogCaptureUser, static_cast<gid_t>(-1));
    Reset();
}

void LogCapture::Reset() { start_ = FileSize(); }

std::vector<std::string> LogCapture::Lines() const
{
    std::vector<std::string> lines;
    std::ifstream in(kLogFile);
    long start = start_;
    if (FileSize() < start) {
        start = 0;  // rotated meanwhile
    }
    in.seekg(start);
    std::string line;
    std::string body;
    while (std::getline(in, line)) {
        if (OwnBody(line, body)) {
            lines.push_back(body);
        }
    }
    return lines;
}

size_t LogCapture::Count(const std::string& text) const
{
    size_t count = 0;
    for (const std::string& line : Lines()) {
        if (line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

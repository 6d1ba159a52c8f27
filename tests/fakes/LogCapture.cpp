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

std::string Body(const std::string& line)
{
    const size_t process = line.find("[process(");
    if (process == std::string::npos) {
        return line;
    }
    const size_t close = line.find(")]", process);
    return close == std::string::npos ? line : line.substr(close + 2);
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
    while (std::getline(in, line)) {
        lines.push_back(Body(line));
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

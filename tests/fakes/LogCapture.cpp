#include "LogCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ScratchLog.h"

namespace {

long FileSize(const std::string& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The message of a line this process wrote, or nothing for a line of a child it
// forked, which shares the process's log file.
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

LogCapture::LogCapture() : file_(UseScratchLog().file) { Reset(); }

void LogCapture::Reset() { start_ = FileSize(file_); }

std::vector<std::string> LogCapture::Lines() const
{
    std::vector<std::string> lines;
    std::ifstream in(file_);
    long start = start_;
    if (FileSize(file_) < start) {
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

#include "SwitchFile.h"

#include <cstring>
#include <fstream>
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

}  // namespace

bool ReadSwitchFileAt(const char* path)
{
    std::ifstream file(path);
    if (!file.is_open()) {
        WriteLog(kLogWarning, "file dorvane.conf do not exist\n");
        return false;
    }
    if (file.peek() == std::ifstream::traits_type::eof()) {
        WriteLog(kLogWarning, "file dorvane.conf is empty\n");
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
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

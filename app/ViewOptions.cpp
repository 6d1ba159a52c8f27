#include "ViewOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Status.h"
#include "StatusFormat.h"
#include "StatusMetrics.h"
#include "StatusOsd.h"

namespace {

// A directory entry name under the OSD base path: no path, nothing hidden.
bool IsOsdName(const char* text) { return text[0] != '\0' && text[0] != '.' && std::strchr(text, '/') == nullptr; }

bool TakeSeconds(const char* text, unsigned int& seconds)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value > kMaxOsdWaitSeconds) {
        return false;
    }
    seconds = static_cast<unsigned int>(value);
    return true;
}

}  // namespace

int TakeViewOption(int argc, const char* const* argv, int& i, Command& command)
{
    const char* arg = argv[i];
    const bool osd = std::strcmp(arg, "--osd") == 0;
    const bool unit = std::strcmp(arg, "--unit") == 0;
    if (!osd && !unit && std::strcmp(arg, "--wait") != 0) {
        return 0;
    }
    if (i + 1 >= argc) {
        return -1;
    }
    const char* value = argv[++i];
    if (unit) {
        // A unit's name as the service manager gives it (%n); which ones run an
        // OSD is decided by the view.
        if (!IsOsdName(value)) {
            return -1;
        }
        command.unit = value;
        return 1;
    }
    if (osd) {
        if (!IsOsdName(value)) {
            return -1;
        }
        command.osd = value;
        return 1;
    }
    return TakeSeconds(value, command.waitSeconds) ? 1 : -1;
}

int ViewMain(const Command& command, const std::string& version)
{
    StatusForm form = StatusForm::Table;
    if (command.action == CommandAction::StatusJson) {
        form = StatusForm::Json;
    } else if (command.action == CommandAction::StatusMetrics) {
        form = StatusForm::Metrics;
    }
    if (!command.unit.empty()) {
        return UnitStartMain(version, command.unit, command.osd, command.waitSeconds);
    }
    if (!command.osd.empty()) {
        return StatusOsdMain(form, version, command.osd, command.waitSeconds);
    }
    if (command.waitSeconds != 0) {
        std::fprintf(stderr, "vaskor_cache: --wait is for the view of one OSD (--osd DIR)\n");
        std::fputs(UsageText().c_str(), stderr);
        return kUsageError;
    }
    return form == StatusForm::Metrics ? StatusMetricsMain(version) : StatusMain(form, version);
}

/*
 * Turns the view's command-line options into a ViewOptions and starts the view they select.
 * TakeViewOption is given one argument at a time and fills the struct, ViewOptionsProblem then
 * judges the finished combination, and ViewMain picks the run. That order matters: ViewMain checks
 * nothing again and would silently ignore, for example, an output file given together with an OSD.
 */
#include "ViewOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RootDirFile.h"
#include "Status.h"
#include "StatusMicroCeph.h"
#include "StatusOsd.h"

namespace {

// A directory entry name under the OSD base path: no path, nothing hidden.
bool IsOsdName(const char* text) { return text[0] != '\0' && text[0] != '.' && std::strchr(text, '/') == nullptr; }

bool TakeSeconds(const char* text, unsigned int& seconds)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // strtoul itself skips leading spaces and accepts a sign, so "-1" would wrap to a huge value;
    // requiring a digit first refuses both, and the empty string too. "30s" fails because the
    // parse stops at the 's'. On failure seconds keeps its old value.
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value > kMaxOsdWaitSeconds) {
        return false;
    }
    seconds = static_cast<unsigned int>(value);
    return true;
}

}  // namespace

int TakeViewOption(int argc, const char* const* argv, int& i, ViewOptions& view)
{
    const char* arg = argv[i];
    if (std::strcmp(arg, "--view-failed") == 0) {
        view.failed = true;
        return 1;
    }
    const bool osd = std::strcmp(arg, "--osd") == 0;
    const bool wait = std::strcmp(arg, "--wait") == 0;
    const bool output = std::strcmp(arg, "--output") == 0;
    const bool unit = std::strcmp(arg, "--unit") == 0;
    if (!osd && !wait && !output && !unit) {
        return 0;
    }
    if (i + 1 >= argc) {
        return -1;
    }
    // From here i has moved to the value, even when that value is then refused.
    const char* value = argv[++i];
    if (unit) {
        // A unit's name as the service manager gives it (%n); which ones run an
        // OSD is decided by the view.
        if (!IsOsdName(value)) {
            return -1;
        }
        view.unit = value;
        return 1;
    }
    if (osd) {
        if (!IsOsdName(value)) {
            return -1;
        }
        view.osd = value;
        return 1;
    }
    if (output) {
        std::string dir;
        std::string name;
        // The split serves only as a validity test; its parts are dropped and the whole path is
        // kept.
        if (!SplitFilePath(value, dir, name)) {
            return -1;
        }
        view.output = value;
        return 1;
    }
    return TakeSeconds(value, view.waitSeconds) ? 1 : -1;
}

const char* ViewOptionsProblem(StatusForm form, const ViewOptions& view)
{
    // An explicit "--wait 0" equals the default, so it passes without an OSD or unit.
    if (view.waitSeconds != 0 && view.osd.empty() && view.unit.empty()) {
        return "--wait is for the view of one OSD (--osd DIR)";
    }
    const bool metricsOnly = !view.output.empty() || view.failed;
    if (metricsOnly && form != StatusForm::Metrics) {
        return "--output and --view-failed are for the metrics (--prometheus)";
    }
    if (metricsOnly && (!view.osd.empty() || !view.unit.empty())) {
        return "--output and --view-failed are for the view of every device, not of one OSD";
    }
    return nullptr;
}

int ViewMain(StatusForm form, const ViewOptions& view, const std::string& version)
{
    // The unit is tested before the OSD, so a unit start wins when both are given.
    if (IsMicroCephOsdUnit(view.unit)) {
        return MicroCephUnitStartMain(version, view.waitSeconds);
    }
    if (!view.unit.empty()) {
        return UnitStartMain(version, view.unit, view.osd, view.waitSeconds);
    }
    if (!view.osd.empty()) {
        return StatusOsdMain(form, version, view.osd, view.waitSeconds);
    }
    if (form != StatusForm::Metrics) {
        return StatusMain(form, version);
    }
    return view.failed ? StatusMetricsFailedMain(view.output) : StatusMetricsMain(version, view.output);
}

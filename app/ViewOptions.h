// The operator view's options (--osd DIR, --wait SECONDS, --unit NAME, --output
// FILE, --view-failed), whether they fit together, and the run of the view they ask for.
#ifndef VASKOR_APP_VIEWOPTIONS_H
#define VASKOR_APP_VIEWOPTIONS_H

#include <string>

#include "StatusFormat.h"

struct ViewOptions {
    std::string osd;               // --osd: the view of this OSD directory only
    unsigned int waitSeconds = 0;  // --wait: until the OSD's devices are dealt with
    std::string output;            // --output: the metrics into this file, not on standard output
    bool failed = false;           // --view-failed: only the metrics of a view that could not be made
    std::string unit;              // --unit: the start of this service manager unit
};

// 1 when argv[i] is one of the options and was taken into view (i then points at
// its value, if it has one), 0 when it is none of them, -1 when its value is
// missing or not valid.
int TakeViewOption(int argc, const char* const* argv, int& i, ViewOptions& view);

// Why the options do not fit the form or each other, or nullptr when they do.
const char* ViewOptionsProblem(StatusForm form, const ViewOptions& view);

// Runs the view the options ask for; the result is the exit status.
int ViewMain(StatusForm form, const ViewOptions& view, const std::string& version);

#endif

// The operator view's options that take a value (--osd DIR, --wait SECONDS) and
// the choice among the view's forms.
#ifndef VASKOR_APP_VIEWOPTIONS_H
#define VASKOR_APP_VIEWOPTIONS_H

#include <string>

#include "CommandLine.h"

// 1 when argv[i] is one of the options and its value was taken into command (i
// then points at the value), 0 when it is none of them, -1 when its value is
// missing or not valid.
int TakeViewOption(int argc, const char* const* argv, int& i, Command& command);

// Runs the view the command asks for; the result is the exit status.
int ViewMain(const Command& command, const std::string& version);

#endif

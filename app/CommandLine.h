// The program's command line: none runs the daemon exactly as a service starts it;
// the options give the operator view, the help text and the version.
#ifndef VASKOR_APP_COMMANDLINE_H
#define VASKOR_APP_COMMANDLINE_H

#include <string>

constexpr int kUsageError = 2;  // exit status for an argument the program does not know

enum class CommandAction {
    Daemon,
    Status,
    StatusJson,
    StatusMetrics,
    Help,
    Version,
    Usage,  // an unknown argument
};

struct Command {
    CommandAction action = CommandAction::Daemon;
    std::string badArgument;       // for Usage
    std::string osd;               // --osd: the view of this OSD directory only
    unsigned int waitSeconds = 0;  // --wait: until the OSD's devices are dealt with
    std::string unit;              // --unit: the start of this service manager unit
};

Command ParseCommandLine(int argc, const char* const* argv);

std::string UsageText();
std::string VersionText();

// Dispatches on the command line; the result is the process exit status.
int ProgramMain(int argc, const char* const* argv);

#endif

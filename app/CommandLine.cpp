/*
 * Turns the argument vector into one action and then carries it out. ParseCommandLine gathers
 * flags first and picks the action only after the last argument, so options of different kinds may
 * come in any order. View options go through TakeViewOption during the loop and are checked as a
 * set by ViewOptionsProblem before a view can run. ProgramMain then starts the daemon or the view,
 * or prints a text. Whatever the parser refuses ends as Usage, which writes to stderr and exits
 * with kUsageError.
 */
#include "CommandLine.h"

#include <cstdio>
#include <cstring>

#include "MainLoop.h"
#include "StatusFormat.h"

#ifndef VASKOR_VERSION
#error "VASKOR_VERSION must give the program's version"
#endif

namespace {

// Called only with the three status actions, so the default branch stands for plain Status and
// gives the table.
StatusForm FormOf(CommandAction action)
{
    switch (action) {
        case CommandAction::StatusJson:
            return StatusForm::Json;
        case CommandAction::StatusMetrics:
            return StatusForm::Metrics;
        default:
            return StatusForm::Table;
    }
}

}  // namespace

Command ParseCommandLine(int argc, const char* const* argv)
{
    Command command;
    bool status = false;
    bool json = false;
    bool prometheus = false;
    bool help = false;
    bool version = false;
    bool viewOption = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--status") == 0) {
            status = true;
        } else if (std::strcmp(arg, "--json") == 0) {
            json = true;
        } else if (std::strcmp(arg, "--prometheus") == 0) {
            prometheus = true;
        } else if (const int taken = TakeViewOption(argc, argv, i, command.view)) {
            // A negative result means a missing or a refused value. arg still points at the option
            // itself even when i has moved on to the value, so "--wait abc" is reported as
            // '--wait'.
            if (taken < 0) {
                command.action = CommandAction::Usage;
                command.badArgument = arg;
                return command;
            }
            // A view option is enough on its own: "--osd ceph-3" without --status asks for the
            // status view and does not start the daemon.
            viewOption = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            version = true;
        } else {
            // Parsing ends at the first unknown argument, so "--help --foo" is a usage error and
            // not a request for help.
            command.action = CommandAction::Usage;
            command.badArgument = arg;
            return command;
        }
    }
    // Fixed precedence when several flags are set: "--version --help" gives the help, and
    // --prometheus wins over --json. Either form flag implies the status view without --status.
    // With no flag set the action keeps its default, Daemon.
    if (help) {
        command.action = CommandAction::Help;
    } else if (version) {
        command.action = CommandAction::Version;
    } else if (prometheus) {
        command.action = CommandAction::StatusMetrics;
    } else if (json) {
        command.action = CommandAction::StatusJson;
    } else if (status || viewOption) {
        command.action = CommandAction::Status;
    }
    if (command.action == CommandAction::Status || command.action == CommandAction::StatusJson ||
        command.action == CommandAction::StatusMetrics) {
        // The form is settled only after the loop, so "--output FILE --prometheus" passes in
        // either order. Help and version skip this check.
        if (const char* problem = ViewOptionsProblem(FormOf(command.action), command.view)) {
            command.action = CommandAction::Usage;
            command.problem = problem;
        }
    }
    return command;
}

std::string UsageText()
{
    return "usage: vaskor_cache                   run as the daemon (started by the service manager)\n"
           "       vaskor_cache --status [--json]  show once which backing disks have their write cache\n"
           "                                       off, and why the others do not; needs root\n"
           "       vaskor_cache --status --prometheus [--output FILE]\n"
           "                                       the same in node exporter's text format; --output:\n"
           "                                       into FILE, replaced whole, in a directory only root\n"
           "                                       may write (as the metrics service does)\n"
           "       vaskor_cache --status --prometheus --view-failed [--output FILE]\n"
           "                                       only the metrics of a view that could not be made\n"
           "       vaskor_cache --status --osd DIR [--wait SECONDS]\n"
           "                                       only the devices of the OSD directory DIR (ceph-3);\n"
           "                                       --wait: until the daemon has dealt with them\n"
           "       vaskor_cache --status --unit UNIT [--osd DIR] [--wait SECONDS]\n"
           "                                       the same at the start of a Ceph unit (ceph-osd@3.service,\n"
           "                                       ceph-FSID@osd.3.service); nothing for other units\n"
           "       vaskor_cache --help | --version\n"
           "\n"
           "Exit status of --status: 0 when no disk is left to switch off or unknown, 1 when one is,\n"
           "2 when the view cannot be made. See vaskor_cache(8).\n";
}

std::string VersionText() { return std::string("vaskor_cache ") + VASKOR_VERSION + "\n"; }

int ProgramMain(int argc, const char* const* argv)
{
    const Command command = ParseCommandLine(argc, argv);
    switch (command.action) {
        case CommandAction::Daemon:
            return DaemonMain();
        case CommandAction::Status:
        case CommandAction::StatusJson:
        case CommandAction::StatusMetrics:
            return ViewMain(FormOf(command.action), command.view, VASKOR_VERSION);
        case CommandAction::Help:
            std::fputs(UsageText().c_str(), stdout);
            // Buffered output may meet its write error only here, so a failed flush turns the exit
            // status into 1.
            return std::fflush(stdout) == 0 ? 0 : 1;
        case CommandAction::Version:
            std::fputs(VersionText().c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        default:
            // The parser sets either problem or badArgument, never both, so a non-empty problem
            // selects the message.
            if (!command.problem.empty()) {
                std::fprintf(stderr, "vaskor_cache: %s\n", command.problem.c_str());
            } else {
                std::fprintf(stderr, "vaskor_cache: unknown argument '%s'\n",
                             PrintableName(command.badArgument).c_str());
            }
            std::fputs(UsageText().c_str(), stderr);
            return kUsageError;
    }
}

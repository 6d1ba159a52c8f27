#include "CommandLine.h"

#include <cstdio>
#include <cstring>

#include "MainLoop.h"
#include "Status.h"
#include "StatusFormat.h"
#include "ViewOptions.h"

#ifndef VASKOR_VERSION
#error "VASKOR_VERSION must give the program's version"
#endif

Command ParseCommandLine(int argc, const char* const* argv)
{
    Command command;
    bool status = false;
    bool json = false;
    bool prometheus = false;
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--status") == 0) {
            status = true;
        } else if (std::strcmp(arg, "--json") == 0) {
            json = true;
        } else if (std::strcmp(arg, "--prometheus") == 0) {
            prometheus = true;
        } else if (const int taken = TakeViewOption(argc, argv, i, command)) {
            if (taken < 0) {
                command.action = CommandAction::Usage;
                command.badArgument = arg;
                return command;
            }
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            version = true;
        } else {
            command.action = CommandAction::Usage;
            command.badArgument = arg;
            return command;
        }
    }
    if (help) {
        command.action = CommandAction::Help;
    } else if (version) {
        command.action = CommandAction::Version;
    } else if (prometheus) {
        command.action = CommandAction::StatusMetrics;
    } else if (json) {
        command.action = CommandAction::StatusJson;
    } else if (status || !command.osd.empty() || !command.unit.empty()) {
        command.action = CommandAction::Status;
    }
    return command;
}

std::string UsageText()
{
    return "usage: vaskor_cache                   run as the daemon (started by the service manager)\n"
           "       vaskor_cache --status [--json]  show once which backing disks have their write cache\n"
           "                                       off, and why the others do not; needs root\n"
           "       vaskor_cache --status --prometheus\n"
           "                                       the same in node exporter's text format\n"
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
            return ViewMain(command, VASKOR_VERSION);
        case CommandAction::Help:
            std::fputs(UsageText().c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case CommandAction::Version:
            std::fputs(VersionText().c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        default:
            std::fprintf(stderr, "vaskor_cache: unknown argument '%s'\n", PrintableName(command.badArgument).c_str());
            std::fputs(UsageText().c_str(), stderr);
            return kUsageError;
    }
}

// Whether the test runs under qemu-user, which translates the foreign binary's
// system calls itself and lacks some of them (ptrace among them).
#ifndef VASKOR_TESTS_FAKES_EMULATOR_H
#define VASKOR_TESTS_FAKES_EMULATOR_H

#include <fstream>
#include <string>

// qemu-user runs a foreign binary inside its own process, whose name it keeps.
inline bool RunsUnderUserModeEmulator()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name.rfind("qemu-", 0) == 0;
}

#endif

// The switch file tells whether the bcache devices are tuned; it is read afresh
// in every device turn.
#ifndef VASKOR_CORE_SWITCHFILE_H
#define VASKOR_CORE_SWITCHFILE_H

#include <cstdint>

constexpr const char* kSwitchFilePath = "/etc/dorvane.conf";
constexpr const char* kSwitchKey = "g_manageBcache";
constexpr int kSwitchFieldSize = 20;

// The last decision a key line gave (1 on, 0 off); kept for the life of the process.
extern uint8_t g_lastManageBcache;

bool ReadSwitchFile();
// The same on a chosen file, for tests.
bool ReadSwitchFileAt(const char* path);

#endif

// Guarded access to one small file (a sysfs attribute) and to a shell command:
// any path or command text with a character outside the safe set is refused
// before anything is opened or run.
#ifndef VASKOR_SYS_SAFEFILE_H
#define VASKOR_SYS_SAFEFILE_H

#include <string>
#include <vector>

constexpr int kFileOk = 0;
constexpr int kFileFailed = 1;
constexpr int kCommandLineSize = 4096;
constexpr size_t kCommandMaxEntries = 256;  // the list stops growing once it holds more

// 0 when every character is an ASCII letter or digit, space, '-', '/' or '_'; -1 otherwise.
int CheckPathSafe(const char* text);
// One read of up to size bytes into buffer, or one write of size bytes from it: 0 or 1.
int SafeOperateFile(const char* filePath, void* buffer, int size, int isWrite);
int OperateFile(const char* filePath, void* buffer, int size, int isWrite);
// Runs the command through the shell and appends one entry per output line: 0 or -1.
int RunCommand(const std::string& command, std::vector<std::string>& lines);

#endif

// Result codes shared by every subsystem.
#ifndef VASKOR_BASE_RESULT_H
#define VASKOR_BASE_RESULT_H

constexpr int kResultOk = 0;
constexpr int kResultFailed = -1;
// The process could not return to its own effective user after a privileged step;
// the main loop stops on it.
constexpr int kEuidRestoreFailed = 0x7fff;

constexpr int kPathBufSize = 4096;   // every path buffer
constexpr int kPathMaxChars = 4095;  // characters a formatted path may hold

#endif

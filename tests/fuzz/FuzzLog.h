// The fuzz targets' log writer: the line is formatted, as the daemon's writer
// formats it, and dropped, so that fuzzing does not fill a disk.
#ifndef VASKOR_TESTS_FUZZ_FUZZLOG_H
#define VASKOR_TESTS_FUZZ_FUZZLOG_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "LogWriter.h"

void WriteLog(int32_t /*level*/, const char* format, ...)
{
    char line[kLogLineSize];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
}

int ReportIoctlError() { return -1; }

#endif

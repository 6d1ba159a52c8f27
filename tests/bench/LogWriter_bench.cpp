// Cost of one log line: open, lock, write, unlock, chmod and close for every line.
#include <benchmark/benchmark.h>

#include <cstdarg>

#include "LogWriter.h"
#include "fakes/TempDir.h"

namespace {

void Log(const LogPaths& paths, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteLogAt(paths, kLogInfo, format, args);
    va_end(args);
}

void BM_WriteLogLine(benchmark::State& state)
{
    TempDir dir;
    const std::string file = dir.At("vaskor_cache.log");
    const std::string old = dir.At("vaskor_cache.log.old");
    const LogPaths paths{dir.Path().c_str(), file.c_str(), old.c_str()};
    for (auto _ : state) {
        Log(paths, "sync device %s return %d\n", "sdb", 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogLine);

// A DEBUG line is formatted in full and then dropped before any file is touched.
void BM_WriteLogDebugDropped(benchmark::State& state)
{
    for (auto _ : state) {
        WriteLog(kLogDebug, "osdinfo:[block]%s  [fsid]%s  [engineType]%d\n", "bcache0",
                 "7c3e9a52-1f0b-4d8e-9a61-0c2d5e8f4b10", 3);
    }
}
BENCHMARK(BM_WriteLogDebugDropped);

}  // namespace

// The daemon's one log call, the log directory step and the ioctl failure note.
#ifndef VASKOR_LOG_LOGWRITER_H
#define VASKOR_LOG_LOGWRITER_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr int32_t kLogDebug = 0;
constexpr int32_t kLogInfo = 1;
constexpr int32_t kLogWarning = 2;
constexpr int32_t kLogError = 3;

// Fixed locations of the log.
constexpr const char* kLogDir = "/var/log/vaskor_cache";
constexpr const char* kLogFile = "/var/log/vaskor_cache/vaskor_cache.log";
constexpr const char* kLogFileOld = "/var/log/vaskor_cache/vaskor_cache.log.old";

constexpr size_t kLogLineSize = 1024;     // one line with its terminating zero
constexpr long kLogRotateSize = 4193280;  // 4 MiB less 1 KiB

void WriteLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int PrepareLogDir();
int ReportIoctlError();

// Where WriteLog puts its lines for the rest of the process. A one-shot view that
// runs beside a running daemon must leave the daemon's log file alone: it chooses
// StandardError once, before its first line, and then gets its WARNING and ERROR
// lines as "vaskor_cache: LEVEL: message" on standard error (INFO lines only tell
// a daemon's story and are dropped there). Standard output stays untouched.
enum class LogSink {
    DaemonLog,
    StandardError,
};
void SetLogSink(LogSink sink);
LogSink CurrentLogSink();

// Under systemd the daemon's standard error is a stream to the journal, whose
// device and inode $JOURNAL_STREAM gives (sd_journal_stream_fd(3)); true only
// while standard error is that stream, so outside systemd, or with standard error
// sent elsewhere, nothing changes.
bool StandardErrorIsJournalStream();
// While on, each WARNING and ERROR line written to the daemon log also goes to
// standard error as "<4>message" or "<3>message" (sd-daemon(3)'s priorities), so
// that the journal files it at that priority. Off unless the daemon turns it on.
void SetJournalCopy(bool on);
bool JournalCopy();

// The same operations on chosen paths, so tests can run them outside /var/log.
struct LogPaths {
    const char* dir;
    const char* file;
    const char* oldFile;
};
constexpr LogPaths kDaemonLogPaths{kLogDir, kLogFile, kLogFileOld};

void WriteLogAt(const LogPaths& paths, int32_t level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int PrepareLogDirAt(const LogPaths& paths);

// Where WriteLog puts the daemon log's lines for the rest of the process: the fixed
// kDaemonLogPaths, which the daemon never changes; tests choose a scratch directory
// so that they never write the host's log. The texts must outlive the choice.
void SetLogPaths(const LogPaths& paths);
const LogPaths& CurrentLogPaths();

// Formats the line prefix into buf (kLogLineSize bytes); localTime may be null when
// the local time is unavailable. Returns the snprintf_s result (-1 on failure).
int FormatLogPrefix(char* buf, const struct tm* localTime, unsigned int tid, int32_t level);

// Kernel thread id of the caller.
unsigned int LogThreadId();

#endif

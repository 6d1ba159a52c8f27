#include "LogWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "EuidGuard.h"
#include "Result.h"
#include "securec.h"

namespace {

// A problem of the writer itself goes to standard output, which under a service
// manager is a pipe and fully buffered: each note is flushed where it is written,
// so it reaches the journal even if the process ends or waits next.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    (void)std::vprintf(format, args);
    va_end(args);
    (void)std::fflush(stdout);
}

constexpr mode_t kLogDirMode = 0750;
constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kRotatedFileMode = 0440;
constexpr mode_t kNewFileMode = 0666;  // as the stream library creates files, less the umask

const char* LevelTag(int32_t level)
{
    switch (level) {
        case kLogDebug:
            return "[DEBUG]";
        case kLogInfo:
            return "[INFO]";
        case kLogWarning:
            return "[WARNING]";
        default:
            return "[ERROR]";
    }
}

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

// Drops the line ends a message brings (the line gets its own); the new length.
size_t TrimLineEnd(char* text)
{
    size_t end = std::strlen(text);
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
        text[--end] = '\0';
    }
    return end;
}

// Names from outside (directory entries, device names, a tool's output) reach the
// messages: each control byte of a message becomes "\xHH", so that one line is
// always one event and no terminal control reaches a reader. Other bytes stay as
// they are. False when the escaped message no longer fits in room characters.
bool EscapeControlBytes(char* text, size_t& length, size_t room)
{
    size_t controls = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        controls += (byte < 0x20 || byte == 0x7F) ? 1 : 0;
    }
    if (controls == 0) {
        return true;
    }
    constexpr size_t kEscapeGrowth = 3;  // one byte becomes four
    const size_t escaped = length + kEscapeGrowth * controls;
    if (escaped > room) {
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    // From the back, so that the text moves over bytes already copied.
    size_t out = escaped;
    text[out] = '\0';
    for (size_t in = length; in > 0; --in) {
        const auto byte = static_cast<unsigned char>(text[in - 1]);
        if (byte < 0x20 || byte == 0x7F) {
            text[--out] = kHex[byte & 0x0F];
            text[--out] = kHex[byte >> 4];
            text[--out] = 'x';
            text[--out] = '\\';
        } else {
            text[--out] = static_cast<char>(byte);
        }
    }
    length = escaped;
    return true;
}

LogSink g_logSink = LogSink::DaemonLog;
LogPaths g_logPaths = kDaemonLogPaths;

const char* LevelName(int32_t level) { return level == kLogWarning ? "WARNING" : "ERROR"; }

// The message alone, without the time and thread prefix: standard error of a
// command belongs to the person who ran it.
void WriteLogToStandardError(int32_t level, const char* format, va_list args)
{
    if (level < kLogWarning) {
        return;
    }
    char message[kLogLineSize];
    (void)memset_s(message, sizeof(message), 0, sizeof(message));
    if (format == nullptr || vsnprintf_s(message, sizeof(message), sizeof(message) - 1, format, args) < 0) {
        std::fprintf(stderr, "vaskor_cache: %s: The log info is invalid\n", LevelName(level));
        return;
    }
    size_t length = TrimLineEnd(message);
    if (!EscapeControlBytes(message, length, sizeof(message) - 1)) {
        std::fprintf(stderr, "vaskor_cache: %s: The log info is invalid\n", LevelName(level));
        return;
    }
    std::fprintf(stderr, "vaskor_cache: %s: %s\n", LevelName(level), message);
}

// The log directory belongs to the daemon's user, but lines are also written while
// the daemon holds user 0: a link planted in place of the log must not lead root's
// appends (and the mode changes after them) to another file.
int OpenAppendNoFollow(const char* path)
{
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
}

long SizeOf(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Opens the log for appending, rotating it first when it has outgrown the limit.
// Returns -1 after printing the note when the line cannot be written.
int OpenForAppend(const LogPaths& paths)
{
    int fd = OpenAppendNoFollow(paths.file);
    if (fd < 0) {
        Note("Open log file failed \n");
        return -1;
    }
    if (SizeOf(fd) <= kLogRotateSize) {
        return fd;
    }
    // The finished file stays readable but can no longer be appended to by accident.
    (void)::fchmod(fd, kRotatedFileMode);
    (void)::close(fd);
    if (Exists(paths.oldFile) && ::unlink(paths.oldFile) != 0) {
        Note("Open log file failed \n");
        return -1;
    }
    if (std::rename(paths.file, paths.oldFile) != 0) {
        Note("Open log file failed \n");
        return -1;
    }
    fd = OpenAppendNoFollow(paths.file);
    if (fd < 0) {
        Note("Open log file failed \n");
    }
    return fd;
}

// The thread id is asked of the kernel once per thread: the daemon has one thread,
// whose id never changes, but tests log from threads of their own and a forked
// child is a thread of its own too.
thread_local unsigned int t_threadId = 0;

void ForgetThreadId() { t_threadId = 0; }

void NoteRaiseRefused(int err) { Note("setuid(0) failed: %s\n", std::strerror(err)); }

void NoteRestoreRefused(uid_t savedEuid, int err)
{
    Note("seteuid(%d) failed: %s \n", static_cast<int>(savedEuid), std::strerror(err));
}

// The log cannot be written before this step has given it to the daemon's user.
constexpr EuidNotes kStandardOutputNotes{NoteRaiseRefused, NoteRestoreRefused};

}  // namespace

unsigned int LogThreadId()
{
    if (t_threadId == 0) {
        static const int forkHook = ::pthread_atfork(nullptr, nullptr, ForgetThreadId);
        (void)forkHook;
        // SYS_gettid is the architecture's own number (178 on arm64, 186 on x86_64).
        t_threadId = static_cast<unsigned int>(::syscall(SYS_gettid));
    }
    return t_threadId;
}

int FormatLogPrefix(char* buf, const struct tm* localTime, unsigned int tid, int32_t level)
{
    if (localTime == nullptr) {
        return snprintf_s(buf, kLogLineSize, kLogLineSize - 1, "[unknown system time ] [process(%u)][ERROR]", tid);
    }
    return snprintf_s(buf, kLogLineSize, kLogLineSize - 1, "[%04d-%02d-%02d %02d:%02d:%02d][process(%u)]%s[",
                      localTime->tm_year + 1900, localTime->tm_mon + 1, localTime->tm_mday, localTime->tm_hour,
                      localTime->tm_min, localTime->tm_sec, tid, LevelTag(level));
}

void WriteLogAt(const LogPaths& paths, int32_t level, const char* format, va_list args)
{
    if (format == nullptr) {
        Note("fmt is null\n");
        return;
    }
    // Formatted within kLogLineSize; the two bytes past it take the line's "]\n".
    char line[kLogLineSize + 2];
    (void)memset_s(line, sizeof(line), 0, sizeof(line));

    const time_t now = std::time(nullptr);
    struct tm dropped {};
    // Only a written line needs localtime, which looks at the system's time zone
    // afresh on every call; a dropped line is formatted from the zone already known,
    // without a system call, since nothing of it is seen but its fitting the buffer.
    const struct tm* local = level < kLogInfo ? ::localtime_r(&now, &dropped) : std::localtime(&now);
    if (FormatLogPrefix(line, local, LogThreadId(), level) < 0) {
        Note("prepare data failed %d\n", -1);
        return;
    }
    const size_t len = std::strlen(line);
    if (vsnprintf_s(line + len, kLogLineSize - len, kLogLineSize - 1 - len, format, args) < 0) {
        Note("The log info is invalid \n");
        return;
    }
    size_t end = TrimLineEnd(line);
    if (level < kLogInfo) {
        return;
    }
    size_t messageLength = end - len;
    if (!EscapeControlBytes(line + len, messageLength, kLogLineSize - 1 - len)) {
        Note("The log info is invalid \n");
        return;
    }
    end = len + messageLength;

    const int fd = OpenForAppend(paths);
    if (fd < 0) {
        return;
    }
    // The line goes out in one write(2), suffix included, as one formatted write
    // would; no stream is opened over the descriptor.
    line[end] = ']';
    line[end + 1] = '\n';
    const size_t lineLength = end + 2;
    (void)::flock(fd, LOCK_EX);
    const ssize_t written = ::write(fd, line, lineLength);
    if (written < 0 || static_cast<size_t>(written) < lineLength) {
        Note("The Disk space is full, writed %d of %zu \n", static_cast<int>(written), lineLength);
    }
    (void)::flock(fd, LOCK_UN);
    (void)::fchmod(fd, kLogFileMode);
    (void)::close(fd);
}

void SetLogSink(LogSink sink) { g_logSink = sink; }

LogSink CurrentLogSink() { return g_logSink; }

void SetLogPaths(const LogPaths& paths) { g_logPaths = paths; }

const LogPaths& CurrentLogPaths() { return g_logPaths; }

void WriteLog(int32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (g_logSink == LogSink::StandardError) {
        WriteLogToStandardError(level, format, args);
    } else {
        WriteLogAt(g_logPaths, level, format, args);
    }
    va_end(args);
}

int ReportIoctlError()
{
    const int err = errno;
    WriteLog(kLogWarning, "ioctl error:%d %s\n", err, std::strerror(err));
    return -1;
}

int PrepareLogDirAt(const LogPaths& paths)
{
    const gid_t gid = ::getgid();
    EuidGuard root(kStandardOutputNotes);
    if (!root.Raised()) {
        return -1;
    }
    const uid_t euid = root.SavedEuid();
    int result = 0;
    if (!Exists(paths.dir) && ::mkdir(paths.dir, kLogDirMode) != 0) {
        Note("mkdir error:%s\n", std::strerror(errno));
        result = -1;
    } else if (::chown(paths.dir, euid, gid) != 0) {
        Note("chown %s error:%s\n", paths.dir, std::strerror(errno));
        result = -1;
    } else if (Exists(paths.file) && ::lchown(paths.file, euid, gid) != 0) {
        // lchown: a link in the daemon user's directory must not hand another file to it.
        Note("chown %s error:%s\n", paths.file, std::strerror(errno));
        result = -1;
    } else if (Exists(paths.oldFile) && ::lchown(paths.oldFile, euid, gid) != 0) {
        Note("chown %s error:%s\n", paths.oldFile, std::strerror(errno));
        result = -1;
    }
    if (root.Restore() != kResultOk) {
        result = -1;
    }
    return result;
}

int PrepareLogDir() { return PrepareLogDirAt(kDaemonLogPaths); }

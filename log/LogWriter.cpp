#include "LogWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
// messages: so that one line is always one event and no terminal control reaches a
// reader, a message is shown as UTF-8 text in which every byte that is not part of
// a printable character becomes "\xHH": C0 controls and DEL, C1 controls (U+0080 to
// U+009F, whose bytes a terminal in an 8-bit mode also takes as controls), and
// every byte that does not begin a well-formed sequence (RFC 3629: no overlong
// form, no surrogate, nothing past U+10FFFF), each on its own.
constexpr size_t kEscapedByteLength = 4;
constexpr char kCutMarker[] = "...(truncated)...";
constexpr size_t kCutMarkerLength = sizeof(kCutMarker) - 1;

// How many bytes at text (left of them in all) make one character shown as it is;
// 0 when the first byte is to be escaped.
size_t PlainCharacterLength(const unsigned char* text, size_t left)
{
    const unsigned char lead = text[0];
    if (lead >= 0x20 && lead < 0x7F) {
        return 1;
    }
    // C0 and C1 are overlong leads, F5 to FF lead past U+10FFFF, 80 to BF continue.
    if (lead < 0xC2 || lead > 0xF4) {
        return 0;
    }
    size_t length = 4;
    unsigned char low = 0x80;  // the range of the second byte, narrower for some leads
    unsigned char high = 0xBF;
    if (lead < 0xE0) {
        length = 2;
        low = lead == 0xC2 ? 0xA0 : low;  // C2 80 to C2 9F are the C1 controls
    } else if (lead < 0xF0) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;    // overlong below U+0800
        high = lead == 0xED ? 0x9F : high;  // the surrogates U+D800 to U+DFFF
    } else {
        low = lead == 0xF0 ? 0x90 : low;    // overlong below U+10000
        high = lead == 0xF4 ? 0x8F : high;  // past U+10FFFF
    }
    if (left < length || text[1] < low || text[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// The bytes of one character at text as the line shows them: plain bytes are
// taken as they are, a byte to escape gives its four. Steps over what it took.
size_t ShownLength(const unsigned char* text, size_t left, size_t& taken)
{
    const size_t plain = PlainCharacterLength(text, left);
    taken = plain == 0 ? 1 : plain;
    return plain == 0 ? kEscapedByteLength : plain;
}

void AppendShown(char* out, size_t& at, const unsigned char* text, size_t taken, size_t shown)
{
    if (shown == taken) {
        std::memcpy(out + at, text, taken);
        at += taken;
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    out[at++] = '\\';
    out[at++] = 'x';
    out[at++] = kHex[text[0] >> 4];
    out[at++] = kHex[text[0] & 0x0F];
}

void AppendRange(char* out, size_t& at, const unsigned char* text, size_t from, size_t to)
{
    for (size_t in = from, taken = 0; in < to; in += taken) {
        const size_t shown = ShownLength(text + in, to - in, taken);
        AppendShown(out, at, text + in, taken, shown);
    }
}

// Writes message (length bytes) into out as the line shows it, in at most room
// characters and a terminating zero; the length written. A message that does not
// fit loses its middle, cut at characters, to kCutMarker: its start and its end
// (where a message tells what happened to the name within it) stay. One that was
// already cut (complete false) keeps its start and ends in the marker. A long name
// costs part of its line, never the line.
size_t ShowMessage(char* out, size_t room, const char* message, size_t length, bool complete)
{
    const auto* text = reinterpret_cast<const unsigned char*>(message);
    size_t whole = 0;
    for (size_t in = 0, taken = 0; in < length; in += taken) {
        whole += ShownLength(text + in, length - in, taken);
    }
    size_t at = 0;
    if (complete && whole <= room) {
        AppendRange(out, at, text, 0, length);
        out[at] = '\0';
        return at;
    }
    const size_t budget = room > kCutMarkerLength ? room - kCutMarkerLength : 0;
    const size_t tailBudget = complete ? budget / 2 : 0;
    const size_t headBudget = budget - tailBudget;
    // The head ends at the last character that fits its budget, the tail starts at
    // the first from which the rest fits its own.
    size_t headEnd = 0;
    size_t tailStart = length;
    size_t before = 0;  // shown length of the bytes before in
    for (size_t in = 0, taken = 0; in < length; in += taken) {
        if (complete && tailStart == length && whole - before <= tailBudget) {
            tailStart = in;
        }
        const size_t shown = ShownLength(text + in, length - in, taken);
        if (before + shown <= headBudget) {
            headEnd = in + taken;
        }
        before += shown;
    }
    AppendRange(out, at, text, 0, headEnd);
    const size_t marker = room - at < kCutMarkerLength ? room - at : kCutMarkerLength;
    std::memcpy(out + at, kCutMarker, marker);
    at += marker;
    AppendRange(out, at, text, tailStart, length);
    out[at] = '\0';
    return at;
}

// A message is formatted whole up to this size, paths of PATH_MAX included, so that
// its end is known even when the line can show only part of it.
constexpr size_t kMessageSize = 8192;

// The message formatted into message (kMessageSize bytes), its line ends dropped.
// complete is false when the text went on past the buffer, which vsnprintf_s counts
// as a failure but fills to its last byte. False when it could not be formatted.
bool FormatMessage(char* message, size_t& length, bool& complete, const char* format, va_list args)
{
    (void)memset_s(message, kMessageSize, 0, kMessageSize);
    complete = vsnprintf_s(message, kMessageSize, kMessageSize - 1, format, args) >= 0;
    length = std::strlen(message);
    if (!complete) {
        return length == kMessageSize - 1;
    }
    length = TrimLineEnd(message);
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
    char message[kMessageSize];
    size_t length = 0;
    bool complete = false;
    if (format == nullptr || !FormatMessage(message, length, complete, format, args)) {
        std::fprintf(stderr, "vaskor_cache: %s: The log info is invalid\n", LevelName(level));
        return;
    }
    char shown[kLogLineSize];
    (void)ShowMessage(shown, sizeof(shown) - 1, message, length, complete);
    std::fprintf(stderr, "vaskor_cache: %s: %s\n", LevelName(level), shown);
}

bool g_journalCopy = false;

// sd-daemon(3)'s prefixes, which journald reads as the line's priority.
const char* JournalPriority(int32_t level) { return level == kLogWarning ? "<4>" : "<3>"; }

// A WARNING or ERROR line also goes to the journal, as the message the log file
// holds, so that journalctl -p warning and a site's log shipping see it. One
// send(2) per line: journald takes a stream line by line, and a journal that went
// away must end the copy's line, not the daemon by SIGPIPE.
void CopyToJournal(int32_t level, const char* shown, size_t length)
{
    char line[kLogLineSize + 4];
    const size_t prefix = std::strlen(JournalPriority(level));
    std::memcpy(line, JournalPriority(level), prefix);
    std::memcpy(line + prefix, shown, length);
    line[prefix + length] = '\n';
    const size_t lineLength = prefix + length + 1;
    ssize_t sent = -1;
    do {
        sent = ::send(STDERR_FILENO, line, lineLength, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 || static_cast<size_t>(sent) < lineLength) {
        Note("The journal copy failed, sent %d of %zu \n", static_cast<int>(sent), lineLength);
    }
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
    // Nothing of a DEBUG line is ever seen: it costs no system call.
    if (level < kLogInfo) {
        return;
    }
    // Formatted within kLogLineSize; the two bytes past it take the line's "]\n".
    char line[kLogLineSize + 2];
    (void)memset_s(line, sizeof(line), 0, sizeof(line));
    // localtime looks at the system's time zone afresh on every call.
    const time_t now = std::time(nullptr);
    if (FormatLogPrefix(line, std::localtime(&now), LogThreadId(), level) < 0) {
        Note("prepare data failed %d\n", -1);
        return;
    }
    const size_t len = std::strlen(line);
    char message[kMessageSize];
    size_t length = 0;
    bool complete = false;
    if (!FormatMessage(message, length, complete, format, args)) {
        Note("The log info is invalid \n");
        return;
    }
    const size_t end = len + ShowMessage(line + len, kLogLineSize - 1 - len, message, length, complete);
    if (g_journalCopy && level >= kLogWarning) {
        CopyToJournal(level, line + len, end - len);
    }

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

bool StandardErrorIsJournalStream()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    // "DEVICE:INODE" in decimal, of the stream systemd connected; standard error may
    // since have been given elsewhere, so it counts only while it is that stream.
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = '\0';
    if (sscanf_s(stream, "%llu:%llu%c", &device, &inode, &rest, 1U) != 2) {
        return false;
    }
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 && S_ISSOCK(st.st_mode) &&
           static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

void SetJournalCopy(bool on) { g_journalCopy = on; }

bool JournalCopy() { return g_journalCopy; }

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

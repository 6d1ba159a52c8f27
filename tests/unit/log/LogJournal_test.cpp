// The copy of warnings and errors to the journal: standard error counts as the
// journal only while it is the stream $JOURNAL_STREAM names, and then each WARNING
// and ERROR line goes there with its priority, the log file as before.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "LogWriter.h"
#include "fakes/TempDir.h"

namespace {

// Standard error given to fd for the scope, and $JOURNAL_STREAM set to value (or
// unset), as systemd leaves both for a service whose output goes to the journal.
class StandardErrorAs {
public:
    // The duplicate in saved_ keeps the old standard error open while fd takes its number, so the
    // destructor can put it back. The flush sends text still buffered to the old target.
    StandardErrorAs(int fd, const char* value) : saved_(::dup(STDERR_FILENO))
    {
        const char* old = std::getenv("JOURNAL_STREAM");
        // Unset and empty are different states to restore, so a flag records which it was. The
        // text is copied because setenv may invalidate the pointer from getenv.
        hadVariable_ = old != nullptr;
        oldVariable_ = hadVariable_ ? old : "";
        (void)std::fflush(stderr);
        (void)::dup2(fd, STDERR_FILENO);
        if (value != nullptr) {
            (void)::setenv("JOURNAL_STREAM", value, 1);
        } else {
            (void)::unsetenv("JOURNAL_STREAM");
        }
    }
    ~StandardErrorAs()
    {
        (void)::dup2(saved_, STDERR_FILENO);
        (void)::close(saved_);
        if (hadVariable_) {
            (void)::setenv("JOURNAL_STREAM", oldVariable_.c_str(), 1);
        } else {
            (void)::unsetenv("JOURNAL_STREAM");
        }
    }
    // A copy would restore standard error and close saved_ a second time.
    StandardErrorAs(const StandardErrorAs&) = delete;
    StandardErrorAs& operator=(const StandardErrorAs&) = delete;

private:
    int saved_;
    bool hadVariable_ = false;
    std::string oldVariable_;
};

// Builds device:inode in decimal, the form systemd gives $JOURNAL_STREAM; empty when fstat fails.
std::string StreamId(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return "";
    }
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// What the other end of the stream has received so far.
std::string Received(int fd)
{
    std::string out;
    char buf[4096];
    // MSG_DONTWAIT ends the loop once nothing is queued, so a test expecting silence gets an empty
    // string instead of blocking.
    for (ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT); n > 0;
         n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Each test gets its own log directory and a connected socket pair. A test puts journal_[0] in
// place of standard error and reads from journal_[1] what was copied.
class LogJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal_), 0);
        file_ = tmp_.At("vaskor_cache.log");
        old_ = tmp_.At("vaskor_cache.log.old");
        // paths_ is built from pointers into file_ and old_, so neither string may change after
        // this.
        paths_ = LogPaths{tmp_.Path().c_str(), file_.c_str(), old_.c_str()};
    }
    void TearDown() override
    {
        // The switch outlives the fixture object, so it is turned off here for the next test.
        SetJournalCopy(false);
        (void)::close(journal_[0]);
        if (journal_[1] >= 0) {
            (void)::close(journal_[1]);
        }
    }
    // The format is argument 3, not 2, because the implicit this counts as the first.
    void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        WriteLogAt(paths_, level, format, args);
        va_end(args);
    }
    std::string LogFile() const
    {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir tmp_;
    std::string file_, old_;
    LogPaths paths_{};
    int journal_[2] = {-1, -1};  // [0] the daemon's end, [1] journald's
};

TEST_F(LogJournalTest, StandardErrorIsTheJournalOnlyWhileItIsTheNamedStream)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    const std::string id = StreamId(journal_[0]);
    // Keeps the device and the colon and swaps the inode: 9:4821 becomes 9:1.
    const std::string wrongInode = id.substr(0, id.find(':') + 1) + "1";
    struct Case {
        const char* what;
        int standardError;
        std::string variable;  // "-": not set
        bool journal;
    };
    // The pipe is paired with its own correct identity, so only its not being a socket can refuse
    // it. The other socket carries the identity of journal_[0], so there the mismatch decides.
    const Case kCases[] = {
        {"the named stream", journal_[0], id, true},
        {"not under systemd", journal_[0], "-", false},
        {"standard error a pipe", pipeFds[1], StreamId(pipeFds[1]), false},
        {"standard error another socket", other[0], id, false},
        {"another inode", journal_[0], wrongInode, false},
        {"more after the inode", journal_[0], id + "x", false},
        {"no inode", journal_[0], id.substr(0, id.find(':')), false},
        {"empty", journal_[0], "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        StandardErrorAs as(c.standardError, c.variable == "-" ? nullptr : c.variable.c_str());
        EXPECT_EQ(StandardErrorIsJournalStream(), c.journal);
    }
    for (int fd : {pipeFds[0], pipeFds[1], other[0], other[1]}) {
        (void)::close(fd);
    }
}

TEST_F(LogJournalTest, WarningsAndErrorsGoThereWithTheirPriorityAndTheFileIsUnchanged)
{
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the 1
    // would join \x9b.
    const std::string name =
        "/var/lib/ceph/osd/ceph-\x01\x9b"
        "1/fsid";
    auto logAll = [&] {
        Log(kLogDebug, "trace %d\n", 1);
        Log(kLogInfo, "vaskor cache start\n");
        Log(kLogWarning, "OSD entry %s refused: %s\n", name.c_str(), "a symbolic link");
        Log(kLogError, "open %s error:%d %s\n", "/dev/sdb", 5, "Input/output error");
    };
    std::string withoutCopy;
    {
        StandardErrorAs as(journal_[0], StreamId(journal_[0]).c_str());
        logAll();
        // The baseline: standard error is already the named stream here, but the copy is still
        // off.
        withoutCopy = LogFile();
        EXPECT_EQ(Received(journal_[1]), "");
        (void)::unlink(file_.c_str());

        ASSERT_TRUE(StandardErrorIsJournalStream());
        SetJournalCopy(true);
        EXPECT_TRUE(JournalCopy());
        ::testing::internal::CaptureStdout();
        logAll();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    // The debug and info lines are absent, 4 and 3 are the syslog priorities for warning and
    // error, and the two control bytes arrive as visible escapes.
    EXPECT_EQ(Received(journal_[1]),
              "<4>OSD entry /var/lib/ceph/osd/ceph-\\x01\\x9b1/fsid refused: a symbolic link\n"
              "<3>open /dev/sdb error:5 Input/output error\n");
    // The same lines as without the copy, but for the time each was written.
    const std::string withCopy = LogFile();
    ASSERT_EQ(withCopy.size(), withoutCopy.size());
    for (size_t at = 0, end = 0; at < withCopy.size(); at = end + 1) {
        end = withCopy.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        // Finds the bracket pair that closes the process field; the + 1 steps past the pair that
        // opens it. What stands before, the time included, is not compared.
        const size_t message = withCopy.find("][", withCopy.find("][process(", at) + 1);
        EXPECT_EQ(withCopy.substr(message, end - message), withoutCopy.substr(message, end - message));
    }

    // A message too long for its line reaches the journal as the log shows it.
    (void)::unlink(file_.c_str());
    {
        StandardErrorAs as(journal_[0], StreamId(journal_[0]).c_str());
        Log(kLogWarning, "%s\n", ("start" + std::string(2000, 'x') + "end").c_str());
    }
    const std::string line = LogFile();
    const std::string journal = Received(journal_[1]);
    const size_t message = line.find("[WARNING][") + std::strlen("[WARNING][");
    // The 2 drops the closing bracket and newline. For "[WARNING][abc]\n", 15 characters with
    // message at 10, this leaves 15 - 10 - 2 = 3, "abc".
    EXPECT_EQ(journal, "<4>" + line.substr(message, line.size() - message - 2) + "\n");
    EXPECT_NE(journal.find("...(truncated)..."), std::string::npos);
}

TEST_F(LogJournalTest, AJournalThatWentAwayCostsItsCopyNotTheDaemon)
{
    (void)::close(journal_[1]);
    // Tells TearDown that this end is already closed, so the number is not closed twice.
    journal_[1] = -1;
    StandardErrorAs as(journal_[0], StreamId(journal_[0]).c_str());
    SetJournalCopy(true);
    // No SIGPIPE: the copy fails, is noted on standard output, and the file gets its line.
    ::testing::internal::CaptureStdout();
    Log(kLogWarning, "still %s\n", "here");
    // The 14 bytes are "<4>" (3), "still here" (10) and the newline (1).
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The journal copy failed, sent -1 of 14 \n");
    EXPECT_NE(LogFile().find("[WARNING][still here]\n"), std::string::npos);
}

TEST_F(LogJournalTest, OffUnlessTurnedOn)
{
    EXPECT_FALSE(JournalCopy());
    // Standard error is the named stream here, so only the switch being off keeps the line from
    // the journal.
    StandardErrorAs as(journal_[0], StreamId(journal_[0]).c_str());
    Log(kLogError, "no copy\n");
    EXPECT_EQ(Received(journal_[1]), "");
    EXPECT_NE(LogFile().find("[ERROR][no copy]\n"), std::string::npos);
}

}  // namespace

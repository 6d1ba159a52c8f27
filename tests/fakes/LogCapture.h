// Reads the lines that this process's log writer appended to its scratch log file
// (ScratchLog.h) since the capture was made, without the time and process prefix:
// "[WARNING][file dorvane.conf do not exist]". Lines of forked children are left out.
#ifndef VASKOR_TESTS_FAKES_LOGCAPTURE_H
#define VASKOR_TESTS_FAKES_LOGCAPTURE_H

#include <string>
#include <vector>

#include <sys/types.h>

// The effective user that tests lower themselves to (see IdentitySpy.h).
constexpr uid_t kLogCaptureUser = 65534;

class LogCapture {
public:
    // Make it while the test still runs as root, in case it is the first to ask for
    // the scratch log, which it then prepares.
    LogCapture();
    // Lines appended since construction (or the last Reset), prefix removed.
    std::vector<std::string> Lines() const;
    // How many of those lines contain text.
    size_t Count(const std::string& text) const;
    void Reset();

private:
    std::string file_;
    long start_ = 0;
};

#endif

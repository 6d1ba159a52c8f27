// Reads the lines that this process's log writer appended to the fixed log file
// since the capture was made, without the time and process prefix:
// "[WARNING][file dorvane.conf do not exist]". Lines of other processes (tests run
// side by side) are left out.
#ifndef VASKOR_TESTS_FAKES_LOGCAPTURE_H
#define VASKOR_TESTS_FAKES_LOGCAPTURE_H

#include <string>
#include <vector>

#include <sys/types.h>

// The effective user that tests lower themselves to (see IdentitySpy.h).
constexpr uid_t kLogCaptureUser = 65534;

class LogCapture {
public:
    // Make it while the test still runs as root: it prepares the log directory.
    LogCapture();
    // Lines appended since construction (or the last Reset), prefix removed.
    std::vector<std::string> Lines() const;
    // How many of those lines contain text.
    size_t Count(const std::string& text) const;
    void Reset();

private:
    long start_ = 0;
};

#endif

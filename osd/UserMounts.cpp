#include "UserMounts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "LogWriter.h"

namespace {

// mountinfo: "<id> <parent> <major:minor> <root> <mount point> <options> [optional
// fields...] - <type> <source> <super options>".
constexpr size_t kMountPointField = 4;
constexpr size_t kTableChunk = size_t{16} * 1024;

bool IsFuseType(const std::string& type)
{
    return type == "fuse" || type == "fuseblk" || type.compare(0, 5, "fuse.") == 0;
}

// The user_id=<n> of the super options, when n is not 0.
bool HasUsersId(const std::string& options)
{
    std::istringstream items(options);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.compare(0, 8, "user_id=") == 0) {
            const std::string id = item.substr(8);
            return id.empty() || id.find_first_not_of('0') != std::string::npos;
        }
    }
    return false;
}

std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::string UnescapeMountPath(const std::string& field)
{
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto digit = [&field](size_t at, char highest) { return field[at] >= '0' && field[at] <= highest; };
        if (field[i] == '\\' && i + 3 < field.size() && digit(i + 1, '3') && digit(i + 2, '7') && digit(i + 3, '7')) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

bool IsPathWithin(const std::string& inner, const std::string& outer)
{
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (outer == "/" || inner[outer.size()] == '/');
}

std::vector<std::string> UserMountPoints(const std::string& table)
{
    std::vector<std::string> points;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word) {
            words.push_back(word);
        }
        size_t dash = kMountPointField + 1;
        while (dash < words.size() && words[dash] != "-") {
            ++dash;
        }
        // The type, the source and the super options follow the separator.
        if (dash + 3 < words.size() && IsFuseType(words[dash + 1]) && HasUsersId(words[dash + 3])) {
            points.push_back(WithoutTrailingSlash(UnescapeMountPath(words[kMountPointField])));
        }
    }
    return points;
}

bool IsInUserMount(const std::vector<std::string>& mounts, const std::string& path)
{
    const std::string at = WithoutTrailingSlash(path);
    return std::any_of(mounts.begin(), mounts.end(),
                       [&at](const std::string& mount) { return at == mount || IsPathWithin(at, mount); });
}

bool HoldsUserMount(const std::vector<std::string>& mounts, const std::string& path)
{
    const std::string at = WithoutTrailingSlash(path);
    return std::any_of(mounts.begin(), mounts.end(),
                       [&at](const std::string& mount) { return IsPathWithin(mount, at); });
}

UserMountTable::~UserMountTable()
{
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
}

void UserMountTable::Refresh()
{
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            const int err = errno;
            if (!failureLogged_) {
                WriteLog(kLogWarning, "open %s error:%d %s\n", path_.c_str(), err, std::strerror(err));
                failureLogged_ = true;
            }
            return;
        }
        (void)Read();
        return;
    }
    // The table is always readable; a change since the last look shows as POLLPRI.
    struct pollfd table {
        fd_, POLLPRI, 0
    };
    if (::poll(&table, 1, 0) > 0 && (table.revents & (POLLPRI | POLLERR)) != 0) {
        (void)Read();
    }
}

bool UserMountTable::Read()
{
    std::string text;
    char chunk[kTableChunk];
    bool failed = ::lseek(fd_, 0, SEEK_SET) != 0;
    while (!failed) {
        const ssize_t length = ::read(fd_, chunk, sizeof(chunk));
        if (length == 0) {
            points_ = UserMountPoints(text);
            return true;
        }
        failed = length < 0;
        if (!failed) {
            text.append(chunk, static_cast<size_t>(length));
        }
    }
    const int err = errno;
    if (!failureLogged_) {
        WriteLog(kLogWarning, "read %s error:%d %s\n", path_.c_str(), err, std::strerror(err));
        failureLogged_ = true;
    }
    return false;
}

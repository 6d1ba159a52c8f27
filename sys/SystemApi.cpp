/*
 * Forwards each operation to one library or helper call and hands its result back, with no checks
 * or logging of its own. RealPath, Popen and Pclose go to the helpers of the system layer, the
 * others straight to the C or C++ library.
 */
#include "SystemApi.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "CommandStream.h"
#include "ResolvePath.h"

int SystemApi::Open(const char* path, int flags, int mode) { return ::open(path, flags, mode); }

int SystemApi::Ioctl(int fd, unsigned long request, int value) { return ::ioctl(fd, request, value); }

int SystemApi::IoctlPtr(int fd, unsigned long request, void* record) { return ::ioctl(fd, request, record); }

int SystemApi::Close(int fd) { return ::close(fd); }

char* SystemApi::RealPath(const char* path, char* resolved) { return ResolvePath(path, resolved); }

int SystemApi::Access(const char* path, int mode) { return ::access(path, mode); }

DIR* SystemApi::OpenDir(const char* path) { return ::opendir(path); }

// Null means the end of the directory or an error; the two differ only in errno, which the caller
// has to clear beforehand.
struct dirent* SystemApi::ReadDir(DIR* dir) { return ::readdir(dir); }

int SystemApi::CloseDir(DIR* dir) { return ::closedir(dir); }

ssize_t SystemApi::Read(int fd, void* buf, int size) { return ::read(fd, buf, static_cast<ssize_t>(size)); }

ssize_t SystemApi::Write(int fd, const void* buf, int size) { return ::write(fd, buf, static_cast<ssize_t>(size)); }

ssize_t SystemApi::ReadLink(const char* path, char* buf, int size)
{
    // readlink adds no terminating null and cuts a long target without an error, so the caller has
    // to work from the returned count.
    return ::readlink(path, buf, static_cast<ssize_t>(size));
}

char* SystemApi::Fgets(char* buf, int size, FILE* stream) { return ::fgets(buf, size, stream); }

// Counterpart of Popen: an override of one of the two has to keep the pair matching.
int SystemApi::Pclose(FILE* stream) { return CloseCommandStream(stream); }

std::istream& SystemApi::GetLine(std::istream& in, std::string& line) { return std::getline(in, line); }

// A command whose output never ends must not stop the daemon: see CommandStream.h.
FILE* SystemApi::Popen(const char* command, const char* mode) { return OpenCommandStream(command, mode); }

/*
 * Puts a text file into a directory that has passed an ownership check. A path is first split into
 * directory and name, then the directory is walked to a descriptor, and both writers work relative
 * to that descriptor, so the path is not resolved again. One writer builds a new file and renames
 * it over the name, the other reuses the bytes of the existing file. The dir string passed to them
 * serves only for log messages.
 */
#include "RootDirFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Guards.h"
#include "LogWriter.h"
#include "Result.h"

namespace {

// Other runs of the writer and files left by a killed one take other names.
constexpr int kTemporaryAttempts = 16;

bool WriteAll(int fd, const std::string& text)
{
    // write may take fewer bytes than asked: if 400 of 1000 go out, the next call sends 600 from
    // offset 400. Empty text makes no call and succeeds.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO gives the caller something to log and the
            // loop cannot spin.
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool SplitFilePath(const std::string& path, std::string& dir, std::string& name)
{
    const size_t slash = path.rfind('/');
    // The size test comes before path[slash + 1] is read and turns away "/a/". Dots inside the
    // directory part pass here; OpenRootOnlyDir refuses them.
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 >= path.size() ||
        path[slash + 1] == '.') {
        return false;
    }
    // "/var/lib/x.prom" has its last slash at 8, giving "/var/lib" and "x.prom"; "/x.prom" gives
    // "/". As dir is assigned before name is cut, dir must not be the same string as path.
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    return true;
}

int OpenRootOnlyDir(const std::string& dir)
{
    if (dir.empty() || dir[0] != '/') {
        WriteLog(kLogError, "refusing %s: not an absolute path\n", dir.c_str());
        return -1;
    }
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        WriteLog(kLogError, "open %s error:%d %s\n", "/", errno, std::strerror(errno));
        return -1;
    }
    // Each name is opened below the one before it, so no link anywhere on the way is
    // followed and no rename of a parent while walking can lead elsewhere.
    size_t pos = 1;
    // For "/" the loop does not run and the root directory itself is checked below. In "/a//b" the
    // doubled slash yields an empty part, which is skipped.
    while (pos < dir.size()) {
        size_t end = dir.find('/', pos);
        if (end == std::string::npos) {
            end = dir.size();
        }
        const std::string part = dir.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty()) {
            continue;
        }
        if (part == "." || part == "..") {
            WriteLog(kLogError, "refusing %s: it holds \"%s\"\n", dir.c_str(), part.c_str());
            (void)::close(fd);
            return -1;
        }
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept before close, which may change errno. The parent is closed whether or not the open
        // worked, so one descriptor is held between steps.
        const int openError = errno;
        (void)::close(fd);
        if (next < 0) {
            // With O_DIRECTORY and O_NOFOLLOW together a link may be reported as ENOTDIR instead
            // of ELOOP, so the message covers both.
            if (openError == ELOOP || openError == ENOTDIR) {
                WriteLog(kLogError, "refusing %s: %s is a link or not a directory\n", dir.c_str(), part.c_str());
            } else {
                WriteLog(kLogError, "open %s error:%d %s\n", dir.c_str(), openError, std::strerror(openError));
            }
            return -1;
        }
        fd = next;
    }
    // Only the last directory is tested for owner and mode; its parents may belong to others.
    // Asking the descriptor ties the answer to the directory that is returned.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        WriteLog(kLogError, "stat %s error:%d %s\n", dir.c_str(), errno, std::strerror(errno));
        (void)::close(fd);
        return -1;
    }
    // With an access control list the group bits are its mask: off, no named entry writes.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        WriteLog(kLogError, "refusing %s: owned by uid %u with mode %04o; only root may write it\n", dir.c_str(),
                 static_cast<unsigned int>(st.st_uid), static_cast<unsigned int>(st.st_mode & 07777));
        (void)::close(fd);
        return -1;
    }
    // The caller now owns the descriptor and has to close it.
    return fd;
}

int ReplaceFileAt(int dirFd, const std::string& dir, const std::string& name, const std::string& text, mode_t mode)
{
    // A hidden name that does not end as the target does: readers that take "*.prom"
    // skip it while it is written.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
        // For name "x.prom" and pid 42 the tries are ".x.prom.42-0", ".x.prom.42-1" and so on;
        // only EEXIST leads to the next one.
        temporary = "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        WriteLog(kLogError, "open %s/%s error:%d %s\n", dir.c_str(), temporary.c_str(), errno, std::strerror(errno));
        return kResultFailed;
    }
    const char* step = nullptr;
    {
        RawFd file(fd);
        // Unlike the mode given to openat, fchmod is not cut by the umask. Until here the file is
        // 0600.
        if (::fchmod(file.Get(), mode) != 0) {
            step = "fchmod";
        } else if (!WriteAll(file.Get(), text)) {
            step = "write";
        } else if (::fsync(file.Get()) != 0) {
            step = "fsync";
        }
    }
    // Reached with the data already synced; renaming earlier could leave name on an incomplete
    // file after a crash.
    if (step == nullptr && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
        step = "rename";
    }
    if (step != nullptr) {
        // unlinkat may change errno, so the value is taken first.
        const int error = errno;
        (void)::unlinkat(dirFd, temporary.c_str(), 0);
        WriteLog(kLogError, "%s %s/%s error:%d %s\n", step, dir.c_str(), name.c_str(), error, std::strerror(error));
        return kResultFailed;
    }
    // The rename itself reaches the disk only with its directory.
    if (::fsync(dirFd) != 0) {
        // The new file already stands under name at this point, although failure is returned.
        WriteLog(kLogError, "fsync %s error:%d %s\n", dir.c_str(), errno, std::strerror(errno));
        return kResultFailed;
    }
    return kResultOk;
}

int OverwriteFileAt(int dirFd, const std::string& dir, const std::string& name, const std::string& text, char fill)
{
    // O_NONBLOCK: a FIFO at the name is refused below, not waited on.
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        WriteLog(kLogError, "open %s/%s error:%d %s\n", dir.c_str(), name.c_str(), errno, std::strerror(errno));
        return kResultFailed;
    }
    RawFd file(fd);
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        WriteLog(kLogError, "stat %s/%s error:%d %s\n", dir.c_str(), name.c_str(), errno, std::strerror(errno));
        return kResultFailed;
    }
    // Writing through one of several hard links would change the file under its other names too.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<size_t>(st.st_size) < text.size()) {
        WriteLog(kLogError, "refusing to overwrite %s/%s: not a regular file of one link and %zu bytes or more\n",
                 dir.c_str(), name.c_str(), text.size());
        return kResultFailed;
    }
    std::string whole = text;
    // The check above keeps this from cutting text: 300 bytes over a 4096-byte file get 3796 fill
    // bytes.
    whole.resize(static_cast<size_t>(st.st_size), fill);
    const char* step = nullptr;
    if (!WriteAll(file.Get(), whole)) {
        // Cut only after the full write; until then a reader can see text followed by fill.
        step = "write";
    } else if (::ftruncate(file.Get(), static_cast<off_t>(text.size())) != 0) {
        step = "ftruncate";
    } else if (::fsync(file.Get()) != 0) {
        step = "fsync";
    }
    if (step != nullptr) {
        WriteLog(kLogError, "%s %s/%s error:%d %s\n", step, dir.c_str(), name.c_str(), errno, std::strerror(errno));
        return kResultFailed;
    }
    return kResultOk;
}

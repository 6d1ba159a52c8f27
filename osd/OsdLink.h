// Following an OSD directory's link (block, block.db, block.wal) to the device it
// names. The directory belongs to the OSD's user, and so does every path a link
// there holds outside /dev: a link into a file system that never answers (a FUSE
// mount whose server hangs) would hold a lookup, and the one-threaded daemon with
// it, for good. So root never looks such a path up. The link itself is read with
// readlink, and only a text naming a path inside /dev ("/dev/<vg>/<lv>",
// "/dev/mapper/<name>", "/dev/disk/by-id/<id>") is resolved, beneath a descriptor
// of /dev: openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV,
// or, where the kernel (or an emulator) has no openat2, component by component
// with fstatat, readlinkat and openat on the descriptors of the directories met.
// No symbolic link met there may leave /dev, and none may cross into another mount
// (/dev/shm, where any user may make directories, is one): the block devices' nodes
// all lie in /dev's own file system.
#ifndef VASKOR_OSD_OSDLINK_H
#define VASKOR_OSD_OSDLINK_H

#include <sys/stat.h>

#include <memory>
#include <string>

#include "OsdPaths.h"

// Results of FollowOsdLink.
constexpr int kOsdLinkDevice = 0;     // a block device: node is its stat (node.st_rdev its number)
constexpr int kOsdLinkNotDevice = 1;  // something in /dev that is no block device: node is its stat
constexpr int kOsdLinkAwaited = 2;    // a path in /dev that is not there (yet): a volume not active
constexpr int kOsdLinkAbsent = 3;     // no entry at the link's path
constexpr int kOsdLinkRefused = 4;    // not followed: reason says why; the same in every pass
constexpr int kOsdLinkFailed = 5;     // a call failed for a passing reason: call and err

struct OsdLinkTarget {
    int result = kOsdLinkAbsent;
    // The link's text as it holds it; for a block device node in the link's place
    // (Rook copies a claim's device into the directory), "block device <maj>:<min>".
    std::string text;
    struct stat node {};
    const char* reason = nullptr;  // kOsdLinkRefused: "a link out of /dev", "a link loop"...
    const char* call = nullptr;    // kOsdLinkFailed: "readlink", "lstat", "open", "openat2"...
    int err = 0;                   // kOsdLinkFailed: its errno
};

// Follows the link at linkPath as described above and returns target.result. A
// relative link text is refused: it would be resolved from the OSD directory, which
// the OSD's user controls. devDir is "/dev" but for tests, which build their own.
int FollowOsdLink(const std::string& linkPath, OsdLinkTarget& target, const std::string& devDir = kOsdDevDir);

// The same for a text already read from a link (text is kept in target.text).
int FollowOsdLinkText(const std::string& text, OsdLinkTarget& target, const std::string& devDir = kOsdDevDir);

// FollowOsdLink for many links in a row, with one descriptor of devDir for all.
class DevLinkResolver {
public:
    // stepwise: the walk without openat2 even where the kernel has it (for tests).
    explicit DevLinkResolver(const std::string& devDir = kOsdDevDir, bool stepwise = false)
        : devDir_(devDir), stepwise_(stepwise)
    {
    }
    ~DevLinkResolver();
    DevLinkResolver(const DevLinkResolver&) = delete;
    DevLinkResolver& operator=(const DevLinkResolver&) = delete;

    int Follow(const std::string& linkPath, OsdLinkTarget& target);
    int FollowText(const std::string& text, OsdLinkTarget& target);
    const std::string& DevDir() const { return devDir_; }

private:
    // The lookup by openat2: true when it decided (the result in target), false
    // when the walk must look instead.
    bool LookWithOpenat2(const std::string& rest, OsdLinkTarget& target) const;
    std::string devDir_;
    bool stepwise_;
    int devFd_ = -1;
    dev_t devFs_ = 0;
};

// While one is held, FollowOsdLink and FollowOsdLinkText for devDir share one
// descriptor of it: a rebuild follows every OSD's links, twice each. Sessions nest;
// the outermost one holds the descriptor.
class DevLinkSession {
public:
    explicit DevLinkSession(const std::string& devDir = kOsdDevDir);
    ~DevLinkSession();
    DevLinkSession(const DevLinkSession&) = delete;
    DevLinkSession& operator=(const DevLinkSession&) = delete;

private:
    std::unique_ptr<DevLinkResolver> resolver_;  // the outermost session's
};

// True when the text names a path inside devDir ("/dev/x", not "/dev" or "/devx").
bool IsDevLinkText(const std::string& text, const std::string& devDir = kOsdDevDir);

#endif

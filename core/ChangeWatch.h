// What can end the pause early: a change to the OSD directories or to the bcache
// nodes in /dev, told by inotify, and a change of the mounts on, under or above an
// OSD root, told by poll on /proc/self/mountinfo (an OSD directory is often an
// empty directory until its activation mounts a tmpfs over it, which no watch on
// the directory reports). Other daemons' directories and mounts elsewhere end
// nothing. The daemon's own reads and writes raise none of the events watched.
#ifndef VASKOR_CORE_CHANGEWATCH_H
#define VASKOR_CORE_CHANGEWATCH_H

#include <poll.h>
#include <sys/inotify.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "OsdRoots.h"

constexpr const char* kMountTablePath = "/proc/self/mountinfo";
// Where a change of LVM's volumes shows without asking LVM: LVM writes a backup of
// a volume group's metadata (a temporary file renamed over /etc/lvm/backup/<vg>)
// at every commit, a tag added or removed by lvchange included; udev makes and
// removes /dev/mapper/<vg>-<lv> as a volume is activated or goes (inside a
// container too, which shares the host's /dev but seldom its /etc/lvm).
constexpr const char* kLvmBackupDir = "/etc/lvm/backup";
constexpr const char* kDevMapperDir = "/dev/mapper";

class ChangeWatch {
public:
    ChangeWatch() = default;
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Sets up the inotify instance and the mount table; false, logged once, when
    // they cannot be set up: the pause is then the plain one.
    bool Start(const std::string& mountTable = kMountTablePath);
    bool Active() const { return inotifyFd_ >= 0; }
    // Watches each directory (its entries appearing, going, renamed or written) that
    // is not watched yet or has become another directory (one mounted over it).
    // A directory that is not there is looked at again at the next call; a watch
    // that cannot be set up is logged once and the rest go on.
    void WatchDirs(const std::vector<std::string>& dirs);
    // Watches a root of OSD directories and the directories its layout leads to,
    // down to the OSD directories. In the root and on the way only the entries
    // whose names the layout takes count; in an OSD directory the entries the
    // inventory reads do (IsOsdReadEntryName).
    // The root's mounts count from then on.
    void WatchRoot(const OsdRootLayout& root);
    // Watches a directory of device nodes for entries whose name begins with prefix.
    void WatchNodes(const std::string& dir, const std::string& prefix);
    // Watches a directory where LVM's changes show (kLvmBackupDir, kDevMapperDir):
    // any entry made, removed, renamed or written there is a change of the volumes.
    void WatchLvm(const std::string& dir);
    // True once after a change of the volumes was told (or events were lost): the
    // listing of the volumes and their tags is owed.
    bool TakeLvmChange();

    // The descriptors for the pause's poll: inotify for reading, the mount table
    // for its change notice.
    void AddTo(std::vector<struct pollfd>& fds) const;
    // Reads what the descriptors the poll found ready hold: true when something
    // that can change the inventory happened.
    bool Consume(const std::vector<struct pollfd>& fds);

private:
    struct Watch {
        int wd = -1;
        std::string prefix;  // for node directories: the names that count
        bool nodes = false;
        bool lvm = false;  // a change here is a change of LVM's volumes
        // For directories: the names that count, those any of the filters takes (a
        // directory two layouts share, as Rook's namespace directories, takes both's;
        // none: all).
        std::vector<OsdDirNameFilter> names;
        // The directory as it was when watched: a file system mounted over it is
        // another directory, though its root may have the same inode number.
        dev_t device = 0;
        ino_t inode = 0;
    };
    bool AddWatch(const std::string& dir, bool nodes, const std::string& prefix, OsdDirNameFilter names = nullptr,
                  bool lvm = false);
    void WatchLevel(const std::string& dir, const std::vector<OsdDirNameFilter>& levels, size_t level);
    bool ReadEvents();
    // True when the mounts that concern the roots differ from the ones last seen.
    bool MountsChanged();
    bool ReadMountTable(std::string& table);
    // True when the event can change the inventory; forgets a watch that went.
    bool CountsAsChange(const struct inotify_event& event);

    int inotifyFd_ = -1;
    int mountFd_ = -1;
    std::map<std::string, Watch> watches_;  // by path
    std::map<int, std::string> paths_;      // by watch descriptor
    bool addFailureLogged_ = false;
    std::vector<std::string> roots_;   // the OSD roots watched, for the mounts that count
    std::vector<std::string> mounts_;  // the mounts that concern them, as last seen
    bool mountReadFailureLogged_ = false;
    bool lvmChanged_ = false;
    // The users' mounts of the table as last read (UserMounts.h): never watched.
    std::vector<std::string> userMounts_;
};

// The mounts of a mount table (/proc/self/mountinfo's text) on, under or above one
// of the roots, each as "<mount id> <mount point>", in table order.
std::vector<std::string> MountsConcerning(const std::string& table, const std::vector<std::string>& roots);

#endif

// What can end the pause early: a change to the OSD directories or to the bcache
// nodes in /dev, told by inotify, and a change of the mount table, told by poll on
// /proc/self/mountinfo (an OSD directory is often an empty directory until its
// activation mounts a tmpfs over it, which no watch on the directory reports).
// The daemon's own reads and writes raise none of the events watched.
#ifndef VASKOR_CORE_CHANGEWATCH_H
#define VASKOR_CORE_CHANGEWATCH_H

#include <poll.h>
#include <sys/inotify.h>

#include <map>
#include <string>
#include <vector>

constexpr const char* kMountTablePath = "/proc/self/mountinfo";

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
    // Watches base and the directories under it, down to depth levels (1: the OSD
    // directories in the base path; 2: the cluster directories of the containerised
    // root and the OSD directories in them).
    void WatchTree(const std::string& base, int depth = 1);
    // Watches a directory of device nodes for entries whose name begins with prefix.
    void WatchNodes(const std::string& dir, const std::string& prefix);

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
        unsigned long inode = 0;
    };
    bool AddWatch(const std::string& dir, bool nodes, const std::string& prefix);
    bool ReadEvents();
    // True when the event can change the inventory; forgets a watch that went.
    bool CountsAsChange(const struct inotify_event& event);

    int inotifyFd_ = -1;
    int mountFd_ = -1;
    std::map<std::string, Watch> watches_;  // by path
    std::map<int, std::string> paths_;      // by watch descriptor
    bool addFailureLogged_ = false;
};

#endif

// File systems that a user, not root, mounted: FUSE through the set-user-id
// fusermount, which lets a user mount on any directory (or file) the user owns,
// an OSD directory or one above it among them. The mount table names them: a
// "fuse", "fuse.<subtype>" or "fuseblk" mount whose options carry the user_id of
// someone other than root. Root never enters such a file system: its server may
// never answer, and every lookup there waits for it, unkillable by SIGTERM.
#ifndef VASKOR_OSD_USERMOUNTS_H
#define VASKOR_OSD_USERMOUNTS_H

#include <string>
#include <vector>

constexpr const char* kUserMountTablePath = "/proc/self/mountinfo";

// A mount point as mountinfo writes it (space, tab, newline and backslash as \ooo),
// unescaped.
std::string UnescapeMountPath(const std::string& field);
// True when inner lies under outer (not outer itself), by whole components.
bool IsPathWithin(const std::string& inner, const std::string& outer);

// The mount points of the users' mounts in a mount table (/proc/self/mountinfo's
// text), unescaped, in table order.
std::vector<std::string> UserMountPoints(const std::string& table);
// True when path is one of the mount points or lies under one: looking it up
// enters a user's file system.
bool IsInUserMount(const std::vector<std::string>& mounts, const std::string& path);
// True when a mount point lies under path: a walk below path may enter one.
bool HoldsUserMount(const std::vector<std::string>& mounts, const std::string& path);

// The users' mounts of the process's mount table, read again only when the table
// has changed (the kernel tells that by POLLPRI on the open table): one poll a
// look in a steady pass.
class UserMountTable {
public:
    explicit UserMountTable(const std::string& path = kUserMountTablePath) : path_(path) {}
    ~UserMountTable();
    UserMountTable(const UserMountTable&) = delete;
    UserMountTable& operator=(const UserMountTable&) = delete;

    // Brings the list up to date. A table that cannot be read is logged once and
    // the last list read stands.
    void Refresh();
    const std::vector<std::string>& Points() const { return points_; }
    // An OSD directory on, under or holding a user's mount: refused.
    bool Refuses(const std::string& dir) const { return IsInUserMount(points_, dir) || HoldsUserMount(points_, dir); }

private:
    bool Read();

    std::string path_;
    int fd_ = -1;
    bool failureLogged_ = false;
    std::vector<std::string> points_;
};

#endif

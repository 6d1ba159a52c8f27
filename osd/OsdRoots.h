// Where OSD directories lie: each root, and the names that lead from it down to the
// OSD directories. The change watch walks the same table the inventory's listing
// follows, so a root added here is watched as well.
#ifndef VASKOR_OSD_OSDROOTS_H
#define VASKOR_OSD_OSDROOTS_H

#include <string>
#include <vector>

// True for a name a directory one level below a root (or below the level before)
// may have on the way to an OSD directory.
using OsdDirNameFilter = bool (*)(const std::string& name);

struct OsdRootLayout {
    const char* path;  // ends in '/'
    // One filter per level below the root; the directories the last one takes are
    // the OSD directories.
    std::vector<OsdDirNameFilter> levels;
};

// Any name but "." and "..": in the base path every directory may be an OSD's.
bool IsAnyDirName(const std::string& name);
// A cluster directory under the cluster root is named by the cluster's fsid, a
// textual UUID; the root's other entries (crash, osd, tmp, the packages' own) are not.
bool IsClusterDirName(const std::string& name);
// "osd.<id>": the directory of an OSD in a cluster directory, not of another daemon.
bool IsOsdDaemonDirName(const std::string& name);
// "ceph-<id>": the directory of an OSD in a Rook volume claim's directory and
// under MicroCeph's root.
bool IsCephOsdDirName(const std::string& name);
// An entry of a Rook namespace that may be a volume claim's directory: any but one
// named as Rook names an OSD's on a host disk ("<cluster fsid>_<osd uuid>"), which
// holds the OSD itself.
bool IsRookClaimDirName(const std::string& name);

// One of the entries of an OSD directory the inventory reads (kOsdReadEntries): a
// change to any other one changes no record.
bool IsOsdReadEntryName(const std::string& name);

// Every root of OSD directories: the base path, whose every directory may be an
// OSD's, the cluster root of containerised deployments, Rook's data directory
// (twice: its host disks' OSDs lie one level above its volume claims') and
// MicroCeph's.
const std::vector<OsdRootLayout>& OsdRootLayouts();

#endif

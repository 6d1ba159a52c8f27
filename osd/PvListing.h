// What one LVM listing says of the physical volumes: each one's path, the volume
// group it belongs to and, segment by segment, the logical volumes on it with their
// tags. A rebuild takes one listing and answers every bcache device's question from
// it, and finds the OSDs that ceph-volume tagged, so LVM starts once per rebuild,
// whatever the number of devices.
#ifndef VASKOR_OSD_PVLISTING_H
#define VASKOR_OSD_PVLISTING_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// Far more physical volume segments than any host has; a listing that goes on past
// it is kept to this many lines, so a runaway tool cannot grow the daemon without
// bound, and is known to be cut: it says nothing of the volumes it did not keep.
constexpr size_t kPvListingMaxVolumes = 16384;

// One logical volume as the listing shows it.
struct ListedVolume {
    std::string vg;
    std::string lv;
    std::vector<std::string> pvs;  // the paths of the physical volumes it lies on, each once
    std::string tags;              // as LVM prints them: comma-separated
};

class PvListing {
public:
    // One line of the listing, "<pv path>|<vg>|<lv>|<tags>" after blanks: the group
    // is empty for a volume in no group, the volume and the tags for a free segment.
    // LVM allows no '|' in the names of groups and volumes nor in tags, so the last
    // three '|' of a line end its path, whatever the path holds. Lines that name no
    // path under /dev/, or whose fields hold what LVM never prints there, say nothing.
    void AddLine(const std::string& line);

    // True when the listing names /dev/<name> as a physical volume.
    bool IsLvmPv(const std::string& name) const;
    // 0 and vgName set when /dev/<name> is a physical volume of a volume group;
    // -1, vgName untouched, otherwise.
    int GetVgName(const std::string& name, std::string& vgName) const;
    // The logical volumes, in the order of their first segment.
    const std::vector<ListedVolume>& Volumes() const { return volumes_; }

    // The lines kept.
    size_t Size() const { return lines_; }
    // A line came past the bound and was not kept.
    bool Cut() const { return cut_; }

private:
    // Each physical volume's path with its group, from its first line.
    std::map<std::string, std::string> groups_;
    std::vector<ListedVolume> volumes_;
    std::map<std::string, size_t> volumeIndex_;  // "<vg>/<lv>" -> index in volumes_
    size_t lines_ = 0;
    bool cut_ = false;
};

// LVM's characters for the names of groups and volumes ([A-Za-z0-9+_.-]; a hidden
// volume is shown in brackets) and for tags ([A-Za-z0-9_+.-/=!:&#]).
bool IsLvmNameText(const std::string& text);
bool IsLvmTagText(const std::string& text);

#endif

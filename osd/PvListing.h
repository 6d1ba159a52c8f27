// What one LVM listing says of the physical volumes: each one's path and the
// volume group it belongs to. A rebuild takes one listing and answers every bcache
// device's question from it, so LVM starts once per rebuild, whatever the number
// of devices.
#ifndef VASKOR_OSD_PVLISTING_H
#define VASKOR_OSD_PVLISTING_H

#include <cstddef>
#include <map>
#include <string>

// Far more physical volumes than any host has; a listing that goes on past it is
// kept to this many, so a runaway tool cannot grow the daemon without bound, and
// is known to be cut: it says nothing of the volumes it did not keep.
constexpr size_t kPvListingMaxVolumes = 16384;

class PvListing {
public:
    // One line of "pvs --noheadings -o pv_name,vg_name": the volume's path and its
    // group's name, each after blanks; the group is blank for a volume in no group.
    // Lines that name no path under /dev/ say nothing of a bcache device.
    void AddLine(const std::string& line);

    // True when the listing names /dev/<name> as a physical volume.
    bool IsLvmPv(const std::string& name) const;
    // 0 and vgName set when /dev/<name> is a physical volume of a volume group;
    // -1, vgName untouched, otherwise.
    int GetVgName(const std::string& name, std::string& vgName) const;

    size_t Size() const { return lines_.size(); }
    // A volume's line came past the bound and was not kept.
    bool Cut() const { return cut_; }

private:
    // What follows the volume's path on its line: the group, or nothing for a
    // volume in no group. A line with more words than that is about a name with
    // blanks in it and says nothing of the name before its first blank.
    bool Find(const std::string& name, std::string& vgName) const;

    // Each line's first word ("/dev/bcache0") with the rest of the line.
    std::multimap<std::string, std::string> lines_;
    bool cut_ = false;
};

#endif

/*
 * Parses a listing of physical volumes, one line at a time, and answers lookups on it. AddLine
 * fills groups_ (physical volume path to group) and volumes_ (each logical volume with its tags
 * and physical volumes, found through volumeIndex_). The lookups take a device name without the
 * /dev prefix and see just the lines added so far.
 */
#include "PvListing.h"

#include <algorithm>
#include <cstring>

#include "OsdPaths.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Trimmed(const std::string& text)
{
    size_t start = 0;
    size_t end = text.size();
    while (start < end && IsBlank(text[start])) {
        ++start;
    }
    while (end > start && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(start, end - start);
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An empty text passes, which AddLine relies on for a physical volume without a group or volume.
bool AllOf(const std::string& text, const char* others)
{
    return std::all_of(text.begin(), text.end(),
                       [others](char c) { return IsAlnum(c) || (c != '\0' && std::strchr(others, c) != nullptr); });
}

}  // namespace

bool IsLvmNameText(const std::string& text) { return AllOf(text, "+_.-[]"); }

bool IsLvmTagText(const std::string& text) { return AllOf(text, "_+.-/=!:&#,"); }

// Takes a line such as "/dev/sda2|vg0|lv0|ceph.type=block". The cuts are made from the right, so
// any further '|' stays in the path. A line with fewer than three separators is dropped.
void PvListing::AddLine(const std::string& line)
{
    const std::string text = Trimmed(line);
    size_t cuts[3];
    size_t end = text.size();
    for (size_t& cut : cuts) {
        // At end 0 nothing is left to search, and end - 1 would wrap round and make rfind search
        // the whole text again.
        cut = end == 0 ? std::string::npos : text.rfind('|', end - 1);
        if (cut == std::string::npos) {
            return;
        }
        end = cut;
    }
    // cuts[2] ends the path, cuts[1] the group, cuts[0] the volume.
    const std::string volume = Trimmed(text.substr(0, cuts[2]));
    const std::string vg = Trimmed(text.substr(cuts[2] + 1, cuts[1] - cuts[2] - 1));
    const std::string lv = Trimmed(text.substr(cuts[1] + 1, cuts[0] - cuts[1] - 1));
    const std::string tags = Trimmed(text.substr(cuts[0] + 1));
    if (volume.compare(0, std::string(kOsdDevPrefix).size(), kOsdDevPrefix) != 0 || !IsLvmNameText(vg) ||
        !IsLvmNameText(lv) || (vg.empty() && !lv.empty())) {
        return;
    }
    // Checked after validation, so cut_ tells that a usable line was left out, not a malformed
    // one.
    if (lines_ >= kPvListingMaxVolumes) {
        cut_ = true;
        return;
    }
    ++lines_;
    (void)groups_.emplace(volume, vg);
    // A physical volume that holds no logical volume is still known to the lookups through
    // groups_.
    if (lv.empty()) {
        return;
    }
    // '/' is not among the characters of an LVM name, so two different pairs cannot give the same
    // key.
    const std::string key = vg + "/" + lv;
    auto known = volumeIndex_.find(key);
    if (known == volumeIndex_.end()) {
        // Tags outside LVM's characters are not LVM's: the volume is kept without them.
        known = volumeIndex_.emplace(key, volumes_.size()).first;
        volumes_.push_back(ListedVolume{vg, lv, {}, IsLvmTagText(tags) ? tags : std::string()});
    }
    std::vector<std::string>& pvs = volumes_[known->second].pvs;
    // A volume can come on several lines, one for each physical volume or more; each path is kept
    // once, and the tags stay those of its first line.
    if (std::find(pvs.begin(), pvs.end(), volume) == pvs.end()) {
        pvs.push_back(volume);
    }
}

bool PvListing::IsLvmPv(const std::string& name) const { return groups_.count(kOsdDevPrefix + name) != 0; }

// Returns -1 both for a device not in the listing and for a physical volume in no group, leaving
// vgName untouched.
int PvListing::GetVgName(const std::string& name, std::string& vgName) const
{
    const auto it = groups_.find(kOsdDevPrefix + name);
    if (it == groups_.end() || it->second.empty()) {
        return -1;
    }
    vgName = it->second;
    return 0;
}

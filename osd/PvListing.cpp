#include "PvListing.h"

#include "OsdPaths.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next blank-separated word of line from pos on; pos moves past it.
std::string NextWord(const std::string& line, size_t& pos)
{
    while (pos < line.size() && IsBlank(line[pos])) {
        ++pos;
    }
    const size_t start = pos;
    while (pos < line.size() && !IsBlank(line[pos])) {
        ++pos;
    }
    return line.substr(start, pos - start);
}

}  // namespace

void PvListing::AddLine(const std::string& line)
{
    size_t pos = 0;
    const std::string volume = NextWord(line, pos);
    if (volume.compare(0, std::string(kOsdDevPrefix).size(), kOsdDevPrefix) != 0) {
        return;
    }
    if (lines_.size() >= kPvListingMaxVolumes) {
        cut_ = true;
        return;
    }
    lines_.emplace(volume, line.substr(pos));
}

bool PvListing::Find(const std::string& name, std::string& vgName) const
{
    // The path as the listing spells it: up to its first blank, the line's first word.
    const std::string path = kOsdDevPrefix + name;
    size_t split = 0;
    while (split < path.size() && !IsBlank(path[split])) {
        ++split;
    }
    const std::string rest = path.substr(split);
    const auto range = lines_.equal_range(path.substr(0, split));
    for (auto it = range.first; it != range.second; ++it) {
        const std::string& tail = it->second;
        if (tail.compare(0, rest.size(), rest) != 0 || (tail.size() > rest.size() && !IsBlank(tail[rest.size()]))) {
            continue;
        }
        size_t pos = rest.size();
        const std::string group = NextWord(tail, pos);
        // LVM names of groups hold no blanks: a second word is no group.
        if (!NextWord(tail, pos).empty()) {
            continue;
        }
        vgName = group;
        return true;
    }
    return false;
}

bool PvListing::IsLvmPv(const std::string& name) const
{
    std::string vgName;
    return Find(name, vgName);
}

int PvListing::GetVgName(const std::string& name, std::string& vgName) const
{
    std::string found;
    if (!Find(name, found) || found.empty()) {
        return -1;
    }
    vgName = found;
    return 0;
}

/*
 * Turns the tags of listed logical volumes into OSD records. ReadCephTags parses one volume's tag
 * text, TaggedOsdsOf joins the block and database volumes of each OSD, and AddTaggedRecords
 * resolves the physical volumes beneath them and appends to osdList. It skips an fsid already in
 * osdList or linkedFsids, so the directory records and the NoteLinkedDir calls must come before
 * it. NoteUntaggedVolumes and AwaitsVolumeTags share untaggedVolumes, which tells whether a
 * recently seen volume may still get its tags.
 */
#include "OsdTags.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "Clock.h"
#include "LogWriter.h"
#include "OsdInfoMap.h"
#include "OsdPaths.h"
#include "OsdRoots.h"
#include "Result.h"

namespace {

constexpr const char* kCephTagPrefix = "ceph.";
constexpr const char* kDefaultClusterName = "ceph";
// A cluster's name is a directory's first part ("<name>-<id>"): short, and of plain characters.
constexpr size_t kClusterNameMax = 64;

// The check for '\0' is needed because strchr also finds the terminator of others, so a NUL byte
// would otherwise pass as a plain character.
bool IsPlainChar(char c, const char* others)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr(others, c) != nullptr);
}

bool IsClusterNameText(const std::string& name)
{
    return !name.empty() && name.size() <= kClusterNameMax &&
           std::all_of(name.begin(), name.end(), [](char c) { return IsPlainChar(c, "_-"); });
}

// One tag's value: the first one given; a second, other value spoils it.
void Take(std::string& field, bool& spoiled, const std::string& value)
{
    // Once spoiled, the field stays empty whatever follows: the values 3, 5, 3 leave nothing,
    // because the third finds the field empty but the flag set. The same value given twice is
    // harmless.
    if (field.empty() && !spoiled) {
        field = value;
    } else if (field != value) {
        field.clear();
        spoiled = true;
    }
}

// The flags stand beside the tags, by key, because a field emptied by a conflict looks just like
// one that was never given.
struct Reading {
    CephVolumeTags tags;
    std::map<std::string, bool> spoiled;
};

std::string VolumePath(const ListedVolume& volume) { return kOsdDevPrefix + volume.vg + "/" + volume.lv; }

// Device-mapper's name of a logical volume: each '-' doubled, the two joined by one.
std::string MappingName(const ListedVolume& volume)
{
    std::string name;
    // Group "ceph-a" and volume "osd-block-1" give "ceph--a-osd--block--1". The doubling keeps the
    // single joining '-' distinct from those inside the names.
    for (const std::string* part : {&volume.vg, &volume.lv}) {
        if (!name.empty()) {
            name += '-';
        }
        for (const char c : *part) {
            name += c;
            if (c == '-') {
                name += '-';
            }
        }
    }
    return name;
}

// Where the database of the OSD of volumes[block] lies: the volume tagged as its db
// first, then what ceph.db_device names, a listed volume or a partition's name.
void PlaceDatabase(const std::vector<ListedVolume>& volumes, const std::vector<CephVolumeTags>& tags, size_t block,
                   TaggedOsd& osd)
{
    // The first match ends the loop. The caller has made sure that osd.osdFsid is not empty, so a
    // db volume without an fsid cannot match here.
    for (size_t j = 0; j < volumes.size() && osd.dbPlace.empty(); ++j) {
        if (j != block && tags[j].type == "db" && tags[j].osdFsid == osd.osdFsid) {
            osd.dbPlace = VolumePath(volumes[j]);
            osd.dbPvs = volumes[j].pvs;
        }
    }
    const std::string& named = tags[block].dbDevice;
    if (osd.dbPlace.empty() && !named.empty()) {
        const auto volume = std::find_if(volumes.begin(), volumes.end(),
                                         [&named](const ListedVolume& v) { return VolumePath(v) == named; });
        // The name is kept even when it turns out to be neither a listed volume nor a device name;
        // dbUnplaced then marks it.
        osd.dbPlace = named;
        if (volume != volumes.end()) {
            osd.dbPvs = volume->pvs;
        } else {
            const std::string prefix = kOsdDevPrefix;
            // "/dev/sdb1" leaves "sdb1", a partition's name. An unlisted "/dev/vg/lv" leaves
            // "vg/lv", whose '/' fails IsDevNameText, and a path outside the prefix leaves an
            // empty name, which fails too: both end as unplaced.
            const std::string name = named.compare(0, prefix.size(), prefix) == 0 ? named.substr(prefix.size()) : "";
            osd.dbPartition = IsDevNameText(name);
            osd.dbUnplaced = !osd.dbPartition;
        }
    }
    // A ceph.db_device that names the block volume itself means there is no separate database,
    // which an empty dbPlace stands for.
    if (osd.dbPlace == osd.blockVolume) {
        osd.dbPlace.clear();
        osd.dbPvs.clear();
    }
}

}  // namespace

bool IsDevNameText(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [](char c) { return IsPlainChar(c, "_.+:-"); });
}

CephVolumeTags ReadCephTags(const std::string& text)
{
    Reading reading;
    CephVolumeTags& tags = reading.tags;
    size_t start = 0;
    // With "<=" an empty text or a trailing comma yields one last empty piece, which lacks the
    // prefix and is skipped. The loop ends because start then becomes size + 1.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string tag = text.substr(start, end - start);
        start = end + 1;
        if (tag.compare(0, std::string(kCephTagPrefix).size(), kCephTagPrefix) != 0) {
            continue;
        }
        // Set before the tag is checked further, so even a tag without '=' or with a refused value
        // counts as a ceph tag.
        tags.any = true;
        const size_t equals = tag.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = tag.substr(0, equals);
        // Cut at the first '=' only: any later one belongs to the value.
        const std::string value = tag.substr(equals + 1);
        struct Field {
            const char* key;
            std::string* field;
            bool (*valid)(const std::string&);
        };
        const Field kFields[] = {
            {"ceph.type", &tags.type, [](const std::string& v) { return !v.empty(); }},
            {"ceph.osd_id", &tags.osdId, IsOsdIdText},
            {"ceph.osd_fsid", &tags.osdFsid, IsClusterDirName},  // a textual UUID
            {"ceph.cluster_fsid", &tags.clusterFsid, IsClusterDirName},
            {"ceph.cluster_name", &tags.clusterName, IsClusterNameText},
            {"ceph.db_device", &tags.dbDevice, [](const std::string&) { return true; }},
            {"ceph.wal_device", &tags.walDevice, [](const std::string&) { return true; }},
        };
        for (const Field& f : kFields) {
            if (key != f.key) {
                continue;
            }
            bool& spoiled = reading.spoiled[key];
            // A value that is not what ceph-volume writes spoils the tag like a second one.
            if (!f.valid(value)) {
                // This also drops a good value taken earlier: "ceph.osd_id=3,ceph.osd_id=x" leaves
                // no id at all.
                f.field->clear();
                spoiled = true;
            } else {
                Take(*f.field, spoiled, value);
            }
        }
    }
    return tags;
}

std::vector<TaggedOsd> TaggedOsdsOf(const PvListing& listing)
{
    const std::vector<ListedVolume>& volumes = listing.Volumes();
    // Runs parallel to volumes: tags[i] belongs to volumes[i], which PlaceDatabase relies on as
    // well.
    std::vector<CephVolumeTags> tags;
    tags.reserve(volumes.size());
    for (const ListedVolume& volume : volumes) {
        tags.push_back(ReadCephTags(volume.tags));
    }
    std::vector<TaggedOsd> osds;
    // Holds indexes into osds rather than pointers, as the vector may move its elements when it
    // grows.
    std::map<std::string, size_t> byFsid;
    for (size_t i = 0; i < volumes.size(); ++i) {
        const CephVolumeTags& t = tags[i];
        if (t.type != "block" || t.osdFsid.empty() || t.osdId.empty()) {
            continue;
        }
        // Two block volumes of one OSD: neither is taken for its data.
        const auto known = byFsid.find(t.osdFsid);
        if (known != byFsid.end()) {
            // The entry stays, emptied, so that a third block volume with this fsid also finds it
            // and is not taken as new. The last loop drops it.
            osds[known->second].blockPvs.clear();
            continue;
        }
        TaggedOsd osd;
        osd.osdFsid = t.osdFsid;
        osd.osdId = t.osdId;
        osd.clusterFsid = t.clusterFsid;
        osd.clusterName = t.clusterName.empty() ? kDefaultClusterName : t.clusterName;
        osd.blockVolume = VolumePath(volumes[i]);
        osd.blockMapping = MappingName(volumes[i]);
        osd.blockPvs = volumes[i].pvs;
        // Needs osdFsid and blockVolume set above: it matches db volumes by the one and compares
        // the place found with the other.
        PlaceDatabase(volumes, tags, i, osd);
        // Must precede the push: size() is still the index the OSD is about to get, and osdFsid
        // has not yet been moved away.
        byFsid.emplace(osd.osdFsid, osds.size());
        osds.push_back(std::move(osd));
    }
    // An OSD whose data is not known from one volume is none.
    std::vector<TaggedOsd> kept;
    for (TaggedOsd& osd : osds) {
        if (!osd.blockPvs.empty()) {
            kept.push_back(std::move(osd));
        }
    }
    return kept;
}

namespace {

// A path as LVM names a physical volume: under /dev, with no "." or ".." component,
// so that following it (a /dev/mapper name is a link of udev's) stays within /dev.
bool IsDevPath(const std::string& path)
{
    const std::string prefix = kOsdDevPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) {
        return false;
    }
    size_t start = prefix.size();
    // Every component is checked, the last one too: "/dev/mapper/a" passes, while "/dev//sda" and
    // "/dev/mapper/" fail on an empty component.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

// Merges the stacks of all the paths into one, starting from an empty stack. Returns false if the
// reading of some path failed, but still goes through the others, so the stack may then be
// partial. A path that is refused or does not resolve for another reason is left out without
// making the result false.
bool OsdInfoMap::ReadVolumeStacks(const std::vector<std::string>& paths, const std::string& volume, BlockStack& stack)
{
    bool read = true;
    stack = BlockStack();
    for (const std::string& path : paths) {
        if (!IsDevPath(path)) {
            continue;
        }
        BlockStack one;
        const int ret = ResolveBlockStack(path, one);
        if (ret == kStackReadFailed) {
            read = false;
        }
        if (ret != kStackResolved) {
            continue;
        }
        // With several physical volumes, the first one that resolves gives the device.
        if (stack.device.empty()) {
            stack.device = one.device;
        }
        for (BcacheReach& reach : one.reached) {
            // The volume itself stands above its physical volumes, named as
            // device-mapper names it ("ceph--a-osd--block--1"), as a link's walk shows it.
            if (!volume.empty()) {
                BlockLayer layer;
                layer.dmKind = "LVM";
                layer.dmName = volume;
                reach.layers.insert(reach.layers.begin(), layer);
            }
            // Two physical volumes may lead to the same bcache; it is recorded once, with the
            // layers of the first.
            if (!stack.Reaches(reach.bcache)) {
                stack.reached.push_back(std::move(reach));
            }
        }
    }
    return read;
}

void OsdInfoMap::NoteUntaggedVolumes()
{
    const long now = MonotonicMs();
    // Built anew from the current listing, so volumes that are gone or now carry both OSD tags
    // drop out, while the others keep the time they were first seen.
    std::map<std::string, long> untagged;
    for (const ListedVolume& volume : lvmListing.Volumes()) {
        const CephVolumeTags tags = ReadCephTags(volume.tags);
        if (!tags.osdFsid.empty() && !tags.osdId.empty()) {
            continue;
        }
        const std::string key = volume.vg + "/" + volume.lv;
        const auto known = untaggedVolumes.find(key);
        // Volumes already there at the first listing get a time kVolumeTaggingMs in the past, so
        // AwaitsVolumeTags does not wait for them: the difference equals the limit and is not
        // below it. One that appears in a later listing starts its wait now.
        untagged[key] = known != untaggedVolumes.end() ? known->second : volumesListed ? now : now - kVolumeTaggingMs;
    }
    untaggedVolumes = std::move(untagged);
    volumesListed = true;
}

// True while some volume has been without its OSD tags for less than kVolumeTaggingMs. A volume
// that never gets any, such as one unrelated to Ceph, stops counting after that time.
bool OsdInfoMap::AwaitsVolumeTags() const
{
    const long now = MonotonicMs();
    return std::any_of(untaggedVolumes.begin(), untaggedVolumes.end(),
                       [now](const auto& volume) { return now - volume.second < kVolumeTaggingMs; });
}

// Notes the fsid of a directory whose block entry exists, so that AddTaggedRecords makes no second
// record of that OSD from its tags. Without a readable fsid nothing is noted.
void OsdInfoMap::NoteLinkedDir(const std::string& name)
{
    std::string fsid;
    if (IsUnreadableEntryName(name) || GetOsdFsid(BaseOf(name), name, fsid) != kResultOk) {
        return;
    }
    // A link, or a device node in its place (readlink says EINVAL); nothing is followed.
    char target[kPathBufSize];
    const std::string block = BaseOf(name) + name + kOsdBlockSuffix;
    if (ReadLink(block.c_str(), target, kPathBufSize) >= 0 || errno == EINVAL) {
        linkedFsids.push_back(fsid);
    }
}

// Returns false when some stack could not be read. The record is added all the same, with what was
// resolved.
bool OsdInfoMap::AddTaggedRecords()
{
    bool read = true;
    for (const TaggedOsd& osd : TaggedOsdsOf(lvmListing)) {
        const bool inDirectory = std::any_of(osdList.begin(), osdList.end(),
                                             [&osd](const OsdInfo& info) { return info.fsid == osd.osdFsid; }) ||
                                 std::find(linkedFsids.begin(), linkedFsids.end(), osd.osdFsid) != linkedFsids.end();
        if (inDirectory) {
            continue;
        }
        OsdInfo info;
        info.source = OsdSource::LvmTags;
        info.fsid = osd.osdFsid;
        info.engineType = kEngineBlueStore;
        info.osdId = osd.osdId;
        info.clusterFsid = osd.clusterFsid;
        info.clusterName = osd.clusterName;
        info.blockLink = osd.blockVolume;
        // Without a separate database, dbLink names the block volume and dbStack stays empty.
        info.dbLink = osd.dbPlace.empty() ? osd.blockVolume : osd.dbPlace;
        // The call stands left of "&&" so that an earlier failure does not skip this OSD's
        // reading.
        read = ReadVolumeStacks(osd.blockPvs, osd.blockMapping, info.blockStack) && read;
        if (!osd.dbPvs.empty()) {
            // No mapping name is passed, so the database's stack gets no LVM layer of its own,
            // unlike the block volume's.
            read = ReadVolumeStacks(osd.dbPvs, "", info.dbStack) && read;
        } else if (osd.dbPartition) {
            read = ReadVolumeStacks({osd.dbPlace}, "", info.dbStack) && read;
        }
        WriteLog(kLogDebug, "osd %s.%s from its lvm tags: block %s, db %s\n", info.clusterName.c_str(),
                 info.osdId.c_str(), info.blockLink.c_str(), info.dbLink.c_str());
        osdList.push_back(std::move(info));
    }
    return read;
}

// The record of one Ceph OSD, as read from its directory under the OSD base path,
// or as the LVM tags of its volumes tell of it where no directory of it can be read.
#ifndef VASKOR_OSD_OSDINFO_H
#define VASKOR_OSD_OSDINFO_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "BlockStack.h"
#include "OsdComFun.h"

// Where a record comes from. A directory's record stands where both tell of one
// OSD (the same osd fsid): its links are what the OSD itself opens.
enum class OsdSource { Directory, LvmTags };

// Object-store codes of the first line of an OSD directory's "type" file.
constexpr int32_t kEngineMemStore = 0;
constexpr int32_t kEngineKvStore = 1;
constexpr int32_t kEngineFileStore = 2;
constexpr int32_t kEngineBlueStore = 3;
constexpr int32_t kEngineUnknown = 0xffff;

// The whole line is compared, case-sensitively: "bluestore " or "BlueStore" is unknown.
int32_t EngineTypeOf(const std::string& typeLine);

class OsdInfo : public OsdComFun {
public:
    OsdInfo() = default;
    OsdInfo(const OsdInfo&) = default;
    OsdInfo& operator=(const OsdInfo&) = default;
    OsdInfo(OsdInfo&&) = default;
    OsdInfo& operator=(OsdInfo&&) = default;
    ~OsdInfo() override = default;

    // Reads the raw target texts of the links "block" and "block.db": 0 or -1.
    int GetOsdLinks(const std::string& basePath, const std::string& name);
    // Reads the fsid and, for BlueStore, the links: 0 or -1.
    int GetOsdDetail(const std::string& basePath, const std::string& name);

    std::string block;  // bcache device carrying the data, e.g. "bcache0"; BlueStore only
    std::string fsid;
    int32_t engineType = kEngineUnknown;
    // Link texts as the links hold them. Where the entry is a block device node in
    // the link's place (Rook copies a claim's device into the directory), the text
    // names its device number, "block device 8:16": equal for the same device, and
    // never a path whose components could name a device or a volume group.
    std::string blockLink;
    std::string dbLink;
    // Where the record was read: the entry name under the OSD base path ("ceph-0"),
    // "<cluster fsid>/osd.<id>" under the cluster root, or "rook/<namespace>/<entry>"
    // under the Rook root; empty for a record of the tags.
    std::string dirName;
    // The id "whoami" gives, for Rook's directories, or ceph.osd_id, for a record of
    // the tags; empty otherwise or when unknown.
    std::string osdId;
    OsdSource source = OsdSource::Directory;
    // For a record of the tags: ceph.cluster_fsid (may be empty) and the cluster's
    // name ("ceph" unless the tags name another). Its link texts are "/dev/<vg>/<lv>"
    // of the block volume and of the database's volume (or "/dev/<partition>"),
    // made from LVM's names and never opened; the same text twice where the
    // database lies on the block volume.
    std::string clusterFsid;
    std::string clusterName;
    // The bcache devices under the links, as the kernel records them; empty where
    // the rebuild could not follow a link to its end.
    BlockStack blockStack;
    BlockStack dbStack;

protected:
    // Overridable like the SystemApi operations: forwards lstat.
    virtual int StatEntry(const char* path, struct stat* st);

private:
    int ReadOsdLink(const std::string& path, std::string& target);
};

#endif

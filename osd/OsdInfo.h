// The record of one Ceph OSD, as read from its directory under the OSD base path.
#ifndef VASKOR_OSD_OSDINFO_H
#define VASKOR_OSD_OSDINFO_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "BlockStack.h"
#include "OsdComFun.h"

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
    // under the Rook root.
    std::string dirName;
    // The id "whoami" gives, for Rook's directories; empty otherwise or when unknown.
    std::string osdId;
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

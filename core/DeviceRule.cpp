#include "DeviceRule.h"

#include <dirent.h>

#include <cstring>

#include "OsdInfo.h"

bool IsBcacheEntry(const struct dirent* entry)
{
    // The entry type is taken as the file system reports it; DT_UNKNOWN is not looked up.
    return entry->d_type == DT_BLK && std::strncmp(entry->d_name, kBcachePrefix, std::strlen(kBcachePrefix)) == 0;
}

const OsdInfo* FindOsdWithSeparateDb(const std::string& deviceName, const std::vector<OsdInfo>& osdList)
{
    for (const OsdInfo& osd : osdList) {
        // Different link texts are taken to mean the database has a device of its own.
        if (osd.block == deviceName && osd.engineType == kEngineBlueStore && osd.blockLink != osd.dbLink) {
            return &osd;
        }
    }
    return nullptr;
}

bool IsSwitchOffDone(WriteCacheMode kernelView) { return kernelView == WriteThrough; }

bool NeedsWriteCacheOff(const std::string& deviceName, WriteCacheMode kernelView,
                        const std::vector<OsdInfo>& osdList)
{
    return !IsSwitchOffDone(kernelView) && FindOsdWithSeparateDb(deviceName, osdList) != nullptr;
}

bool IsKeptOff(const std::string& deviceName, WriteCacheMode kernelView, const std::vector<OsdInfo>& osdList)
{
    return IsSwitchOffDone(kernelView) && FindOsdWithSeparateDb(deviceName, osdList) != nullptr;
}

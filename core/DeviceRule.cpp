#include "DeviceRule.h"

#include <dirent.h>

#include <cstring>

#include "OsdInfo.h"

bool IsBcacheEntry(const struct dirent* entry)
{
    // The entry type is taken as the file system reports it; DT_UNKNOWN is not looked up.
    return entry->d_type == DT_BLK && std::strncmp(entry->d_name, kBcachePrefix, std::strlen(kBcachePrefix)) == 0;
}

bool IsOsdDataOn(const OsdInfo& osd, const std::string& deviceName)
{
    return osd.block == deviceName || osd.blockStack.Reaches(deviceName);
}

bool IsDbElsewhere(const OsdInfo& osd, const std::string& deviceName)
{
    if (osd.blockLink == osd.dbLink || osd.dbStack.Reaches(deviceName)) {
        return false;
    }
    // Where the data's stack shows the device, the database's stack alone decides;
    // data over two devices with its database on one is elsewhere for the other.
    return osd.blockStack.Reaches(deviceName) || !IsDbOnSameBcache(osd.blockStack, osd.dbStack);
}

const OsdInfo* FindOsdWithSeparateDb(const std::string& deviceName, const std::vector<OsdInfo>& osdList)
{
    for (const OsdInfo& osd : osdList) {
        if (IsOsdDataOn(osd, deviceName) && osd.engineType == kEngineBlueStore && IsDbElsewhere(osd, deviceName)) {
            return &osd;
        }
    }
    return nullptr;
}

bool IsSwitchOffDone(WriteCacheMode kernelView) { return kernelView == WriteThrough; }

bool NeedsWriteCacheOff(const std::string& deviceName, WriteCacheMode kernelView, const std::vector<OsdInfo>& osdList)
{
    return !IsSwitchOffDone(kernelView) && FindOsdWithSeparateDb(deviceName, osdList) != nullptr;
}

bool IsKeptOff(const std::string& deviceName, WriteCacheMode kernelView, const std::vector<OsdInfo>& osdList)
{
    return IsSwitchOffDone(kernelView) && FindOsdWithSeparateDb(deviceName, osdList) != nullptr;
}

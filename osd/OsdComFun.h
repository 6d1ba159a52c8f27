// Probing operations shared by the OSD record and the OSD inventory.
#ifndef VASKOR_OSD_OSDCOMFUN_H
#define VASKOR_OSD_OSDCOMFUN_H

#include <cstddef>
#include <istream>
#include <string>

#include "OsdPaths.h"
#include "SystemApi.h"

constexpr size_t kOsdFsidLength = 36;       // a Ceph OSD fsid is a textual UUID
constexpr size_t kBcacheNamePrefixLen = 6;  // "bcache"
constexpr int kPvsLineSize = 256;           // one fgets of the pvs listing

class OsdComFun : public SystemApi {
public:
    ~OsdComFun() override = default;

    // 0 for a name longer than "bcache" that begins with it (bcache0, bcache0p1), -1 otherwise.
    virtual int CheckBcacheName(const std::string& name);
    // Reads the first line of <basePath><name>/fsid into fsid: 0 when it has 36 characters.
    virtual int GetOsdFsid(const std::string& basePath, const std::string& name, std::string& fsid);
    // True when the default "pvs" listing shows /dev/<name> as a physical volume.
    virtual bool IsLvmPv(const std::string& name);
    // 0 and vgName set when the physical volume /dev/<name> belongs to a volume group.
    virtual int GetVgName(const std::string& name, std::string& vgName);

protected:
    // Reads the first line of a text file, tested for existence first: 0, or -1 when
    // it is not there or could not be opened or read (the latter two logged and
    // counted by ReportProbeFailure).
    int ReadFirstLine(const std::string& path, std::string& line);
};

// True for the names that the probes refuse before touching the file system:
// empty ones and those that begin with '.' ("." and ".." among them).
bool IsUnreadableEntryName(const std::string& name);

// What a probe meets when an entry is simply not there: no such file (ENOENT), a
// path through something that is no directory (ENOTDIR), or readlink on a name that
// is no link (EINVAL). A collocated OSD or a directory still being filled gives
// these; they are the directory's state and reading it again changes nothing.
bool IsAbsentError(int err);

// Every other failure of a probe's call passes (EIO, EINTR, EMFILE, ENOMEM, a pvs
// that cannot be started...), and what the probe missed must be read again. Such
// failures are counted for the whole process: the records are read through objects
// of their own, and the inventory tells a complete rebuild from one that must be
// repeated by comparing the count before and after it.
void NoteProbeFailure();
unsigned long ProbeFailureCount();
// Logs "<call> <path> error:<err> <text>" at ERROR and counts the failure, unless
// err says the entry is absent.
void ReportProbeFailure(const char* call, const std::string& path, int err);

// An LVM command that had to be ended is stuck on a device that every later
// listing scans too: after one, the rest of a rebuild asks LVM nothing more and
// counts each probe it skips as failed, so a stuck device costs a rebuild one
// command's bound instead of one per bcache device. A rebuild begins with
// BeginLvmProbes.
void BeginLvmProbes();
bool LvmStoppedAnswering();

#endif

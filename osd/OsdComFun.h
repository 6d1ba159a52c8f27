// Probing operations shared by the OSD record and the OSD inventory.
#ifndef VASKOR_OSD_OSDCOMFUN_H
#define VASKOR_OSD_OSDCOMFUN_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "OsdPaths.h"
#include "PvListing.h"
#include "SystemApi.h"

constexpr size_t kOsdFsidLength = 36;       // a Ceph OSD fsid is a textual UUID
constexpr size_t kBcacheNamePrefixLen = 6;  // "bcache"
constexpr int kPvsLineSize = 256;           // one fgets of the pvs listing
// A longer line names no device path (a path has at most 4095 characters): it is
// read to its end and dropped.
constexpr size_t kPvsLineMax = 4096;
// "command not found": the shell found no LVM tool, so there is no physical volume.
constexpr int kCommandNotFound = 127;

class OsdComFun : public SystemApi {
public:
    ~OsdComFun() override = default;

    // The existence test of the OSD classes never follows the entry's own link: the
    // entries belong to the OSD's user, and so do the paths their links hold.
    int Access(const char* path, int mode) override;
    // Where the links of OSD directories must lead (FollowOsdLink): "/dev", but for
    // tests, which build their own.
    const std::string& OsdDevDir() const { return osdDevDir; }
    void SetOsdDevDir(const std::string& dir) { osdDevDir = dir; }

    // 0 for a name longer than "bcache" that begins with it (bcache0, bcache0p1), -1 otherwise.
    virtual int CheckBcacheName(const std::string& name);
    // Reads the first line of <basePath><name>/fsid into fsid: 0 when it has 36 characters.
    virtual int GetOsdFsid(const std::string& basePath, const std::string& name, std::string& fsid);
    // Runs the one LVM listing of the physical volumes and their groups into
    // listing: 0, or -1 when it could not be started, was cut off or failed (each
    // logged where it happens and counted as a passing failure); what was read
    // before a failure stays in listing.
    virtual int ListPhysicalVolumes(PvListing& listing);

protected:
    // Reads the first line of a text file, tested for existence first: 0, or -1 when
    // it is not there, was refused (ProbeOsdEntry) or could not be opened or read
    // (the latter two logged and counted by ReportProbeFailure).
    int ReadFirstLine(const std::string& path, std::string& line);

    std::string osdDevDir = kOsdDevDir;
};

// True for the names that the probes refuse before touching the file system:
// empty ones and those that begin with '.' ("." and ".." among them).
bool IsUnreadableEntryName(const std::string& name);

// What a probe meets when an entry is simply not there: no such file (ENOENT), a
// path through something that is no directory (ENOTDIR), or readlink on a name that
// is no link (EINVAL). A collocated OSD or a directory still being filled gives
// these; they are the directory's state and reading it again changes nothing.
bool IsAbsentError(int err);

// One rebuild of the OSD records, held by the rebuild for its whole length. Every
// other failure of a probe's call passes (EIO, EINTR, EMFILE, ENOMEM, a pvs that
// cannot be started...), and what the probe missed must be read again: the probes
// note such failures in the scope of the rebuild in progress, however many record
// objects they run on, and the rebuild is complete only when none was noted.
// Probes outside a rebuild count nothing.
class RebuildScope {
public:
    RebuildScope();
    ~RebuildScope();
    RebuildScope(const RebuildScope&) = delete;
    RebuildScope& operator=(const RebuildScope&) = delete;

    bool Complete() const { return failures_ == 0; }
    unsigned long Failures() const { return failures_; }
    // The entries of OSD directories refused in this rebuild (RefuseOsdEntry).
    const std::vector<std::string>& Refused() const { return refused_; }
    // The texts of the links of OSD directories that led to nothing in this rebuild.
    const std::vector<std::string>& Awaited() const { return awaited_; }

private:
    friend void NoteProbeFailure();
    friend void NoteRefusedEntry(const std::string& path);
    friend void NoteAwaitedLink(const std::string& text);
    RebuildScope* outer_;
    unsigned long failures_ = 0;
    std::vector<std::string> refused_;
    std::vector<std::string> awaited_;
};

void NoteProbeFailure();
void NoteRefusedEntry(const std::string& path);
// A link of an OSD directory whose target is not there (yet): at boot the volume
// group on a bcache device is activated only after the device is registered, and
// the links an OSD kept from the last boot lead nowhere until then. No failure:
// the rebuild is complete, and the inventory looks again where the link's text
// leads (OsdInfoMap): text is the link's text, a path inside /dev.
void NoteAwaitedLink(const std::string& text);

// What one attempt at an entry of an OSD directory met: the call that failed and
// its errno, or the file type of an entry that is no regular file (errno 0).
struct EntryFailure {
    const char* call = nullptr;
    int err = 0;
    mode_t refusedType = 0;
    // What makes the entry no entry to read at all ("a link out of /dev"): it is
    // refused for that, without any call failing.
    const char* refusedWhy = nullptr;
};

// Reads an entry of an OSD directory (type, fsid, block, block.db) with attempt.
// The OSD's user owns these entries; a link, a device node, a link loop or a denied
// access (ELOOP, EACCES) stays what it is however often it is read, so such a
// failure is tried once more at once: met again, it is the entry's answer, not a
// passing failure. The entry is refused, with one WARNING while it stays so, and
// noted in the rebuild's scope; it is not there for its OSD. 0 when attempt read
// the entry; -1 with failure.call null for a refused entry, or with failure set
// for every other failure, which the caller reports.
int ProbeOsdEntry(const std::string& path, const std::function<bool(EntryFailure&)>& attempt, EntryFailure& failure);
// One round of refusal reports, held by a refresh of the inventory (one pass) or a
// view for its whole length: in a round at most kRefusalsNamedPerRound entries
// newly refused are named, each in its own WARNING; the rest are counted in one
// line at the round's end. Outside a round every refusal is named. Rounds nest;
// the outermost one reports.
constexpr size_t kRefusalsNamedPerRound = 16;
class RefusalReportRound {
public:
    RefusalReportRound();
    ~RefusalReportRound();
    RefusalReportRound(const RefusalReportRound&) = delete;
    RefusalReportRound& operator=(const RefusalReportRound&) = delete;

private:
    RefusalReportRound* outer_;
};

// Refuses what lies at path for reason, as ProbeOsdEntry refuses an entry: one
// WARNING while it stays so, and noted in the rebuild's scope.
void RefuseOsdPath(const std::string& path, const char* reason);
// Logs "<call> <path> error:<err> <text>" at ERROR and notes the failure, unless
// err says the entry is absent.
void ReportProbeFailure(const char* call, const std::string& path, int err);

#endif

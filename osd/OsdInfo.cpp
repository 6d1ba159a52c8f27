/*
 * Turns an OSD directory's entries into the fields of its record. The caller sets engineType
 * first, for which EngineTypeOf maps a type line to a code; GetOsdDetail then reads the fsid and,
 * for BlueStore alone, goes on to the two links. Each link passes through ReadOsdLink, whose
 * attempt ProbeOsdEntry may run twice, and whose failures are sorted into refused, awaited, absent
 * and passing ones.
 */
#include "OsdInfo.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "LogWriter.h"
#include "OsdLink.h"
#include "Result.h"
#include "securec.h"

int32_t EngineTypeOf(const std::string& typeLine)
{
    struct Code {
        const char* text;
        int32_t engineType;
    };
    static const Code kCodes[] = {
        {"bluestore", kEngineBlueStore},
        {"filestore", kEngineFileStore},
        {"kvstore", kEngineKvStore},
        {"memstore", kEngineMemStore},
    };
    for (const Code& code : kCodes) {
        if (typeLine == code.text) {
            return code.engineType;
        }
    }
    return kEngineUnknown;
}

// Writes target only on success, so after a failure it keeps whatever text it held before.
int OsdInfo::ReadOsdLink(const std::string& path, std::string& target)
{
    char buffer[kPathBufSize];
    OsdLinkTarget link;
    const auto attempt = [this, &path, &buffer, &link](EntryFailure& failed) {
        // The entry itself, link or not: nothing it holds is looked up here.
        if (Access(path.c_str(), 0) != 0) {
            failed = EntryFailure{"access", errno, 0};
            return false;
        }
        (void)memset_s(buffer, sizeof(buffer), 0, sizeof(buffer));
        const ssize_t length = ReadLink(path.c_str(), buffer, kPathBufSize);
        if (length < 0) {
            // Saved before StatEntry, whose lstat may overwrite errno.
            const int err = errno;
            struct stat st {};
            // A device node in the link's place stands for its device, as a link would.
            if (err == EINVAL && StatEntry(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
                // st_rdev is the device the node stands for; st_dev would give the file system
                // that holds the node.
                link.text =
                    "block device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
                return true;
            }
            failed = EntryFailure{"readlink", err, 0};
            return false;
        }
        // Where the text leads is found beneath /dev, or not looked up at all.
        switch (FollowOsdLinkText(std::string(buffer, static_cast<size_t>(length)), link, OsdDevDir())) {
            case kOsdLinkDevice:
            case kOsdLinkNotDevice:
                return true;
            case kOsdLinkRefused:
                failed.refusedWhy = link.reason;
                return false;
            case kOsdLinkFailed:
                failed = EntryFailure{link.call, link.err, 0};
                return false;
            default:
                // A link into /dev that leads nowhere yet.
                failed = EntryFailure{"access", ENOENT, 0};
                return false;
        }
    };
    EntryFailure failure;
    if (ProbeOsdEntry(path, attempt, failure) == kResultOk) {
        target = link.text;
        return kResultOk;
    }
    // A refused entry is already reported and noted by ProbeOsdEntry; counting it here as well
    // would keep the rebuild from ever being complete.
    if (failure.call == nullptr) {
        return kResultFailed;
    }
    if (std::strcmp(failure.call, "access") == 0) {
        struct stat st {};
        // ENOENT comes both from a missing entry and from a link that leads nowhere; only the
        // second still has a symbolic link at path, and only that one is awaited.
        if (failure.err == ENOENT && StatEntry(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            NoteAwaitedLink(link.text);
        }
        ReportProbeFailure("access", path, failure.err);
        return kResultFailed;
    }
    WriteLog(kLogError, "%s %s error:%d %s\n", failure.call, path.c_str(), failure.err, std::strerror(failure.err));
    // A plain file in the link's place (EINVAL) is the directory's state.
    if (!IsAbsentError(failure.err)) {
        NoteProbeFailure();
    }
    return kResultFailed;
}

int OsdInfo::StatEntry(const char* path, struct stat* st) { return ::lstat(path, st); }

// The block link is read first, and a missing block.db still gives -1: a collocated OSD ends with
// blockLink filled, dbLink untouched and a failed result.
int OsdInfo::GetOsdLinks(const std::string& basePath, const std::string& name)
{
    if (IsUnreadableEntryName(name) || basePath.empty()) {
        return kResultFailed;
    }
    if (ReadOsdLink(basePath + name + kOsdBlockSuffix, blockLink) != kResultOk) {
        return kResultFailed;
    }
    return ReadOsdLink(basePath + name + kOsdBlockDbSuffix, dbLink);
}

int OsdInfo::GetOsdDetail(const std::string& basePath, const std::string& name)
{
    if (GetOsdFsid(basePath, name, fsid) != kResultOk) {
        return kResultFailed;
    }
    // With engineType still at its default, kEngineUnknown, the links are skipped and the fsid
    // alone gives 0.
    if (engineType == kEngineBlueStore) {
        return GetOsdLinks(basePath, name);
    }
    return kResultOk;
}

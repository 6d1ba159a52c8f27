// A disk that answers the ioctl requests of a disk node as real ones do: SG_IO
// with MODE SENSE/SELECT (6) and (10), SYNCHRONIZE CACHE (10)/(16) and ATA
// PASS-THROUGH (12)/(16), and HDIO_SET_WCACHE. It decodes every sg_io_hdr and CDB,
// keeps a current and a saved write-cache state, records every command it got,
// and can be told to misbehave in the ways disks and their drivers do.
//
// Two kinds, shaped after what Linux 6.1 reports for QEMU disks:
// - Scsi: a SCSI disk (virtio-scsi scsi-hd): caching page 08h served with an
//   8-byte block descriptor; HDIO_SET_WCACHE fails with EINVAL; refusals with
//   fixed-format sense (70h, 18 bytes).
// - Sata: an ATA disk behind libata's SAT layer: the caching page is a translation
//   of the drive's state, MODE SELECT becomes SET FEATURES; HDIO_SET_WCACHE fails
//   with ENOTTY; ATA PASS-THROUGH with CK_COND completes with CHECK CONDITION and
//   descriptor sense carrying the ATA Status Return descriptor (status at byte 21).
//
// No test framework inside: the platform stand-in of the system tests answers
// ioctl() for fabricated disk nodes with it too.
#ifndef VASKOR_TESTS_FAKES_DISKMODEL_H
#define VASKOR_TESTS_FAKES_DISKMODEL_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class DiskKind { Scsi, Sata };
enum class SenseFormat { Fixed, Descriptor };

// One request as the disk received it.
struct RecordedCommand {
    int fd = -1;
    unsigned long request = 0;     // SG_IO, HDIO_SET_WCACHE or whatever else was tried
    long value = 0;                // the value argument of a value request
    std::vector<uint8_t> cdb;      // cmd_len bytes
    int direction = 0;             // dxfer_direction
    uint32_t dataLength = 0;       // dxfer_len
    std::vector<uint8_t> dataOut;  // the bytes sent with SG_DXFER_TO_DEV
    unsigned int timeout = 0;
    unsigned int senseCapacity = 0;  // mx_sb_len
    int interfaceId = 0;

    uint8_t Opcode() const { return cdb.empty() ? 0 : cdb[0]; }
    // "MODE SENSE(10)", "ATA PASS-THROUGH(16)", "HDIO_SET_WCACHE", ...
    std::string Name() const;
};

// A fabricated answer given instead of the model's own (for fuzzing and for
// outcomes no disk rule produces).
struct ScriptedAnswer {
    int ioctlErrno = 0;  // not 0: the request fails with -1 and this errno
    uint8_t status = 0;  // SAM status: 0 GOOD, 2 CHECK CONDITION
    uint16_t hostStatus = 0;
    int driverStatus = -1;       // -1: DRIVER_SENSE when sense is given, else 0
    std::vector<uint8_t> data;   // data-in, cut to the allocation length and dxfer_len
    std::vector<uint8_t> sense;  // cut to mx_sb_len
};

class DiskModel {
public:
    static constexpr size_t kPageSize = 20;
    using CachingPage = std::array<uint8_t, kPageSize>;

    explicit DiskModel(DiskKind kind = DiskKind::Scsi);

    // The QEMU disks measured: a virtio-scsi disk (which also refuses ATA
    // PASS-THROUGH and SYNCHRONIZE CACHE(16)) and an AHCI SATA disk.
    static DiskModel QemuScsiDisk();
    static DiskModel QemuSataDisk();
    // A SAS disk: caching page with PS=1 and vendor bits set, DPOFUA=1 in the
    // header, saved pages supported, reserved fields of MODE SELECT checked.
    static DiskModel SasDisk();

    // What the disk's driver answers a request it does not know (errno): sd hands it
    // to a SCSI host without requests of its own (virtio-scsi) and answers EINVAL,
    // libata answers ENOTTY. The bcache driver hands requests it does not know to
    // its backing disk, so its device node answers the same.
    int UnknownRequestErrno() const;

    // ioctl(fd, request, arg): the result ioctl returns, errno set on -1.
    int HandleIoctl(unsigned long request, void* arg, int fd = -1);
    int HandleIoctlValue(unsigned long request, long value, int fd = -1);

    // Write-cache state: current (what the disk does now, and what the kernel reports
    // as "write back"/"write through" after a rescan) and saved (what it powers up with).
    DiskKind Kind() const { return kind_; }
    bool WriteCacheEnabled() const { return wce_; }
    void SetWriteCacheEnabled(bool on) { wce_ = on; }
    bool SavedWriteCacheEnabled() const { return savedWce_; }
    void SetSavedWriteCacheEnabled(bool on) { savedWce_ = on; }
    const char* QueueWriteCacheText() const { return wce_ ? "write back" : "write through"; }
    void PowerCycle() { wce_ = savedWce_; }
    int SyncCount() const { return syncCount_; }

    // Misbehaviour switches.
    // The command is refused: CHECK CONDITION, ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE.
    void Refuse(uint8_t opcode, SenseFormat format = SenseFormat::Fixed);
    // The drive aborts the ATA command sent through this pass-through form: CHECK
    // CONDITION, ABORTED COMMAND, ATA status 51h (ERR) error 04h (ABRT), in descriptor
    // sense (status at byte 21) or in libata's fixed form (status at byte 4).
    void AbortAta(uint8_t passThroughOpcode, SenseFormat format = SenseFormat::Descriptor);
    // The SG_IO request itself fails with -1 and err for this opcode.
    void FailIoctl(uint8_t opcode, int err);
    // The command ends with this host status (e.g. 0x01 DID_NO_CONNECT) and no sense.
    void FailHost(uint8_t opcode, uint16_t hostStatus);
    void Heal(uint8_t opcode) { faults_.erase(opcode); }
    // HDIO_SET_WCACHE: accepted (switching the cache), or failing with err.
    void AcceptHdioSetWcache(bool accept) { acceptHdio_ = accept; }
    void SetHdioErrno(int err) { hdioErrno_ = err; }
    // Format of the model's own ILLEGAL REQUEST answers.
    void UseSenseFormat(SenseFormat format) { senseFormat_ = format; }
    // MODE SENSE headers report this MODE DATA LENGTH / BLOCK DESCRIPTOR LENGTH in the
    // given form (0 six-byte, 1 ten-byte) whatever is actually sent.
    void ReportModeDataLength(int longForm, uint32_t value) { mdlOverride_[longForm != 0] = value; }
    void ReportBlockDescriptorLength(int longForm, uint32_t value) { bdlOverride_[longForm != 0] = value; }
    // A block descriptor in MODE SENSE answers when DBD is clear (on by default).
    void SendBlockDescriptors(bool on) { blockDescriptors_ = on; }
    // Caching page byte 0 with PS set and the header's device-specific byte with DPOFUA.
    void ReportPsAndDpofua(bool on) { reportPsDpofua_ = on; }
    // MODE SELECT with a reserved field set (MODE DATA LENGTH, medium type, device-
    // specific byte, PS) is refused: ILLEGAL REQUEST, INVALID FIELD IN PARAMETER LIST.
    void RejectReservedBits(bool on) { rejectReserved_ = on; }
    // Saved values: PC=3 served and SP=1 honoured; without, both are refused
    // (SAVING PARAMETERS NOT SUPPORTED, INVALID FIELD IN CDB) as QEMU and libata do.
    void SupportSavedPages(bool on) { savedPages_ = on; }
    // Page bytes other than WCE (and PS); bytes 0-1 are always 08h and the PAGE LENGTH.
    void SetCachingPageTemplate(const CachingPage& page) { template_ = page; }
    // The caching page's PAGE LENGTH (12h by default): SCSI-2 drives and some bridges
    // serve 0Ah (a 12-byte page) or 10h, and take only a page of that length back.
    void SetCachingPageLength(uint8_t pageLength) { pageLength_ = pageLength; }
    // Bytes after the caching page in MODE SENSE answers, counted in MODE DATA LENGTH
    // (as a bridge that pads its answers sends them); in MODE SELECT they are read as
    // a further page.
    void PadModeData(std::vector<uint8_t> bytes) { padding_ = std::move(bytes); }
    const CachingPage& CachingPageTemplate() const { return template_; }
    // Answers for the next commands with this opcode, in order; with cycle, the list
    // starts again when used up, else the model answers again.
    void Script(uint8_t opcode, std::vector<ScriptedAnswer> answers, bool cycle = false);
    // HDIO_SET_WCACHE with value request: the answer of the ioctl (0, or -1 with err).
    void ScriptHdio(int result, int err)
    {
        hdioScripted_ = true;
        hdioResult_ = result;
        hdioScriptErrno_ = err;
    }

    // What the disk received.
    const std::vector<RecordedCommand>& Commands() const { return commands_; }
    std::vector<std::string> CommandNames() const;
    void ClearCommands() { commands_.clear(); }
    // SG_IO requests whose header or CDB no caller should send (bad interface id,
    // missing buffers, CDB length or direction not matching the opcode).
    int MalformedCount() const { return malformed_; }

private:
    struct Reply {
        uint8_t status = 0;
        uint16_t hostStatus = 0;
        int driverStatus = -1;  // -1: DRIVER_SENSE with sense, else 0
        std::vector<uint8_t> data;
        std::vector<uint8_t> sense;
        uint32_t allocation = UINT32_MAX;  // the CDB's limit on data-in
    };
    enum class FaultKind { IllegalRequest, AtaAbort, IoctlError, HostError };
    struct Fault {
        FaultKind kind;
        SenseFormat format;
        int err;
        uint16_t hostStatus;
    };
    struct AnswerScript {
        std::vector<ScriptedAnswer> answers;
        size_t next = 0;
        bool cycle = false;
    };

    int HandleSgIo(void* arg, int fd);
    // The next answer scripted for the opcode, if one is left.
    std::optional<ScriptedAnswer> NextScriptedAnswer(uint8_t opcode);
    Reply Execute(const std::vector<uint8_t>& cdb, int direction, const std::vector<uint8_t>& dataOut);
    Reply ModeSense(const std::vector<uint8_t>& cdb);
    Reply ModeSelect(const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& dataOut);
    Reply AtaPassThrough(const std::vector<uint8_t>& cdb);
    static Reply IllegalRequest(SenseFormat format, uint8_t asc, uint8_t ascq);
    static Reply AtaReturn(bool failed, SenseFormat format, uint8_t error, uint8_t status, uint8_t device);
    CachingPage PageFor(int pageControl) const;
    uint32_t PageSize() const { return 2u + pageLength_; }
    bool CachingPageAcceptable(const uint8_t* page) const;
    bool ReservedHeaderFieldSet(const uint8_t* p, bool ten) const;
    // MODE SELECT's parameter list: the additional sense code it is refused with, 0 when taken.
    uint8_t ModePagesError(const uint8_t* page, uint32_t remaining, std::optional<bool>* newWce) const;
    uint8_t ParameterListError(const uint8_t* p, uint32_t listLength, bool ten, std::optional<bool>* newWce) const;

    DiskKind kind_;
    bool wce_ = true;
    bool savedWce_ = true;
    int syncCount_ = 0;
    CachingPage template_{};
    uint8_t pageLength_ = 0x12;
    std::vector<uint8_t> padding_;
    std::array<uint8_t, 8> blockDescriptor_{};

    std::map<uint8_t, Fault> faults_;
    std::map<uint8_t, AnswerScript> scripts_;
    bool acceptHdio_ = false;
    int hdioErrno_ = 0;
    bool hdioScripted_ = false;
    int hdioResult_ = 0;
    int hdioScriptErrno_ = 0;
    SenseFormat senseFormat_ = SenseFormat::Fixed;
    long mdlOverride_[2] = {-1, -1};
    long bdlOverride_[2] = {-1, -1};
    bool blockDescriptors_ = true;
    bool reportPsDpofua_ = false;
    bool rejectReserved_ = false;
    bool savedPages_ = false;

    std::vector<RecordedCommand> commands_;
    int malformed_ = 0;
};

#endif

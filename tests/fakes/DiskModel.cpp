// Request decoding, answers, faults and the ATA side of the disk model; the mode
// pages are in DiskModePages.cpp.
#include "DiskModel.h"

#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DiskSense.h"
#include "ScsiDefs.h"

namespace {

// The CDB length that the operation code's group fixes (SPC), 0 when it does not.
size_t GroupCdbLength(uint8_t opcode)
{
    // The group is the top three bits: 0x35 >> 5 is 1, so 10 bytes; 0x85 >> 5 is 4, so 16 bytes;
    // 0xA1 >> 5 is 5, so 12 bytes.
    switch (opcode >> 5) {
        case 0:
            return 6;
        case 1:
        case 2:
            return 10;
        case 4:
            return 16;
        case 5:
            return 12;
        default:
            return 0;
    }
}

// The checks of the kernel's sg_io() before anything reaches the disk: the errno
// it fails the request with, 0 when the request goes on.
int SgIoRefusal(const sg_io_hdr_t& header)
{
    if (header.interface_id != kSgInterfaceId) {
        return EINVAL;
    }
    if (header.cmdp == nullptr) {
        return EFAULT;
    }
    // The lower bound is also what lets HandleSgIo read cdb[0] without a test of its own.
    if (header.cmd_len < kCdb6Length || header.cmd_len > kCdb16Length) {
        return EMSGSIZE;
    }
    // A null buffer is fine as long as its length is 0.
    if ((header.dxfer_len > 0 && header.dxferp == nullptr) || (header.mx_sb_len > 0 && header.sbp == nullptr)) {
        return EFAULT;
    }
    if (header.dxfer_direction != kDxferNone && header.dxfer_direction != kDxferToDev &&
        header.dxfer_direction != kDxferFromDev) {
        return EINVAL;
    }
    return 0;
}

// The transfer direction a command has to declare; Execute counts a mismatch as malformed. The
// default covers SYNCHRONIZE CACHE and the pass-through commands, which are modelled without data.
int ExpectedDirection(uint8_t opcode)
{
    switch (opcode) {
        case kModeSense6:
        case kModeSense10:
            return kDxferFromDev;
        case kModeSelect6:
        case kModeSelect10:
            return kDxferToDev;
        default:
            return kDxferNone;
    }
}

// The limit on the data of a scripted answer, read from the command as ModeSense does for its own
// replies. UINT32_MAX leaves the length of the caller's buffer as the only limit.
uint32_t AllocationLength(const std::vector<uint8_t>& cdb)
{
    if (cdb.empty()) {
        return 0;
    }
    if (cdb[0] == kModeSense6 && cdb.size() > kCdb6LengthByte) {
        return cdb[kCdb6LengthByte];
    }
    // The field is two bytes wide, hence the + 1.
    if (cdb[0] == kModeSense10 && cdb.size() > kCdb10LengthBytes + 1) {
        return GetBigEndian16(&cdb[kCdb10LengthBytes]);
    }
    return UINT32_MAX;
}

// The DEVICE register an ATA PASS-THROUGH command sets (0 for other commands).
uint8_t AtaDevice(const std::vector<uint8_t>& cdb)
{
    if (!cdb.empty() && cdb[0] == kAtaPassThrough16 && cdb.size() > kAta16DeviceByte) {
        return cdb[kAta16DeviceByte];
    }
    if (!cdb.empty() && cdb[0] == kAtaPassThrough12 && cdb.size() > kAta12DeviceByte) {
        return cdb[kAta12DeviceByte];
    }
    return 0;
}

}  // namespace

// The request is looked at before the opcode, because only an SG_IO record carries a CDB. An
// opcode without a name is shown in decimal: 0x12 gives "opcode 18".
std::string RecordedCommand::Name() const
{
    if (request == kHdioSetWcache) {
        return "HDIO_SET_WCACHE";
    }
    if (request != kSgIo) {
        return "ioctl " + std::to_string(request);
    }
    switch (Opcode()) {
        case kModeSense6:
            return "MODE SENSE(6)";
        case kModeSense10:
            return "MODE SENSE(10)";
        case kModeSelect6:
            return "MODE SELECT(6)";
        case kModeSelect10:
            return "MODE SELECT(10)";
        case kSynchronizeCache10:
            return "SYNCHRONIZE CACHE(10)";
        case kSynchronizeCache16:
            return "SYNCHRONIZE CACHE(16)";
        case kAtaPassThrough12:
            return "ATA PASS-THROUGH(12)";
        case kAtaPassThrough16:
            return "ATA PASS-THROUGH(16)";
        default:
            return "opcode " + std::to_string(Opcode());
    }
}

// Sets the defaults in which the two kinds differ. The template does not decide the WCE bit:
// PageFor clears it and fills it in from wce_ or savedWce_.
DiskModel::DiskModel(DiskKind kind) : kind_(kind)
{
    template_[kPageCodeByte] = kCachingPage;
    template_[kPageLengthByte] = kCachingPageLength;
    // 8-byte short block descriptor: density 0, number of blocks, reserved, block length 512.
    // libata leaves the number of blocks 0 (unspecified).
    blockDescriptor_ = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
    if (kind == DiskKind::Scsi) {
        blockDescriptor_[1] = 0x04;  // 040000h blocks: a 128 MiB disk
        hdioErrno_ = EINVAL;         // sd passes the request to a host without an ioctl
    } else {
        // libata reports read look-ahead off as DRA; QEMU's ATA disk has it off.
        template_[kCachingDraByte] = kDraBit;
        hdioErrno_ = ENOTTY;  // libata's ioctl knows no HDIO_SET_WCACHE
    }
}

DiskModel DiskModel::QemuScsiDisk()
{
    DiskModel disk(DiskKind::Scsi);
    disk.Refuse(kAtaPassThrough16);
    disk.Refuse(kAtaPassThrough12);
    // SYNCHRONIZE CACHE(10) stays available, so a caller can still flush this disk with the
    // shorter command.
    disk.Refuse(kSynchronizeCache16);
    return disk;
}

DiskModel DiskModel::QemuSataDisk() { return DiskModel(DiskKind::Sata); }

// Stricter than QemuScsiDisk: it reports PS and DPOFUA in MODE SENSE but refuses them in MODE
// SELECT, so a caller must clear them before it sends the page back. It also has saved values,
// which makes the SP bit acceptable.
DiskModel DiskModel::SasDisk()
{
    DiskModel disk(DiskKind::Scsi);
    disk.Refuse(kAtaPassThrough16);
    disk.Refuse(kAtaPassThrough12);
    // A Seagate-like caching page: DISC, prefetch limits, FSW, 20 cache segments.
    disk.SetCachingPageTemplate(
        {0x08, 0x12, 0x10, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x14, 0, 0, 0, 0, 0, 0});
    disk.ReportPsAndDpofua(true);
    disk.RejectReservedBits(true);
    disk.SupportSavedPages(true);
    return disk;
}

// An opcode holds one fault at a time: a later call of this method, AbortAta, FailIoctl or
// FailHost for the same opcode replaces it. Commands do not use the fault up, and a scripted
// answer goes ahead of it.
void DiskModel::Refuse(uint8_t opcode, SenseFormat format)
{
    faults_[opcode] = Fault{FaultKind::IllegalRequest, format, 0, 0};
}

// Takes the opcode of the pass-through command, not the ATA command inside it. Execute answers
// with the fault before it looks at the disk kind.
void DiskModel::AbortAta(uint8_t passThroughOpcode, SenseFormat format)
{
    faults_[passThroughOpcode] = Fault{FaultKind::AtaAbort, format, 0, 0};
}

// Makes the ioctl itself fail with err: HandleSgIo returns -1 before it fills in the header.
void DiskModel::FailIoctl(uint8_t opcode, int err) { faults_[opcode] = Fault{FaultKind::IoctlError, {}, err, 0}; }

// Here the ioctl returns 0, and the failure shows only in the header's host_status, with no sense
// data beside it.
void DiskModel::FailHost(uint8_t opcode, uint16_t hostStatus)
{
    faults_[opcode] = Fault{FaultKind::HostError, {}, 0, hostStatus};
}

// Replaces an earlier script of the opcode and starts at its first answer. With answers A and B,
// cycle gives A, B, A, B; without it the third command falls through to the fault or the model.
void DiskModel::Script(uint8_t opcode, std::vector<ScriptedAnswer> answers, bool cycle)
{
    scripts_[opcode] = AnswerScript{std::move(answers), 0, cycle};
}

std::vector<std::string> DiskModel::CommandNames() const
{
    std::vector<std::string> names;
    for (const RecordedCommand& command : commands_) {
        names.push_back(command.Name());
    }
    return names;
}

int DiskModel::UnknownRequestErrno() const { return kind_ == DiskKind::Sata ? ENOTTY : EINVAL; }

int DiskModel::HandleIoctlValue(unsigned long request, long value, int fd)
{
    RecordedCommand record;
    record.fd = fd;
    record.request = request;
    record.value = value;
    // Recorded before any check, so refused requests are listed as well.
    commands_.push_back(record);
    if (request != kHdioSetWcache) {
        // SG_IO with a plain integer would have the kernel take that integer for the address of a
        // record, hence EFAULT.
        errno = request == kSgIo ? EFAULT : UnknownRequestErrno();
        return -1;
    }
    // A scripted result goes ahead of the checks below and leaves wce_ as it was, even when it
    // reports success.
    if (hdioScripted_) {
        errno = hdioScriptErrno_;
        return hdioResult_;
    }
    if (!acceptHdio_) {
        errno = hdioErrno_;
        return -1;
    }
    if (value < 0 || value > 1) {
        errno = EINVAL;
        return -1;
    }
    wce_ = value != 0;
    return 0;
}

int DiskModel::HandleIoctl(unsigned long request, void* arg, int fd)
{
    if (request == kSgIo) {
        return HandleSgIo(arg, fd);
    }
    // Value requests such as HDIO_SET_WCACHE carry the value in the argument itself.
    return HandleIoctlValue(request, static_cast<long>(reinterpret_cast<intptr_t>(arg)), fd);
}

// Plays one SG_IO request: record it, make the kernel's checks, take the scripted answer or else
// the fault or the model, then fill in the header. It returns -1 with errno only where the ioctl
// itself fails; a SCSI error returns 0 and has to be read from the status fields.
int DiskModel::HandleSgIo(void* arg, int fd)
{
    RecordedCommand record;
    record.fd = fd;
    record.request = kSgIo;
    if (arg == nullptr) {
        commands_.push_back(record);
        ++malformed_;
        errno = EFAULT;
        return -1;
    }
    auto* header = static_cast<sg_io_hdr_t*>(arg);
    record.interfaceId = header->interface_id;
    record.direction = header->dxfer_direction;
    record.dataLength = header->dxfer_len;
    record.timeout = header->timeout;
    record.senseCapacity = header->mx_sb_len;
    const int refusal = SgIoRefusal(*header);
    // The command and its data are copied only once the checks have passed the pointers and the
    // command length. A refused request is therefore recorded with an empty CDB.
    if (refusal == 0) {
        record.cdb.assign(header->cmdp, header->cmdp + header->cmd_len);
        if (header->dxfer_direction == kDxferToDev) {
            const auto* out = static_cast<const uint8_t*>(header->dxferp);
            record.dataOut.assign(out, out + header->dxfer_len);
        }
    }
    commands_.push_back(record);
    if (refusal != 0) {
        ++malformed_;
        errno = refusal;
        return -1;
    }

    const uint8_t opcode = record.cdb[0];
    Reply reply;
    // A scripted answer bypasses Execute, so the CDB is not checked, malformed_ does not grow and
    // the modelled cache setting does not change.
    const std::optional<ScriptedAnswer> answer = NextScriptedAnswer(opcode);
    if (answer) {
        if (answer->ioctlErrno != 0) {
            errno = answer->ioctlErrno;
            return -1;
        }
        reply.status = answer->status;
        reply.hostStatus = answer->hostStatus;
        reply.driverStatus = answer->driverStatus;
        reply.data = answer->data;
        reply.sense = answer->sense;
        reply.allocation = AllocationLength(record.cdb);
    } else {
        // This kind of fault must end the call here, before the header is touched; the other kinds
        // are turned into replies by Execute.
        auto fault = faults_.find(opcode);
        if (fault != faults_.end() && fault->second.kind == FaultKind::IoctlError) {
            errno = fault->second.err;
            return -1;
        }
        reply = Execute(record.cdb, header->dxfer_direction, record.dataOut);
    }

    header->status = reply.status;
    // The status shifted down by one bit: CHECK CONDITION, 0x02, gives 1.
    header->masked_status = static_cast<unsigned char>((reply.status >> 1) & 0x7F);
    header->host_status = reply.hostStatus;
    const bool withSense = !reply.sense.empty() && reply.status == 0x02;
    // A driver status of 0 or more is used as it stands. A negative one means it is derived:
    // kDriverSense when a CHECK CONDITION comes with sense data, otherwise 0.
    header->driver_status = static_cast<unsigned short>(
        reply.driverStatus >= 0 ? reply.driverStatus : (withSense ? static_cast<int>(kDriverSense) : 0));
    header->resid = 0;
    if (header->dxfer_direction == kDxferFromDev) {
        // The shortest of the reply, the allocation length and the caller's buffer wins. With 24
        // bytes of data, an allocation length of 20 and a buffer of 64, 20 bytes are copied and
        // resid is 44.
        const size_t n = std::min<size_t>({reply.data.size(), reply.allocation, header->dxfer_len});
        if (n > 0) {
            std::memcpy(header->dxferp, reply.data.data(), n);
        }
        header->resid = static_cast<int>(header->dxfer_len - n);
    }
    // Sense data longer than the caller's buffer is cut, and sb_len_wr tells how much arrived: 18
    // bytes into a buffer of 8 give 8.
    const size_t senseLength = std::min<size_t>(reply.sense.size(), header->mx_sb_len);
    if (senseLength > 0) {
        std::memcpy(header->sbp, reply.sense.data(), senseLength);
    }
    header->sb_len_wr = static_cast<unsigned char>(senseLength);
    header->duration = 1;
    // A short transfer alone does not raise the check flag; resid has to be looked at separately.
    header->info = (header->masked_status != 0 || header->host_status != 0 || header->driver_status != 0)
                       ? SG_INFO_CHECK
                       : SG_INFO_OK;
    return 0;
}

// Hands out the answers of an opcode in order, and nothing once there is no script or it is used
// up; HandleSgIo then goes on to faults and the model.
std::optional<ScriptedAnswer> DiskModel::NextScriptedAnswer(uint8_t opcode)
{
    auto script = scripts_.find(opcode);
    if (script == scripts_.end() || script->second.next >= script->second.answers.size()) {
        return std::nullopt;
    }
    AnswerScript& s = script->second;
    ScriptedAnswer answer = s.answers[s.next++];
    // Wraps right after the last answer is taken, since the test above would treat a position at
    // the end as a finished script.
    if (s.cycle && s.next == s.answers.size()) {
        s.next = 0;
    }
    return answer;
}

// Looks at faults first, then at unknown opcodes, then at the form of the CDB, and only then runs
// the command. A fault therefore hides a badly formed command, which is not counted in malformed_
// either.
DiskModel::Reply DiskModel::Execute(const std::vector<uint8_t>& cdb, int direction, const std::vector<uint8_t>& dataOut)
{
    const uint8_t opcode = cdb[0];
    auto fault = faults_.find(opcode);
    if (fault != faults_.end()) {
        const Fault& f = fault->second;
        switch (f.kind) {
            case FaultKind::IllegalRequest:
                return IllegalRequest(f.format, kAscInvalidOpcode, 0);
            case FaultKind::AtaAbort:
                return AtaReturn(true, f.format, kAtaErrorAbrt, kAtaStatusDrdy | kAtaStatusDsc | kAtaStatusErr,
                                 AtaDevice(cdb));
            case FaultKind::HostError: {
                Reply reply;
                reply.hostStatus = f.hostStatus;
                return reply;
            }
            // HandleSgIo returns for this kind before it calls Execute.
            case FaultKind::IoctlError:
                break;
        }
    }
    const size_t groupLength = GroupCdbLength(opcode);
    const bool known = opcode == kModeSense6 || opcode == kModeSense10 || opcode == kModeSelect6 ||
                       opcode == kModeSelect10 || opcode == kSynchronizeCache10 || opcode == kSynchronizeCache16 ||
                       opcode == kAtaPassThrough12 || opcode == kAtaPassThrough16;
    if (!known) {
        return IllegalRequest(senseFormat_, kAscInvalidOpcode, 0);
    }
    // A known command with the wrong length or direction counts as malformed, for example MODE
    // SENSE(10) sent in 6 bytes; an unknown opcode is refused above without being counted.
    if (cdb.size() != groupLength || direction != ExpectedDirection(opcode)) {
        ++malformed_;
        return IllegalRequest(senseFormat_, kAscInvalidFieldInCdb, 0);
    }
    switch (opcode) {
        case kModeSense6:
        case kModeSense10:
            return ModeSense(cdb);
        case kModeSelect6:
        case kModeSelect10:
            return ModeSelect(cdb, dataOut);
        case kSynchronizeCache10:
        case kSynchronizeCache16:
            // The flush has no other effect on the model than this count.
            ++syncCount_;
            return Reply{};
        default:
            return AtaPassThrough(cdb);
    }
}

DiskModel::Reply DiskModel::IllegalRequest(SenseFormat format, uint8_t asc, uint8_t ascq)
{
    Reply reply;
    reply.status = kStatusCheckCondition;
    reply.sense = BuildSense(format, kSenseKeyIllegalRequest, asc, ascq);
    return reply;
}

// The status is CHECK CONDITION even when failed is false, because the ATA registers travel in the
// sense data. A caller has to read the sense data to tell success from failure.
DiskModel::Reply DiskModel::AtaReturn(bool failed, SenseFormat format, uint8_t error, uint8_t status, uint8_t device)
{
    Reply reply;
    reply.status = kStatusCheckCondition;
    reply.sense = BuildAtaSense(format, failed, error, status, device);
    return reply;
}

// Models one ATA command, SET FEATURES with the two subcommands that switch the write cache.
// Another command or subcommand is aborted by the drive, while a data protocol or transfer length
// is refused before the drive sees it.
DiskModel::Reply DiskModel::AtaPassThrough(const std::vector<uint8_t>& cdb)
{
    // A SCSI disk refuses the opcode even when no fault has been set for it.
    if (kind_ != DiskKind::Sata) {
        return IllegalRequest(senseFormat_, kAscInvalidOpcode, 0);
    }
    const bool sixteen = cdb[0] == kAtaPassThrough16;
    const uint8_t protocol = (cdb[kAtaProtocolByte] >> kAtaProtocolShift) & 0x0F;
    const bool ckCond = (cdb[kAtaFlagsByte] & kAtaCkCond) != 0;
    if (protocol != kAtaProtocolNonData || (cdb[kAtaFlagsByte] & kAtaTLengthMask) != 0) {
        // Only non-data commands are modelled; nothing here sends data to the drive.
        ++malformed_;
        return IllegalRequest(senseFormat_, kAscInvalidFieldInCdb, 0);
    }
    const uint8_t features = sixteen ? cdb[kAta16FeaturesByte] : cdb[kAta12FeaturesByte];
    const uint8_t command = sixteen ? cdb[kAta16CommandByte] : cdb[kAta12CommandByte];
    const uint8_t device = AtaDevice(cdb);
    if (command != kAtaSetFeatures ||
        (features != kSetFeaturesEnableWriteCache && features != kSetFeaturesDisableWriteCache)) {
        // The abort is reported with sense data whether or not CK_COND was set; that bit matters
        // only for a command that succeeds.
        return AtaReturn(true, SenseFormat::Descriptor, kAtaErrorAbrt, kAtaStatusDrdy | kAtaStatusDsc | kAtaStatusErr,
                         device);
    }
    // The drive's setting is volatile: it powers up with its own default again.
    wce_ = features == kSetFeaturesEnableWriteCache;
    // Without CK_COND a success carries no registers, just an empty reply.
    if (!ckCond) {
        return Reply{};
    }
    return AtaReturn(false, SenseFormat::Descriptor, 0, kAtaStatusDrdy | kAtaStatusDsc, device);
}

// Reading the sense data that a SAT layer returns for ATA PASS-THROUGH with
// CK_COND set: the ATA registers come back as sense data in either format.
#ifndef VASKOR_SCSI_SENSEDATA_H
#define VASKOR_SCSI_SENSEDATA_H

#include <cstdint>
#include <optional>

// The ATA STATUS register carried by `length` bytes of sense data that say ATA
// PASS-THROUGH INFORMATION AVAILABLE (RECOVERED ERROR, ASC/ASCQ 00h/1Dh): from the
// ATA Status Return descriptor (09h) in descriptor format (72h, 73h), or from the
// INFORMATION field in fixed format (70h, 71h). nullopt for any other sense data.
std::optional<uint8_t> AtaReturnStatus(const uint8_t* sense, uint32_t length);

#endif

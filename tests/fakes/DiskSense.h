// Sense data as disks and libata's SAT layer build it (SPC fixed and descriptor
// formats, the SAT ATA Status Return descriptor).
#ifndef VASKOR_TESTS_FAKES_DISKSENSE_H
#define VASKOR_TESTS_FAKES_DISKSENSE_H

#include <cstdint>
#include <vector>

#include "DiskModel.h"
#include "ScsiDefs.h"

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;

constexpr uint8_t kSenseKeyIllegalRequest = 0x05;
constexpr uint8_t kSenseKeyAbortedCommand = 0x0B;

constexpr uint8_t kAscParameterListLengthError = 0x1A;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscInvalidFieldInParameterList = 0x26;
constexpr uint8_t kAscSavingParametersNotSupported = 0x39;

// 18 bytes (70h) or 8 bytes (72h, no descriptor).
std::vector<uint8_t> BuildSense(SenseFormat format, uint8_t key, uint8_t asc, uint8_t ascq);

// What libata returns for an ATA PASS-THROUGH with CK_COND or a failed ATA command:
// descriptor format, 22 bytes, RECOVERED ERROR / ATA PASS-THROUGH INFORMATION
// AVAILABLE (or ABORTED COMMAND when failed) and an ATA Status Return descriptor
// whose STATUS lands at byte 21; or the fixed format (F0h) with ERROR and STATUS
// in the INFORMATION field (bytes 3 and 4). The descriptor's DEVICE field (byte 20)
// holds the DEVICE register as the command left it: libata echoes what was sent.
std::vector<uint8_t> BuildAtaSense(SenseFormat format, bool failed, uint8_t error, uint8_t status, uint8_t device = 0);

// Sense key, ASC and ASCQ of either format (0 when too short).
uint8_t SenseKeyOf(const std::vector<uint8_t>& sense);
uint8_t AscOf(const std::vector<uint8_t>& sense);

#endif

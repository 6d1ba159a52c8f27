// Small helpers of the SCSI unit tests: byte strings written as in a trace
// ("85 06 20 00"), the route commands a disk received, and a capture of the log.
#ifndef VASKOR_TESTS_UNIT_SCSI_SCSITESTSUPPORT_H
#define VASKOR_TESTS_UNIT_SCSI_SCSITESTSUPPORT_H

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "DiskModel.h"

inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        bytes.push_back(static_cast<uint8_t>(std::strtoul(token.c_str(), nullptr, 16)));
    }
    return bytes;
}

inline std::string HexOf(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// The commands that change the write cache, in the order the disk got them.
inline std::vector<std::string> Routes(const DiskModel& disk)
{
    std::vector<std::string> routes;
    for (const std::string& name : disk.CommandNames()) {
        if (name == "HDIO_SET_WCACHE" || name.rfind("ATA PASS-THROUGH", 0) == 0 || name.rfind("MODE SELECT", 0) == 0) {
            routes.push_back(name);
        }
    }
    return routes;
}

// The last recorded command with this name.
inline const RecordedCommand* Last(const DiskModel& disk, const std::string& name)
{
    const auto& commands = disk.Commands();
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
        if (it->Name() == name) {
            return &*it;
        }
    }
    return nullptr;
}

#endif

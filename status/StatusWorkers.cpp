/*
 * Packs probe results into one byte string, unpacks them, and moves such strings through a
 * descriptor. Records follow each other without a separator, so only the length in a header leads
 * to the next one. Parsing therefore runs front to back and stops at the first incomplete record.
 */
#include "StatusWorkers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Index, result and name length, in the host's byte order: both ends are this program.
struct RecordHeader {
    uint32_t index;
    int32_t result;
    uint32_t length;
};

}  // namespace

void AppendLvmRecord(std::string& records, size_t index, int result, const std::string& vgName)
{
    const RecordHeader header{static_cast<uint32_t>(index), static_cast<int32_t>(result),
                              static_cast<uint32_t>(vgName.size())};
    records.append(reinterpret_cast<const char*>(&header), sizeof(header));
    records += vgName;
}

std::vector<LvmRecord> ParseLvmRecords(const std::string& records, size_t count)
{
    std::vector<LvmRecord> parsed;
    size_t pos = 0;
    // pos never passes the end, because the length is checked before it is added; the unsigned
    // subtraction cannot wrap.
    while (records.size() - pos >= sizeof(RecordHeader)) {
        RecordHeader header;
        std::memcpy(&header, records.data() + pos, sizeof(header));
        pos += sizeof(header);
        if (records.size() - pos < header.length) {
            break;
        }
        if (header.index < count) {
            parsed.push_back(LvmRecord{header.index, header.result, records.substr(pos, header.length)});
        }
        // Also done for a record dropped for its index, so the next header is still found.
        pos += header.length;
    }
    return parsed;
}

bool WriteWhole(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadWhole(int fd)
{
    std::string data;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error ends the loop as end of file does, and the bytes read so far are returned.
        if (n <= 0) {
            return data;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
}

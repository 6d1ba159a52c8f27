// What a worker process of the operator view sends back to its parent: one record
// per answered volume-group probe, over a pipe, and the whole-buffer I/O for it.
#ifndef VASKOR_STATUS_STATUSWORKERS_H
#define VASKOR_STATUS_STATUSWORKERS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct LvmWorker {
    pid_t pid;
    int fd;  // read end of the worker's pipe
};

struct LvmRecord {
    size_t index;  // into the names the workers were given
    int result;
    std::string vgName;
};

void AppendLvmRecord(std::string& records, size_t index, int result, const std::string& vgName);
// The records in order; a truncated tail and indexes outside [0, count) are dropped.
std::vector<LvmRecord> ParseLvmRecords(const std::string& records, size_t count);

// Writes or reads a descriptor to the end, retrying short transfers and EINTR.
bool WriteWhole(int fd, const std::string& data);
std::string ReadWhole(int fd);

#endif

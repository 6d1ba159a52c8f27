// The records a worker process of the operator view sends back, and the pipe I/O.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StatusWorkers.h"

namespace {

TEST(LvmRecords, RoundTripAndDamagedInput)
{
    std::string records;
    AppendLvmRecord(records, 0, 0, "ceph-vg0");
    AppendLvmRecord(records, 2, -1, "");
    // The length is given because a plain literal would end at the NUL. With a NUL and a newline
    // inside the name, neither can serve as the end of a record.
    AppendLvmRecord(records, 1, 0, std::string("odd\0name\n", 9));
    // Index 9 is out of range for the three names passed to the parser, so this record is dropped:
    // four appended, three parsed, in the order they were appended.
    AppendLvmRecord(records, 9, 0, "beyond the names");
    const std::vector<LvmRecord> parsed = ParseLvmRecords(records, 3);
    ASSERT_EQ(parsed.size(), 3U);
    EXPECT_EQ(parsed[0].index, 0U);
    EXPECT_EQ(parsed[0].vgName, "ceph-vg0");
    EXPECT_EQ(parsed[1].index, 2U);
    EXPECT_EQ(parsed[1].result, -1);
    EXPECT_EQ(parsed[1].vgName, "");
    EXPECT_EQ(parsed[2].vgName, std::string("odd\0name\n", 9));

    // A worker that died in the middle of a record: the whole records before it count.
    for (size_t cut = 0; cut < records.size(); ++cut) {
        // Cuts at every byte, inside a header as well as inside a name; no cut may yield an index
        // out of range or an extra record.
        const std::vector<LvmRecord> partial = ParseLvmRecords(records.substr(0, cut), 3);
        for (const LvmRecord& record : partial) {
            EXPECT_LT(record.index, 3U);
        }
        EXPECT_LE(partial.size(), parsed.size());
    }
    EXPECT_TRUE(ParseLvmRecords("", 3).empty());
}

TEST(WholeIo, MoreThanOnePipeBufferGoesThrough)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // More than the 65536 bytes a Linux pipe holds by default, so the writer has to block and go
    // on while the other process reads. One process doing both would hang.
    const std::string data(300000, 'x');
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::_exit(WriteWhole(fds[1], data) ? 0 : 1);
    }
    ::close(fds[1]);
    // The read ends only when no write end is open any more, which is why the parent closed its
    // own first.
    EXPECT_EQ(ReadWhole(fds[0]), data);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

}  // namespace

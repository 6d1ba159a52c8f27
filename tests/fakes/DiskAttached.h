// A class of the tree (ScsiCmd, BcacheDev, ...) whose device-control calls reach a
// DiskModel instead of the kernel: the test double overrides Ioctl and IoctlPtr
// only, so every route of the class under test is the real one.
#ifndef VASKOR_TESTS_FAKES_DISKATTACHED_H
#define VASKOR_TESTS_FAKES_DISKATTACHED_H

#include <utility>

#include "DiskModel.h"
#include "ScsiCmd.h"

template <class Base>
class DiskAttached : public Base {
public:
    template <class... Args>
    explicit DiskAttached(DiskModel& disk, Args&&... args) : Base(std::forward<Args>(args)...), disk_(disk)
    {
    }

    int Ioctl(int fd, unsigned long request, int value) override { return disk_.HandleIoctlValue(request, value, fd); }
    int IoctlPtr(int fd, unsigned long request, void* record) override
    {
        return disk_.HandleIoctl(request, record, fd);
    }

    DiskModel& Disk() { return disk_; }

private:
    DiskModel& disk_;
};

using DiskScsiCmd = DiskAttached<ScsiCmd>;

#endif

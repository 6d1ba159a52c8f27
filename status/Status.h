// The operator view: once, for every bcache device in /dev, its backing disk, the
// kernel's and the disk's own write-cache state, the OSD that uses it and the
// verdict the daemon's next pass reaches. It reads through the daemon's own
// inventory, matching and backing-disk operations, so the two cannot disagree, and
// it sends nothing that changes a disk, a bcache device or the daemon's log.
#ifndef VASKOR_STATUS_STATUS_H
#define VASKOR_STATUS_STATUS_H

#include <string>

#include "StatusFormat.h"
#include "StatusInventory.h"
#include "StatusVerdict.h"

class BcacheDev;

constexpr int kStatusCannotView = 2;  // exit status: not root, /dev unreadable, output not written
constexpr int kStatusLeftToDo = 1;    // exit status: a disk left to switch off, or not known to be off

// What the view knows about one device, read through the device's own operations:
// one read of queue/write_cache and one read of the disk's caching page.
DeviceFacts GatherDeviceFacts(BcacheDev& device, const StatusInventory& inventory);

// Device names in the order a person looks for them: bcache2 before bcache10.
bool NaturalLess(const std::string& a, const std::string& b);

// The whole view on the fixed paths, printed on standard output; the result is the
// exit status (0, 1, or kStatusCannotView).
int StatusMain(StatusForm form, const std::string& version);

// The whole view as metrics, on standard output or, with an output path, written
// into that file in a directory only root may write (RootDirFile.h). When the view
// cannot be made, the metrics still say so (the success line at 0). The result is
// the view's exit status.
int StatusMetricsMain(const std::string& version, const std::string& output);

// Only the metrics of a view that could not be made, written as StatusMetricsMain
// writes them, for when the view itself crashed, was killed or ran out of time.
int StatusMetricsFailedMain(const std::string& output);

#endif

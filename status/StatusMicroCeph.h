// The start of MicroCeph's one OSD unit, which starts every OSD of the host that
// has a "ready" file: the wait of each OSD's start, for every OSD under MicroCeph's
// root in turn, under one deadline.
#ifndef VASKOR_STATUS_STATUSMICROCEPH_H
#define VASKOR_STATUS_STATUSMICROCEPH_H

#include <string>

constexpr const char* kMicroCephOsdUnit = "snap.microceph.osd.service";

bool IsMicroCephOsdUnit(const std::string& unit);

// 0 at once when the daemon is neither running nor on its way and when no OSD
// directory under the root has a block entry; otherwise each such OSD's view with
// the wait (StatusOsdMain), all of them within waitSeconds (to the nearest second;
// an OSD met once the time is up is not viewed). The result is the worst of the
// views' exit statuses.
int MicroCephUnitStartMain(const std::string& version, unsigned int waitSeconds);

#endif

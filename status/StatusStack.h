// How the operator view names the devices between a bcache device and the block
// link of the OSD whose data it carries.
#ifndef VASKOR_STATUS_STATUSSTACK_H
#define VASKOR_STATUS_STATUSSTACK_H

#include <string>
#include <vector>

#include "BlockStack.h"
#include "StatusVerdict.h"

// The steps of one reach, upwards from the bcache device to the link's own device.
std::vector<StackStep> StackStepsOf(const BcacheReach& reach);

// "ceph--a-osd--block--1" -> "ceph-a/osd-block-1": LVM names a logical volume's
// mapping "<vg>-<lv>", each '-' inside either name doubled. Empty when the name is
// not of that form.
std::string LvmVolumeName(const std::string& dmName);

#endif

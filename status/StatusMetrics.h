// The operator view in the text format of the Prometheus node exporter's textfile
// collector, for a timer to write into the collector's directory: per bcache
// device whether its disk is protected (with the verdict as a label), the kernel's
// and the disk's write-cache state, and a line saying whether the view was made.
#ifndef VASKOR_STATUS_STATUSMETRICS_H
#define VASKOR_STATUS_STATUSMETRICS_H

#include <string>
#include <vector>

#include "StatusVerdict.h"

// A label value: printable ASCII as it is, "\xHH" for any other byte, with
// backslash and quote escaped as the format wants, so any name gives valid UTF-8,
// stays on its line and cannot end the label early.
std::string MetricLabelValue(const std::string& name);

std::string FormatStatusMetrics(const std::vector<DeviceStatus>& devices, const std::string& version);
// What is written when the view cannot be made: only its success line, at 0.
std::string FormatStatusMetricsFailed();

#endif

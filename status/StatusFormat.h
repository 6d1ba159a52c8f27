// The operator view as text for a person (one table, one summary line), as one
// JSON document for tooling, and the choice among these and the metrics. Names come from /dev, sysfs and the OSD base
// path and may hold any byte but '/' and NUL; neither form lets such a name break its layout.
#ifndef VASKOR_STATUS_STATUSFORMAT_H
#define VASKOR_STATUS_STATUSFORMAT_H

#include <string>
#include <vector>

#include "StatusVerdict.h"

enum class StatusForm {
    Table,
    Json,
    Metrics,  // node exporter's text format (StatusMetrics.h)
};

// A name as one table cell: printable ASCII other than the backslash stays as it is,
// a backslash becomes "\\" and every other byte (space and control characters
// included) "\xHH", so a cell never holds white space or a terminal control.
std::string PrintableName(const std::string& name);

// A JSON string literal with its quotes. Quotes, backslashes and control characters
// are escaped; valid UTF-8 is kept; a byte that is not part of a valid UTF-8
// sequence becomes U+FFFD, so the document is always valid UTF-8.
std::string JsonString(const std::string& text);

// "bluestore", "filestore", "kvstore", "memstore" or "unknown".
const char* EngineTypeName(int32_t engineType);

std::string FormatStatusTable(const std::vector<DeviceStatus>& devices);
std::string FormatStatusJson(const std::vector<DeviceStatus>& devices, const std::string& version);
// The view's text in the given form.
std::string FormatStatusAs(StatusForm form, const std::vector<DeviceStatus>& devices, const std::string& version);

#endif

/*
 * Turns the facts and verdicts of the devices into the text of the status view. FormatStatusAs
 * picks the form: a table for people, a JSON document, or metrics, which it hands on to
 * FormatStatusMetrics. Table and JSON take their words for cache states, engine type and DB place
 * from the same functions and their totals from CountVerdicts, so they agree. They differ in how
 * they show a missing value ("-" or null) and in how they escape names (PrintableName or
 * JsonString). Devices appear in the order given, so the caller sorts them first.
 */
#include "StatusFormat.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "OsdInfo.h"
#include "StatusMetrics.h"

namespace {

constexpr const char* kNone = "-";
// Between the devices of a stack, from the bcache device upwards.
constexpr const char* kStackArrow = " \u2190 ";
// The cluster of a containerised OSD is shown by the first characters of its fsid.
constexpr size_t kClusterShown = 8;

std::string Hex(unsigned char byte, const char* pattern)
{
    char buf[8];
    (void)std::snprintf(buf, sizeof(buf), pattern, static_cast<unsigned int>(byte));
    return buf;
}

// nullptr stands for a state with no word of its own. Callers must pass the result through OrNone
// or JsonOrNull, never straight into a string.
const char* KernelText(KernelCache kernel)
{
    switch (kernel) {
        case KernelCache::WriteBack:
            return "write back";
        case KernelCache::WriteThrough:
            return "write through";
        case KernelCache::Unreadable:
            return "unreadable";
        default:
            return nullptr;
    }
}

const char* DiskCacheText(DiskCache wce)
{
    switch (wce) {
        case DiskCache::On:
            return "on";
        case DiskCache::Off:
            return "off";
        case DiskCache::NoAnswer:
            return "no answer";
        default:
            return nullptr;
    }
}

// OsdUse::None has no text here, so a device without an OSD shows "-" in the DB column.
const char* DbText(OsdUse use)
{
    switch (use) {
        case OsdUse::SeparateDb:
            return "elsewhere";
        case OsdUse::SameDevice:
            return "same device";
        default:
            return nullptr;
    }
}

// These names are values in the JSON output that programs may compare, so changing one breaks its
// readers. The default matches the one in CountVerdicts: a kind named "unknown" is also counted as
// unknown.
const char* VerdictKindName(VerdictKind kind)
{
    switch (kind) {
        case VerdictKind::Protected:
            return "protected";
        case VerdictKind::WillSwitchOff:
            return "will_switch_off";
        case VerdictKind::LeftOn:
            return "left_on";
        default:
            return "unknown";
    }
}

std::string OrNone(const char* text) { return text != nullptr ? text : kNone; }
std::string JsonOrNull(const char* text) { return text != nullptr ? JsonString(text) : "null"; }

struct Counts {
    size_t protectedCount = 0;
    size_t willSwitchOff = 0;
    size_t leftOn = 0;
    size_t unknown = 0;
};

// A verdict falls into exactly one of the four counts, because default takes whatever the other
// cases do not. The counts therefore add up to devices.size().
Counts CountVerdicts(const std::vector<DeviceStatus>& devices)
{
    Counts counts;
    for (const DeviceStatus& device : devices) {
        switch (device.verdict.kind) {
            case VerdictKind::Protected:
                ++counts.protectedCount;
                break;
            case VerdictKind::WillSwitchOff:
                ++counts.willSwitchOff;
                break;
            case VerdictKind::LeftOn:
                ++counts.leftOn;
                break;
            default:
                ++counts.unknown;
                break;
        }
    }
    return counts;
}

// Length of the valid UTF-8 sequence at text[pos], or 0 when none starts there
// (overlong forms, surrogates and values past U+10FFFF are not valid).
size_t Utf8SequenceLength(const std::string& text, size_t pos)
{
    // The cast matters where char is signed: a byte such as E2h would otherwise be negative and
    // fail the range tests below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0h and C1h are left out because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte has limits that depend on the lead. After E0h it must be at least
        // A0h, or the value would fit in two bytes; after EDh it may be at most 9Fh, since ED A0
        // 80 would be the surrogate U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // In the same way F0h needs 90h or more to reach U+10000, and F4h allows 8Fh at most to
        // stay within U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, and this test keeps the loop
    // below from reading past the end.
    if (pos + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            return 0;
        }
    }
    return length;
}

// "bcache0 <- dm-crypt <- LV ceph-a/osd-block-1", each name as nameOf gives it.
std::string StackText(const DeviceFacts& f, std::string (*nameOf)(const std::string&))
{
    std::string text = nameOf(f.device);
    for (const StackStep& step : f.osd.stack) {
        text += kStackArrow;
        text += step.kind;
        // The space only separates a kind from a name, so a step that lacks either one leaves no
        // stray blank.
        if (!step.kind.empty() && !step.name.empty()) {
            text += " ";
        }
        text += nameOf(step.name);
    }
    return text;
}

std::string AsIs(const std::string& name) { return name; }

// The heading row in FormatStatusTable and the cells in RowOf must both follow this number and the
// same order. A Row given too few cells still compiles and leaves the last ones empty.
constexpr size_t kColumns = 9;
using Row = std::array<std::string, kColumns>;

// An OSD without a directory gets "-" here although its type and DB cells are still filled,
// because RowOf tests only the use. With directory "ceph-3" and cluster "0123456789ab" the cell
// reads "ceph-3@01234567".
std::string OsdCell(const OsdView& osd)
{
    if (osd.use == OsdUse::None || osd.directory.empty()) {
        return kNone;
    }
    std::string cell = PrintableName(osd.directory);
    // The view says where it found an OSD that has no directory to look into.
    if (osd.fromTags) {
        cell += " (lvm tags)";
    }
    if (!osd.cluster.empty()) {
        // The cluster is cut before it is escaped, so the cut cannot split an escape sequence.
        cell += "@" + PrintableName(osd.cluster.substr(0, kClusterShown));
    }
    return cell;
}

Row RowOf(const DeviceStatus& status)
{
    const DeviceFacts& f = status.facts;
    const bool hasOsd = f.osd.use != OsdUse::None;
    return Row{PrintableName(f.device),
               f.disk.empty() ? kNone : PrintableName(f.disk),
               OrNone(KernelText(f.kernel)),
               OrNone(DiskCacheText(f.wce)),
               OsdCell(f.osd),
               hasOsd ? EngineTypeName(f.osd.engineType) : kNone,
               OrNone(DbText(f.osd.use)),
               VerdictText(status.verdict),
               hasOsd && f.osd.stackKnown ? StackText(f, PrintableName) : kNone};
}

// Columns on a terminal: every cell is ASCII but for the arrows, and a UTF-8
// sequence takes one column, so its continuation bytes take none.
size_t DisplayWidth(const std::string& cell)
{
    return static_cast<size_t>(
        std::count_if(cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// widths must be at least as large as the cells of this row, or the unsigned subtraction wraps
// round to a huge count. A cell of 3 columns in a column of 7 gets 7 - 3 + 2 = 6 blanks; the last
// cell gets none, so lines do not end in blanks.
std::string JoinRow(const Row& row, const std::array<size_t, kColumns>& widths)
{
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        if (i + 1 < row.size()) {
            line.append(widths[i] - DisplayWidth(row[i]) + 2, ' ');
        }
    }
    return line + "\n";
}

}  // namespace

// A blank is escaped too, as \x20, so a name cannot look like two cells or break the line.
// Doubling the backslash keeps a real one apart from an escape: a newline gives \x0a, while a
// backslash followed by x0a gives \\x0a.
std::string PrintableName(const std::string& name)
{
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte > 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += Hex(byte, "\\x%02x");
        }
    }
    return out;
}

// The result includes its quotes and is valid JSON whatever bytes text holds. Valid UTF-8 is
// copied unchanged, so the stack arrows stay readable.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (byte == '"') {
                out += "\\\"";
            } else if (byte == '\\') {
                out += "\\\\";
            } else if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\t') {
                out += "\\t";
            } else if (byte < 0x20 || byte == 0x7F) {
                out += Hex(byte, "\\u%04x");
            } else {
                out += static_cast<char>(byte);
            }
            ++pos;
            continue;
        }
        const size_t length = Utf8SequenceLength(text, pos);
        if (length == 0) {
            // Only one byte is skipped, so that reading picks up again at the next valid
            // character. A text ending in E2 86, an arrow without its last byte, gives two
            // replacement characters.
            out += "\\ufffd";
            ++pos;
        } else {
            out.append(text, pos, length);
            pos += length;
        }
    }
    return out + "\"";
}

const char* EngineTypeName(int32_t engineType)
{
    switch (engineType) {
        case kEngineBlueStore:
            return "bluestore";
        case kEngineFileStore:
            return "filestore";
        case kEngineKvStore:
            return "kvstore";
        case kEngineMemStore:
            return "memstore";
        default:
            return "unknown";
    }
}

// Rows are all built before any is joined, because a column is as wide as its widest cell, the
// heading included.
std::string FormatStatusTable(const std::vector<DeviceStatus>& devices)
{
    std::vector<Row> rows;
    rows.push_back(Row{"DEVICE", "DISK", "KERNEL", "WCE", "OSD", "TYPE", "DB", "VERDICT", "STACK"});
    for (const DeviceStatus& device : devices) {
        rows.push_back(RowOf(device));
    }
    std::array<size_t, kColumns> widths{};
    for (const Row& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
        }
    }
    std::string text;
    for (const Row& row : rows) {
        text += JoinRow(row, widths);
    }
    const Counts counts = CountVerdicts(devices);
    // Five counts of up to 20 digits each and the fixed words fit in this buffer.
    char summary[256];
    (void)std::snprintf(summary, sizeof(summary),
                        "%zu bcache device%s: %zu protected, %zu will switch off, %zu left on, %zu unknown\n",
                        devices.size(), devices.size() == 1 ? "" : "s", counts.protectedCount, counts.willSwitchOff,
                        counts.leftOn, counts.unknown);
    return text + summary;
}

std::string FormatStatusJson(const std::vector<DeviceStatus>& devices, const std::string& version)
{
    std::string out = "{\n  \"version\": " + JsonString(version) + ",\n  \"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceFacts& f = devices[i].facts;
        const Verdict& v = devices[i].verdict;
        // The separator goes before an entry, so no comma follows the last one. Without devices
        // the array closes on the same line, as [].
        out += i == 0 ? "\n" : ",\n";
        out += "    {\n";
        out += "      \"device\": " + JsonString(f.device) + ",\n";
        out += "      \"backing_disk\": " + (f.disk.empty() ? std::string("null") : JsonString(f.disk)) + ",\n";
        out += "      \"kernel_write_cache\": " + JsonOrNull(KernelText(f.kernel)) + ",\n";
        out += "      \"disk_write_cache\": " + JsonOrNull(DiskCacheText(f.wce)) + ",\n";
        if (f.osd.use == OsdUse::None) {
            out += "      \"osd\": null,\n";
        } else {
            // Directory and cluster become null when empty, while fsid is always a string, even an
            // empty one. The stack is built from raw names and escaped once as a whole; with
            // PrintableName its backslashes would be escaped twice.
            out += "      \"osd\": {\"directory\": " +
                   (f.osd.directory.empty() ? std::string("null") : JsonString(f.osd.directory)) +
                   ", \"cluster\": " + (f.osd.cluster.empty() ? std::string("null") : JsonString(f.osd.cluster)) +
                   ", \"fsid\": " + JsonString(f.osd.fsid) +
                   ", \"type\": " + JsonString(EngineTypeName(f.osd.engineType)) +
                   ", \"db\": " + JsonOrNull(DbText(f.osd.use)) +
                   ", \"source\": " + JsonString(f.osd.fromTags ? "lvm tags" : "directory") +
                   ", \"stack\": " + (f.osd.stackKnown ? JsonString(StackText(f, AsIs)) : std::string("null")) + "},\n";
        }
        out += "      \"verdict\": " + JsonString(VerdictText(v)) + ",\n";
        out += "      \"verdict_kind\": " + JsonString(VerdictKindName(v.kind)) + ",\n";
        out += "      \"reason\": " + (v.reason.empty() ? std::string("null") : JsonString(v.reason)) + "\n";
        out += "    }";
    }
    out += devices.empty() ? "],\n" : "\n  ],\n";
    const Counts counts = CountVerdicts(devices);
    out += "  \"summary\": {\"devices\": " + std::to_string(devices.size()) +
           ", \"protected\": " + std::to_string(counts.protectedCount) +
           ", \"will_switch_off\": " + std::to_string(counts.willSwitchOff) +
           ", \"left_on\": " + std::to_string(counts.leftOn) + ", \"unknown\": " + std::to_string(counts.unknown) +
           "},\n";
    // StatusMain returns this same StatusExitCode once the text is printed, so a saved document
    // carries the result of its run.
    out += "  \"exit_status\": " + std::to_string(StatusExitCode(devices)) + "\n}\n";
    return out;
}

std::string FormatStatusAs(StatusForm form, const std::vector<DeviceStatus>& devices, const std::string& version)
{
    switch (form) {
        case StatusForm::Json:
            return FormatStatusJson(devices, version);
        case StatusForm::Metrics:
            return FormatStatusMetrics(devices, version);
        // Any other form falls back to the table, the one form that does not show the version.
        default:
            return FormatStatusTable(devices);
    }
}

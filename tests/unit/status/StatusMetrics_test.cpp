// The operator view in node exporter's text format: one line per device and fact,
// labels that no name can break, and the view's own success line.
#include <gtest/gtest.h>

#include <algorithm>

#include "OsdInfo.h"
#include "StatusMetrics.h"

namespace {

// Fills in the facts the metrics use and derives the verdict from them, so the verdict label in
// the expected text is the one DecideVerdict really gives. The fsid is not set, since no metric
// carries it.
DeviceStatus Row(const std::string& device, const std::string& disk, KernelCache kernel, DiskCache wce, OsdUse use,
                 const std::string& directory)
{
    DeviceStatus status;
    status.facts.device = device;
    status.facts.disk = disk;
    status.facts.kernel = kernel;
    status.facts.wce = wce;
    status.facts.osd.use = use;
    status.facts.osd.directory = directory;
    status.facts.osd.engineType = kEngineBlueStore;
    status.verdict = DecideVerdict(status.facts);
    return status;
}

TEST(FormatStatusMetrics, OneLinePerDeviceAndFact)
{
    // The five rows cover a protected device, one left on, one still to be switched off, one
    // without a disk and one whose readings both failed. The last two decide which samples must be
    // absent.
    const std::vector<DeviceStatus> devices = {
        Row("bcache0", "sdb", KernelCache::WriteThrough, DiskCache::Off, OsdUse::SeparateDb, "ceph-0"),
        Row("bcache1", "sdc", KernelCache::WriteBack, DiskCache::On, OsdUse::SameDevice, "ceph-1"),
        Row("bcache2", "sdd", KernelCache::WriteBack, DiskCache::On, OsdUse::SeparateDb, "ceph-2"),
        Row("bcache3", "", KernelCache::NoDisk, DiskCache::NoDisk, OsdUse::None, ""),
        Row("bcache4", "sdf", KernelCache::Unreadable, DiskCache::NoAnswer, OsdUse::SeparateDb, "ceph-4"),
    };
    // The text format wants all samples of a metric together under its HELP and TYPE lines, so the
    // output goes metric by metric and not device by device. Every device has a "protected"
    // sample, but bcache3 and bcache4 are missing from both write cache metrics: a 0 there would
    // claim a cache that is off, when nothing is known.
    EXPECT_EQ(
        FormatStatusMetrics(devices, "0.1"),
        "# HELP vaskor_cache_device_protected Whether the backing disk of the bcache device has its volatile "
        "write cache off where it must (1) or not (0); the label verdict says why.\n"
        "# TYPE vaskor_cache_device_protected gauge\n"
        "vaskor_cache_device_protected{device=\"bcache0\",disk=\"sdb\",osd=\"ceph-0\",verdict=\"protected\"} 1\n"
        "vaskor_cache_device_protected{device=\"bcache1\",disk=\"sdc\",osd=\"ceph-1\","
        "verdict=\"left on: DB on the same device\"} 0\n"
        "vaskor_cache_device_protected{device=\"bcache2\",disk=\"sdd\",osd=\"ceph-2\",verdict=\"will switch off\"} 0\n"
        "vaskor_cache_device_protected{device=\"bcache3\",disk=\"\",osd=\"\",verdict=\"left on: no OSD\"} 0\n"
        "vaskor_cache_device_protected{device=\"bcache4\",disk=\"sdf\",osd=\"ceph-4\","
        "verdict=\"unknown: disk does not report its write cache\"} 0\n"
        "# HELP vaskor_cache_kernel_write_cache The kernel's view of the backing disk's write cache: 1 write "
        "back, 0 write through; absent when unknown.\n"
        "# TYPE vaskor_cache_kernel_write_cache gauge\n"
        "vaskor_cache_kernel_write_cache{device=\"bcache0\",disk=\"sdb\"} 0\n"
        "vaskor_cache_kernel_write_cache{device=\"bcache1\",disk=\"sdc\"} 1\n"
        "vaskor_cache_kernel_write_cache{device=\"bcache2\",disk=\"sdd\"} 1\n"
        "# HELP vaskor_cache_disk_write_cache The write-cache-enable bit the backing disk reports: 1 on, 0 "
        "off; absent when the disk did not answer.\n"
        "# TYPE vaskor_cache_disk_write_cache gauge\n"
        "vaskor_cache_disk_write_cache{device=\"bcache0\",disk=\"sdb\"} 0\n"
        "vaskor_cache_disk_write_cache{device=\"bcache1\",disk=\"sdc\"} 1\n"
        "vaskor_cache_disk_write_cache{device=\"bcache2\",disk=\"sdd\"} 1\n"
        "# HELP vaskor_cache_status_exit_status The exit status of vaskor_cache --status for this view (0, 1 "
        "or 2).\n"
        "# TYPE vaskor_cache_status_exit_status gauge\n"
        "vaskor_cache_status_exit_status 1\n"
        "# HELP vaskor_cache_version_info The version of the program that made the view.\n"
        "# TYPE vaskor_cache_version_info gauge\n"
        "vaskor_cache_version_info{version=\"0.1\"} 1\n"
        "# HELP vaskor_cache_status_success Whether the view of the bcache devices could be made (1) or not "
        "(0).\n"
        "# TYPE vaskor_cache_status_success gauge\n"
        "vaskor_cache_status_success 1\n");
}

TEST(FormatStatusMetrics, AHostWithoutDevicesStillSaysTheViewWasMade)
{
    // No devices is a valid result: success is 1 and the exit status 0, which an alert can tell
    // apart from a view that failed.
    const std::string text = FormatStatusMetrics({}, "0.1");
    // The leading line feed ties the match to the start of a line, so the HELP and TYPE lines,
    // which contain the same name, cannot satisfy it.
    EXPECT_NE(text.find("\nvaskor_cache_status_exit_status 0\n"), std::string::npos);
    EXPECT_NE(text.find("\nvaskor_cache_status_success 1\n"), std::string::npos);
    // The brace restricts the search to samples; the name alone could also occur in a comment
    // line.
    EXPECT_EQ(text.find("vaskor_cache_device_protected{"), std::string::npos);
}

TEST(FormatStatusMetrics, AFailedViewIsOnlyItsSuccessLineAtZero)
{
    // No other metric may appear, not even the exit status, because any value would be read as a
    // statement about devices that could not be looked at.
    EXPECT_EQ(FormatStatusMetricsFailed(),
              "# HELP vaskor_cache_status_success Whether the view of the bcache devices could be made (1) or not "
              "(0).\n"
              "# TYPE vaskor_cache_status_success gauge\n"
              "vaskor_cache_status_success 0\n");
}

// Two escapes work together: bytes outside printable ASCII become \x and two digits, and the
// backslash of that is then doubled, as the label syntax requires.
TEST(MetricLabelValue, NoNameEndsALabelOrLeavesAscii)
{
    struct Case {
        std::string name;
        std::string label;
    };
    // A line feed therefore comes out as two backslashes and "x0a", which a reader of the format
    // sees as the text \x0a. A quote or backslash in the name itself gets just one extra
    // backslash. Unlike in the table, spaces stay as they are, because the quotes already hold the
    // value together.
    const Case kCases[] = {
        {"bcache0", "bcache0"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"x\ny", "x\\\\x0ay"},
        {"a\x7f", "a\\\\x7f"},  // DEL is no printable character
        {"with space", "with space"},
        {"\xc3\xa9", "\\\\xc3\\\\xa9"},
        {"", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string label = MetricLabelValue(c.name);
        EXPECT_EQ(label, c.label);
        // Every quote is escaped and no byte is outside printable ASCII.
        for (size_t i = 0; i < label.size(); ++i) {
            // The conversion makes the range check independent of whether plain char is signed on
            // the platform.
            const auto byte = static_cast<unsigned char>(label[i]);
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7F);
            if (label[i] == '"') {
                EXPECT_EQ(label[i - 1], '\\');
            }
        }
    }
}

TEST(FormatStatusMetrics, NoDeviceNameBreaksALineOrLeavesPrintableAscii)
{
    // Brings together DEL, a quote, a line feed, an escape byte, a byte above ASCII and a final
    // backslash. Left single, that last one would escape the closing quote of the label and let
    // the value run on into the next.
    const std::string hostile = "bcache0\x7f\"\n\x1b\xff\\";
    const std::vector<DeviceStatus> devices = {
        Row(hostile, "sd\x7f", KernelCache::WriteBack, DiskCache::On, OsdUse::SeparateDb, "ceph-\x7f"),
    };
    // The version gets a DEL too, since it is also written as a label value and must go through
    // the same escaping.
    const std::string text = FormatStatusMetrics(devices, "0.1\x7f");
    // Line ends only where a sample or comment ends; every other byte printable ASCII.
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](char c) {
                                const auto byte = static_cast<unsigned char>(c);
                                return c != '\n' && (byte < 0x20 || byte >= 0x7F);
                            }),
              0);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);  // six families of three lines
    // The part that three metrics have in common. It has no closing brace, because the "protected"
    // metric goes on with the osd and verdict labels, while the other two end here.
    const std::string labels = "{device=\"bcache0\\\\x7f\\\"\\\\x0a\\\\x1b\\\\xff\\\\\",disk=\"sd\\\\x7f\"";
    EXPECT_NE(text.find("\nvaskor_cache_device_protected" + labels +
                        ",osd=\"ceph-\\\\x7f\",verdict=\"will switch off\"} 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nvaskor_cache_kernel_write_cache" + labels + "} 1\n"), std::string::npos);
    EXPECT_NE(text.find("\nvaskor_cache_disk_write_cache" + labels + "} 1\n"), std::string::npos);
    // In the output the DEL of the version is two backslashes followed by "x7f", just as in a
    // device name.
    EXPECT_NE(text.find("\nvaskor_cache_version_info{version=\"0.1\\\\x7f\"} 1\n"), std::string::npos);
}

}  // namespace

// The alerting rules the package ships, run by Prometheus's own rule tester against
// series made of the view's real metrics on fabricated hosts, so that a metric or a
// label the rules name and the view no longer writes fails here.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DemoHost.h"
#include "FakeHost.h"

namespace {

// The minutes the series run and the minute the alerts are looked at.
constexpr int kMinutes = 15;
constexpr int kLookAt = 12;
// node exporter names the file by its path, or (before 1.6, as in Debian 12) by its name.
constexpr const char* kPath = "/var/lib/prometheus/node-exporter/vaskor_cache.prom";
constexpr const char* kName = "vaskor_cache.prom";

struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;  // unescaped values
    std::string selector;                       // name{labels} as the text format writes it
    std::string value;
};

// The samples of a text-format document (its comment lines left out).
std::vector<Sample> Samples(const std::string& text)
{
    std::vector<Sample> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Sample s;
        const size_t space = line.rfind(' ');
        s.selector = line.substr(0, space);
        s.value = line.substr(space + 1);
        const size_t brace = s.selector.find('{');
        s.name = s.selector.substr(0, brace);
        for (size_t at = brace; at != std::string::npos && s.selector[at] != '}';) {
            const size_t eq = s.selector.find('=', at + 1);
            const std::string key = s.selector.substr(at + 1, eq - at - 1);
            std::string value;
            size_t i = eq + 2;
            for (; s.selector[i] != '"'; ++i) {
                if (s.selector[i] == '\\') {
                    ++i;
                    value += s.selector[i] == 'n' ? '\n' : s.selector[i];
                } else {
                    value += s.selector[i];
                }
            }
            s.labels[key] = value;
            at = i + 1;  // ',' or '}'
        }
        samples.push_back(s);
    }
    return samples;
}

// A YAML double-quoted scalar (JSON's form, which YAML reads).
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

std::string WithInstance(const std::string& selector, const std::string& instance)
{
    const std::string labels = "instance=\"" + instance + "\",job=\"node\"";
    if (selector.back() != '}') {
        return selector + "{" + labels + "}";
    }
    return selector.substr(0, selector.size() - 1) + "," + labels + "}";
}

struct Alert {
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> annotations;
};

class AlertRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "system tests need root for the namespaces";
        }
        BuildDemoHost(host);
    }
    std::string View(const RunOptions& given) const
    {
        RunOptions options = given;
        options.args = {"--status", "--prometheus"};
        (void)host.Start(options).Wait(std::chrono::seconds(60));
        return host.Stdout();
    }
    // One host's view, every sample held for the whole run, as the collector serves it.
    void AddHost(const std::string& instance, const std::string& view, const std::string& file, bool fresh)
    {
        for (const Sample& s : Samples(view)) {
            series_ += "      - series: " + Quoted(WithInstance(s.selector, instance)) + "\n";
            series_ += "        values: \"" + s.value + "x" + std::to_string(kMinutes) + "\"\n";
            samples_[instance].push_back(s);
        }
        // node exporter's own record of the file: written every minute, or never again.
        series_ +=
            "      - series: " + Quoted(WithInstance("node_textfile_mtime_seconds{file=\"" + file + "\"}", instance)) +
            "\n";
        series_ += std::string("        values: \"") + (fresh ? "0+60x" : "0x") + std::to_string(kMinutes) + "\"\n";
    }
    void Expect(const std::string& alertname, const std::string& instance, std::map<std::string, std::string> labels,
                const std::map<std::string, std::string>& annotations)
    {
        labels["instance"] = instance;
        labels["job"] = "node";
        // Prometheus keeps no label whose value is empty.
        for (auto it = labels.begin(); it != labels.end();) {
            it = it->second.empty() ? labels.erase(it) : std::next(it);
        }
        expected_[alertname].push_back(Alert{labels, annotations});
    }
    const std::vector<Sample>& SamplesOf(const std::string& instance) { return samples_[instance]; }

    // Runs promtool test rules on the rules in the tree; its output is kept in output.
    int RunRules(const std::string& rules, int lookAt, std::string& output) const
    {
        std::string doc = "rule_files:\n  - " + Quoted(rules) + "\nevaluation_interval: 1m\ntests:\n";
        doc += "  - interval: 1m\n    input_series:\n" + series_;
        doc += "    alert_rule_test:\n";
        for (const char* name : {"VaskorCacheWriteCacheStillOn", "VaskorCacheDeviceUnknown", "VaskorCacheViewFailed",
                                 "VaskorCacheMetricsStale"}) {
            doc += "      - eval_time: " + std::to_string(lookAt) + "m\n        alertname: " + name + "\n";
            const auto found = expected_.find(name);
            if (found == expected_.end() || lookAt < kLookAt) {
                doc += "        exp_alerts: []\n";
                continue;
            }
            doc += "        exp_alerts:\n";
            for (const Alert& alert : found->second) {
                doc += "          - exp_labels:\n";
                for (const auto& [key, value] : alert.labels) {
                    doc += "              " + key + ": " + Quoted(value) + "\n";
                }
                doc += "            exp_annotations:\n";
                for (const auto& [key, value] : alert.annotations) {
                    doc += "              " + key + ": " + Quoted(value) + "\n";
                }
            }
        }
        const std::string test = host.Root() + "/rules_test.yml";
        std::ofstream(test) << doc;
        const std::string out = host.Root() + "/promtool.txt";
        const int status = std::system(("promtool test rules " + test + " > " + out + " 2>&1").c_str());
        output = ReadFile(out) + "\n--- " + test + ":\n" + doc;
        return status;
    }

    FakeHost host;

private:
    std::string series_;
    std::map<std::string, std::vector<Sample>> samples_;
    std::map<std::string, std::vector<Alert>> expected_;
};

TEST_F(AlertRules, PageOnWhatTheViewWritesOnFabricatedHosts)
{
    // host-a before the daemon's pass: bcache0 will switch off, bcache1 is left on,
    // bcache2 is protected; its file is written every minute.
    AddHost("host-a:9100", View(RunOptions()), kPath, true);
    // host-b with an OSD directory that cannot be read: devices are unknown.
    host.AddFault("open %/ceph-1/type 5 0 -");
    AddHost("host-b:9100", View(RunOptions()), kName, true);
    // host-c, whose view cannot be made, and whose file then stopped being written.
    RunOptions nobody;
    nobody.ruid = nobody.euid = nobody.gid = 65534;
    AddHost("host-c:9100", View(nobody), kName, false);

    int stillOn = 0;
    int unknown = 0;
    for (const char* instance : {"host-a:9100", "host-b:9100"}) {
        for (const Sample& s : SamplesOf(instance)) {
            if (s.name != "vaskor_cache_device_protected") {
                continue;
            }
            std::map<std::string, std::string> labels = s.labels;
            const std::string host = std::string(instance);
            const std::string verdict = labels["verdict"];
            const std::string osd = labels["osd"].empty() ? "" : " (OSD " + labels["osd"] + ")";
            if (verdict == "will switch off") {
                ++stillOn;
                labels["severity"] = "critical";
                Expect("VaskorCacheWriteCacheStillOn", instance, labels,
                       {{"summary", host + ": " + labels["disk"] + " under " + labels["device"] + osd +
                                        " still has its volatile write cache on"},
                        {"description",
                         "The OSD's data is on a disk whose write cache should be off. Check that vaskor_cache.service "
                         "runs and read its log."}});
            } else if (verdict.rfind("unknown", 0) == 0) {
                ++unknown;
                labels["severity"] = "warning";
                Expect("VaskorCacheDeviceUnknown", instance, labels,
                       {{"summary", host + ": " + labels["device"] + " on " + labels["disk"] + osd + ": " + verdict},
                        {"description",
                         "The view cannot tell whether the disk's write cache is off. Run vaskor_cache --status on "
                         "the host."}});
            }
        }
    }
    // The hosts show what the rules are for.
    ASSERT_EQ(stillOn, 1) << "host-a has one disk left to switch off";
    ASSERT_GE(unknown, 1) << "host-b has a device whose verdict is unknown";
    Expect("VaskorCacheViewFailed", "host-c:9100", {{"severity", "warning"}},
           {{"summary", "host-c:9100: vaskor_cache's view of the bcache disks cannot be made"},
            {"description", "See journalctl -u vaskor_cache-metrics.service on the host."}});
    Expect("VaskorCacheMetricsStale", "host-c:9100", {{"severity", "warning"}, {"file", kName}},
           {{"summary", "host-c:9100: " + std::string(kName) + " was last written 12m 0s ago"},
            {"description", "Check vaskor_cache-metrics.timer and vaskor_cache-metrics.service on the host."}});

    const std::string rules = std::string(VASKOR_SOURCE_DIR) + "/packaging/prometheus/vaskor_cache.rules.yml";
    std::string output;
    EXPECT_EQ(RunRules(rules, kLookAt, output), 0) << output;
    // Minutes, not one bad view: three minutes in, nothing pages yet.
    EXPECT_EQ(RunRules(rules, 3, output), 0) << output;
}

}  // namespace

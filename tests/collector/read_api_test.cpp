// The fleet view, a node's history and /metrics of the built collector, read as a client reads
// them: JSON parsed, the exposition format parsed line by line.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/collector_process.hpp"
#include "types/report_body.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::CollectorProcess;
using test::TempDir;

// Every escape a text can need, in a node_id, a height and a disk path.
const std::string kHostile = "evil\"</script>\n\\x&\xE2\x80\xA8";

// Keeps the characters a URI may carry unescaped and turns each other byte into % and two
// upper-case hex digits: the '/' in kHostile becomes %2F and so does not split the request path,
// and the byte 0xE2 becomes %E2.
std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: with a negative char isalnum would be undefined and c >> 4 would
  // index outside the hex table.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Sends one report and waits for its reply, so calls in a row reach the collector in that order.
// The ASSERTs end only this helper; the calling test goes on after a failure.
void post(CollectorProcess& collector, const std::string& nodeId, const std::string& height,
          const std::string& privateIp = "10.0.0.1", const std::string& diskPath = "/") {
  NodeStatus s;
  s.NodeID = nodeId;
  s.CPUUsage = 12.5;
  s.MemoryUsage = 41.87;
  s.MemoryTotal = 8231661568;
  s.MemoryFree = 4785623040;
  // The same path is listed twice with different figures, which lets the tests tell whether the
  // first entry (63.2) or the second (1) was used.
  s.DiskInfos = {{diskPath, 63.2, 52710469632, 19394220032}, {diskPath, 1, 2, 3}};
  s.PrivateIP = privateIp;
  s.PublicIP = "unknown";
  s.Height = height;
  // The time is the same in each report, so a node that turns stale while another does not can
  // only do so by when its report arrived.
  s.Timestamp = Time{1741940813, 589793230, 3600};
  const auto body = encodeReportBody(s);
  ASSERT_TRUE(body);
  const auto reply = collector.request("POST", "/api/report", *body);
  ASSERT_EQ(reply.status, 200) << reply.body;
}

// Indexes the fleet's nodes by id. Two entries with one id would collapse into the later one, so
// callers check the size of the map as well.
std::map<std::string, json::object> nodesById(const json::value& fleet) {
  std::map<std::string, json::object> byId;
  for (const auto& n : fleet.at("nodes").as_array())
    byId[std::string(n.at("node_id").as_string())] = n.as_object();
  return byId;
}

// One sample of the exposition format: its name and labels, unescaped.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  // Kept as text, so that a test compares the exact spelling: 8231661568 must not come out rounded
  // or with an exponent.
  std::string value;
};

// Parses the whole text strictly; a line that is neither a comment of the two kinds nor a
// well-formed sample of a declared family fails the test.
std::vector<Sample> parseExposition(const std::string& text) {
  static const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*$)");
  static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter|histogram)$)");
  static const std::regex name(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*)");
  std::vector<Sample> samples;
  std::map<std::string, std::string> families;
  std::string current;
  // Lines are cut at their newline, so the last one needs one too.
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      EXPECT_FALSE(families.count(m[1])) << "family declared twice: " << line;
      families[m[1]] = m[2];
      current = m[1];
      continue;
    }
    Sample s;
    // A comment of some other form ends up here as well and fails, since '#' can't start a name.
    if (!std::regex_search(line, m, name)) {
      ADD_FAILURE() << "not a sample: " << line;
      return samples;
    }
    s.name = m[0];
    std::size_t i = s.name.size();
    // Labels are optional. They are walked by hand because a quoted value may itself hold '}', ','
    // or an escaped quote, at which a plain split would cut it.
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const std::size_t eq = line.find("=\"", i);
        EXPECT_NE(eq, std::string::npos) << line;
        if (eq == std::string::npos) return samples;
        const std::string label = line.substr(i, eq - i);
        std::string value;
        std::size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          // Undoes the three escapes of a label value: a backslash followed by n gives a newline,
          // while an escaped backslash or quote gives the character itself. After any other
          // character the test fails.
          if (line[j] == '\\') {
            ++j;
            EXPECT_TRUE(line[j] == '\\' || line[j] == '"' || line[j] == 'n') << line;
            value += line[j] == 'n' ? '\n' : line[j];
          } else {
            value += line[j];
          }
        }
        EXPECT_FALSE(s.labels.count(label)) << line;
        s.labels[label] = value;
        // j stands on the closing quote, so the next label, or the closing brace, starts behind it
        // and an optional comma.
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      ++i;
    }
    EXPECT_TRUE(i < line.size() && line[i] == ' ') << line;
    s.value = line.substr(i + 1);
    // The match covers the rest of the line, so a timestamp after the value fails, and so does
    // NaN.
    EXPECT_TRUE(std::regex_match(s.value, std::regex(R"([-+]?(\d+(\.\d*)?([eE][-+]?\d+)?|Inf))")))
        << line;
    // Each sample belongs to the family declared just before it (histograms add suffixes).
    const bool own = s.name == current || s.name == current + "_bucket" ||
                     s.name == current + "_sum" || s.name == current + "_count";
    EXPECT_TRUE(own) << "sample outside its family: " << line;
    samples.push_back(std::move(s));
  }
  return samples;
}

// The label sets must be equal, not merely overlap: asking with {} finds only a sample without
// labels. The pointer refers into the vector passed in and is good only as long as that lives
// unchanged; null means there is no such sample.
const Sample* find(const std::vector<Sample>& samples, const std::string& name,
                   const std::map<std::string, std::string>& labels) {
  for (const Sample& s : samples)
    if (s.name == name && s.labels == labels) return &s;
  return nullptr;
}

class ReadApi : public ::testing::Test {
 protected:
  // Starts a collector for each test and gives it seven reports from five node ids, numbers that
  // the tests below count on. The group is what the pattern captures: chain-a for chain-a-old,
  // chain-a-1 and chain-a-2, chain-b for chain-b-1, and none for kHostile.
  void SetUp() override {
    collector_ = std::make_unique<CollectorProcess>(
        dir_, std::vector<std::string>{"-stale-after", "1s", "-group-by", "^(chain-[a-z]+)-"});
    // One node goes stale before the others report.
    post(*collector_, "chain-a-old", "500");
    // Longer than the 1s of -stale-after, so chain-a-old is stale from here on. The posts that
    // follow and the read of the fleet have to fit into a second for the other nodes to be still
    // current.
    std::this_thread::sleep_for(1300ms);
    post(*collector_, "chain-a-1", "100", "10.0.0.1");
    post(*collector_, "chain-a-1", "100", "10.0.0.2");  // the same node_id on a second host
    post(*collector_, "chain-a-2", "80");
    post(*collector_, "chain-a-2", "90");
    post(*collector_, "chain-b-1", "5000");
    post(*collector_, kHostile, "fetch error: " + kHostile, "10.0.0.9", kHostile);
  }

  // Declared before the collector and so destroyed after it: the process object goes first, then
  // the directory it was given.
  TempDir dir_;
  std::unique_ptr<CollectorProcess> collector_;
};

TEST_F(ReadApi, TheFleetShowsEachNodesStateLagAndDuplicateAddresses) {
  const auto reply = collector_->request("GET", "/api/nodes");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // Every text escaped as the report body escapes it.
  EXPECT_NE(reply.body.find(R"("evil\"\u003c/script\u003e\n\\x\u0026\u2028")"), std::string::npos);
  // Parsing undoes the escapes, which is why their spelling is looked for in the raw body above.
  const json::value fleet = json::parse(reply.body);
  EXPECT_EQ(fleet.at("node_count").as_int64(), 5);
  auto nodes = nodesById(fleet);
  // Stops here if a node is missing, because the lookups below would insert an empty object for an
  // unknown id. The references they return stay valid through later insertions, as std::map does
  // not move its elements.
  ASSERT_EQ(nodes.size(), 5u);

  const auto& old = nodes["chain-a-old"];
  EXPECT_TRUE(old.at("stale").as_bool());
  // A stale node keeps its height but does not count towards its group's maximum. At 500 it is
  // ahead of that maximum of 100, and the lag is 0 rather than -400.
  EXPECT_EQ(old.at("height_number").as_int64(), 500);
  EXPECT_EQ(old.at("height_lag").as_int64(), 0);  // the group's highest current height is 100

  const auto& a1 = nodes["chain-a-1"];
  EXPECT_FALSE(a1.at("stale").as_bool());
  EXPECT_EQ(a1.at("group").as_string(), "chain-a");
  EXPECT_TRUE(a1.at("duplicate_private_ip").as_bool());
  // The address of the latest report comes first.
  EXPECT_EQ(a1.at("private_ips"), json::parse(R"(["10.0.0.2","10.0.0.1"])"));
  EXPECT_EQ(a1.at("height_lag").as_int64(), 0);
  // The height did not change between its two reports.
  EXPECT_EQ(a1.at("height_changed_at"), a1.at("first_seen"));
  // Two reports came in, so the latest arrival differs from the first one, at which the height was
  // set.
  EXPECT_NE(a1.at("height_changed_at"), a1.at("received_at"));

  const auto& a2 = nodes["chain-a-2"];
  EXPECT_FALSE(a2.at("duplicate_private_ip").as_bool());
  EXPECT_EQ(a2.at("height").as_string(), "90");
  // chain-a-1 holds the group's maximum, and 100 - 90 = 10. The earlier 80 of this node plays no
  // part.
  EXPECT_EQ(a2.at("height_lag").as_int64(), 10);
  // The second report raised the height from 80 to 90, so the change carries that report's arrival
  // time.
  EXPECT_EQ(a2.at("height_changed_at"), a2.at("received_at"));
  EXPECT_GE(a2.at("seconds_since_height_change").to_number<double>(), 0);

  const auto& b1 = nodes["chain-b-1"];
  EXPECT_EQ(b1.at("group").as_string(), "chain-b");
  // The only node of its group is its own maximum; the lower heights of chain-a do not matter to
  // it.
  EXPECT_EQ(b1.at("height_lag").as_int64(), 0);
  EXPECT_EQ(b1.at("memory_total").as_int64(), 8231661568);
  // The sender's offset is kept, and the last zero of the 589793230 nanoseconds is dropped.
  EXPECT_EQ(b1.at("timestamp").as_string(), "2025-03-14T09:26:53.58979323+01:00");
  // Both entries with the same path are kept here, whereas /metrics gives one series for them.
  EXPECT_EQ(b1.at("disk_infos").as_array().size(), 2u);

  const auto& evil = nodes[kHostile];
  EXPECT_EQ(evil.at("group").as_string(), "");
  EXPECT_EQ(evil.at("height").as_string(), "fetch error: " + kHostile);
  // A height that is not a number is passed on as text and gives null for both figures, not 0,
  // which would read as a node that keeps up.
  EXPECT_TRUE(evil.at("height_number").is_null());
  EXPECT_TRUE(evil.at("height_lag").is_null());
  EXPECT_EQ(evil.at("disk_infos").as_array()[0].at("path").as_string(), kHostile);

  std::map<std::string, json::value> groups;
  for (const auto& g : fleet.at("groups").as_array())
    groups[std::string(g.at("group").as_string())] = g.at("max_height");
  EXPECT_EQ(groups["chain-a"], json::value(100));
  EXPECT_EQ(groups["chain-b"], json::value(5000));
  EXPECT_TRUE(groups[""].is_null());

  // The fleet is rebuilt from the store by the next collector on the same database.
  collector_->process().signal(SIGTERM);
  // The first collector has to be gone before another one is started on its directory.
  ASSERT_TRUE(collector_->process().waitExit());
  // With an hour as the limit chain-a-old is current again and lifts the maximum of chain-a from
  // 100 to 500. Its own lag stays 0, while that of chain-a-2 grows from 10 to 500 - 90 = 410.
  CollectorProcess next(dir_, {"-stale-after", "1h", "-group-by", "^(chain-[a-z]+)-"});
  const json::value again = json::parse(next.request("GET", "/api/nodes").body);
  auto nodesAgain = nodesById(again);
  ASSERT_EQ(nodesAgain.size(), 5u);
  // The times must equal those read before the restart, so they can't be set anew when the store
  // is loaded.
  EXPECT_EQ(nodesAgain["chain-a-1"].at("received_at"), a1.at("received_at"));
  EXPECT_EQ(nodesAgain["chain-a-1"].at("first_seen"), a1.at("first_seen"));
  EXPECT_EQ(nodesAgain["chain-a-2"].at("height_changed_at"), a2.at("height_changed_at"));
  EXPECT_EQ(nodesAgain["chain-a-old"].at("height_lag").as_int64(), 0);
  EXPECT_EQ(nodesAgain["chain-a-2"].at("height_lag").as_int64(), 410);  // old is current now
  EXPECT_EQ(nodesAgain[kHostile].at("private_ips"), json::parse(R"(["10.0.0.9"])"));
}

TEST_F(ReadApi, ANodesHistoryIsReadByItsPercentEncodedNodeId) {
  // A bare number as a bound is read as seconds since 1970. The resolution is given because such a
  // long span would otherwise be answered with roll-ups.
  const auto reply = collector_->request(
      "GET", "/api/nodes/" + percentEncode(kHostile) + "/reports?from=0&resolution=raw");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::value h = json::parse(reply.body);
  EXPECT_EQ(h.at("node_id").as_string(), kHostile);
  EXPECT_EQ(h.at("resolution").as_string(), "raw");
  EXPECT_EQ(h.at("from").as_string(), "1970-01-01T00:00:00Z");
  ASSERT_EQ(h.at("points").as_array().size(), 1u);
  EXPECT_EQ(h.at("points").as_array()[0].at("height").as_string(), "fetch error: " + kHostile);
  EXPECT_EQ(h.at("disks").as_array()[0].at("path").as_string(), kHostile);

  // The default span is the last hour, raw; the points come in arrival order.
  const json::value a2 =
      json::parse(collector_->request("GET", "/api/nodes/chain-a-2/reports").body);
  EXPECT_EQ(a2.at("resolution").as_string(), "raw");
  const auto& points = a2.at("points").as_array();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].at("height").as_string(), "80");
  EXPECT_EQ(points[1].at("height_number").as_int64(), 90);
  // A raw point stands for a single report, so its minimum, mean and maximum are the same.
  EXPECT_EQ(points[1].at("cpu_usage"), json::parse(R"({"min":12.5,"mean":12.5,"max":12.5})"));

  // RFC 3339 bounds and roll-ups; a span of days defaults to roll-ups.
  const auto rolled = collector_->request(
      "GET",
      "/api/nodes/chain-a-2/reports?from=2020-01-01T00:00:00Z&to=2100-01-01T00:00:00%2B01:00");
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  const json::value r = json::parse(rolled.body);
  EXPECT_EQ(r.at("resolution").as_string(), "rollup");
  EXPECT_GE(r.at("bucket_seconds").as_int64(), 60);
  // The plus sign of the offset is sent as %2B, since a bare + in a query is commonly read as a
  // space. Midnight at +01:00 is 23:00 UTC of the day before, hence the last day of 2099.
  EXPECT_EQ(r.at("to").as_string(), "2099-12-31T23:00:00Z");
}

// Every time a client names is checked against the range the collector computes in before any
// arithmetic (nanoseconds since 1970 in 64 bits, with a margin): a bound beyond it is a 400,
// never a wrapped-around time or a sanitizer's abort.
TEST_F(ReadApi, TimeBoundsBeyondTheRepresentableRangeGet400BeforeAnyArithmetic) {
  const std::string outOfRange =
      ": out of range: want a time from 1678-01-01T00:00:00Z to 2262-01-01T00:00:00Z\n";
  struct Case {
    std::string query;
    unsigned status;
    std::string body;  // the 400's text, or the history's "from" for a 200
  };
  const std::string history = "/api/nodes/chain-a-2/reports?";
  const std::vector<Case> cases = {
      // The low end: the default hour before "to" may reach below the range, and is no problem.
      {"to=1677-09-21T00:30:00Z", 400, "bad to \"1677-09-21T00:30:00Z\"" + outOfRange},
      {"to=1677-12-31T23:59:59.999999999Z", 400,
       "bad to \"1677-12-31T23:59:59.999999999Z\"" + outOfRange},
      {"from=1677-09-21T00:12:43Z&to=0", 400, "bad from \"1677-09-21T00:12:43Z\"" + outOfRange},
      {"to=1678-01-01T00:00:00Z", 200, "1677-12-31T23:00:00Z"},
      {"from=1678-01-01T00:00:00Z&to=1678-01-01T00:00:00.5Z", 200, "1678-01-01T00:00:00Z"},
      // The high end, in both forms.
      {"from=2261-12-31T23:59:59Z&to=2262-01-01T00:00:00Z", 200, "2261-12-31T23:59:59Z"},
      {"to=2262-01-01T00:00:00.000000001Z", 400,
       "bad to \"2262-01-01T00:00:00.000000001Z\"" + outOfRange},
      {"to=2262-04-11T23:47:16.854775807Z", 400,
       "bad to \"2262-04-11T23:47:16.854775807Z\"" + outOfRange},
      {"to=9999-12-31T23:59:59%2B23:59", 400, "bad to \"9999-12-31T23:59:59+23:59\"" + outOfRange},
      {"from=9214646399&to=9214646400", 200, "2261-12-31T23:59:59Z"},
      {"to=9214646400.000000001", 400, "bad to \"9214646400.000000001\"" + outOfRange},
      {"to=9214646401", 400, "bad to \"9214646401\"" + outOfRange},
      {"to=99999999999999999999999999", 400, "bad to \"99999999999999999999999999\"" + outOfRange},
      // Fractions of a second; digits past the ninth are dropped.
      {"from=0.5&to=1.25", 200, "1970-01-01T00:00:00.5Z"},
      {"from=1.0000000001&to=2", 200, "1970-01-01T00:00:01Z"},
      // The whole range at once: its span is more than 64 bits of nanoseconds hold.
      {"from=1678-01-01T00:00:00Z&to=2262-01-01T00:00:00Z", 200, "1678-01-01T00:00:00Z"},
      {"from=2262-01-01T00:00:00Z&to=1678-01-01T00:00:00Z", 400, "from must be before to\n"},
      {"to=-1", 400, "bad to \"-1\": want an RFC 3339 time or Unix seconds\n"},
  };
  for (const Case& c : cases) {
    const auto reply = collector_->request("GET", history + c.query);
    ASSERT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.body, c.body) << c.query;
      continue;
    }
    const json::value h = json::parse(reply.body);
    EXPECT_EQ(h.at("from").as_string(), c.body) << c.query;
    // A span of more than an hour reads roll-ups.
    if (c.query.starts_with("from=1678-01-01T00:00:00Z&to=2262")) {
      EXPECT_EQ(h.at("resolution").as_string(), "rollup");
    }
  }

  // The alerts' "since" is read the same way.
  for (const auto& [since, status] :
       std::vector<std::pair<std::string, unsigned>>{{"1677-09-21T00:30:00Z", 400},
                                                     {"9999-01-01T00:00:00Z", 400},
                                                     {"99999999999999999999", 400},
                                                     {"1678-01-01T00:00:00Z", 200},
                                                     {"9214646400", 200}}) {
    const auto reply = collector_->request("GET", "/api/alerts?since=" + since);
    EXPECT_EQ(reply.status, status) << since << ": " << reply.body;
    if (status == 400) {
      EXPECT_EQ(reply.body, "bad since \"" + since + "\"" + outOfRange);
    }
  }
}

TEST_F(ReadApi, MetricsFollowTheExpositionFormat) {
  const auto reply = collector_->request("GET", "/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto samples = parseExposition(reply.body);
  // Looks up one sample's value; a missing one fails the test by name and gives an empty string
  // instead of following a null pointer.
  auto value = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
    const Sample* s = find(samples, name, labels);
    EXPECT_TRUE(s) << name;
    return s ? s->value : std::string();
  };
  EXPECT_EQ(value("nodeagent_node_height", {{"node_id", "chain-a-2"}}), "90");
  EXPECT_EQ(value("nodeagent_node_height_lag", {{"node_id", "chain-a-2"}}), "10");
  EXPECT_EQ(value("nodeagent_node_cpu_usage_percent", {{"node_id", "chain-b-1"}}), "12.5");
  EXPECT_EQ(value("nodeagent_node_memory_total_bytes", {{"node_id", "chain-b-1"}}), "8231661568");
  EXPECT_EQ(value("nodeagent_node_stale", {{"node_id", "chain-a-old"}}), "1");
  EXPECT_EQ(value("nodeagent_node_stale", {{"node_id", "chain-a-1"}}), "0");
  EXPECT_EQ(value("nodeagent_node_duplicate_private_ip", {{"node_id", "chain-a-1"}}), "1");
  // The label values come back unescaped; a path listed twice gives one series.
  EXPECT_EQ(value("nodeagent_node_disk_used_percent", {{"node_id", kHostile}, {"path", kHostile}}),
            "63.2");
  EXPECT_EQ(value("nodeagent_node_disk_free_bytes", {{"node_id", "chain-b-1"}, {"path", "/"}}),
            "19394220032");
  // A height that is no number gets no sample at all, where the JSON view shows null.
  EXPECT_FALSE(find(samples, "nodeagent_node_height", {{"node_id", kHostile}}));
  // The seven posts of SetUp. Each is committed on its own, so the commit histogram counts seven
  // too, and its +Inf bucket, which takes in every observation, must agree with that count.
  EXPECT_EQ(value("nodeagent_collector_reports_accepted_total", {}), "7");
  EXPECT_EQ(value("nodeagent_collector_store_commit_seconds_count", {}), "7");
  EXPECT_EQ(value("nodeagent_collector_store_commit_seconds_bucket", {{"le", "+Inf"}}), "7");
  EXPECT_EQ(value("nodeagent_collector_nodes", {}), "5");
  // Seven reports and this request, each on a connection of its own; those before may still be
  // closing.
  EXPECT_EQ(value("nodeagent_collector_connections_total", {}), "8");
  // The connection that carries this very request is open while the answer is written.
  EXPECT_GE(std::stoi(value("nodeagent_collector_open_connections", {})), 1);
  // No series appears twice.
  for (std::size_t i = 0; i < samples.size(); ++i)
    for (std::size_t j = i + 1; j < samples.size(); ++j)
      EXPECT_FALSE(samples[i].name == samples[j].name && samples[i].labels == samples[j].labels)
          << samples[i].name;
}

// The fleet view and /metrics, written while they are sent: in chunks to an HTTP/1.1 client,
// in pieces ended by the end of the connection to an HTTP/1.0 one, as a header alone to HEAD,
// on a connection that stays usable.
TEST(LargeFleet, DocumentsArriveWholeInEachFraming) {
  TempDir dir;
  CollectorProcess collector(dir);
  constexpr int kNodes = 300;
  for (int i = 0; i < kNodes; ++i) post(collector, "node-" + std::to_string(1000 + i), "7");

  test::HttpConnection c(collector.port());
  ASSERT_TRUE(c.send(test::httpRequest("GET", "/api/nodes")));
  const auto chunked = c.read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->header("transfer-encoding"), "chunked");
  const json::value fleet = json::parse(chunked->body);
  ASSERT_EQ(fleet.at("nodes").as_array().size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(fleet.at("nodes").at(kNodes - 1).at("node_id").as_string(), "node-1299");
  EXPECT_EQ(fleet.at("totals").at("current").as_int64(), kNodes);

  ASSERT_TRUE(c.send(test::httpRequest("HEAD", "/api/nodes")));
  const auto head = c.read(std::chrono::seconds(10), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");

  ASSERT_TRUE(c.send(test::httpRequest("GET", "/metrics")));
  const auto metrics = c.read();
  ASSERT_TRUE(metrics);
  const auto samples = parseExposition(metrics->body);
  EXPECT_TRUE(find(samples, "nodeagent_node_height", {{"node_id", "node-1299"}}));
  EXPECT_TRUE(find(samples, "nodeagent_collector_nodes", {}));
  EXPECT_FALSE(c.closedWithin(std::chrono::milliseconds(100)));

  test::HttpConnection old(collector.port());
  ASSERT_TRUE(old.send("GET /api/nodes HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto whole = old.read();
  ASSERT_TRUE(whole);
  // No chunks in HTTP/1.0: the pieces as they come, ended by the end of the connection.
  EXPECT_EQ(whole->header("transfer-encoding"), "");
  EXPECT_EQ(whole->header("content-length"), "");
  EXPECT_EQ(whole->header("connection"), "close");
  EXPECT_EQ(json::parse(whole->body).at("nodes").as_array().size(),
            static_cast<std::size_t>(kNodes));
}

// A history answer holds at most 100,000 points over all its series: one beyond is refused
// with 400 naming the cap and the points to ask for, and one within is sent in chunks.
TEST(NodeHistory, AnAnswerBeyondItsCapIsRefusedAndOneWithinComesInChunks) {
  TempDir dir;
  CollectorProcess collector(dir);
  // 1,540 reports of a node with 64 disks: 65 series of 1,540 points are past the cap. Sent on
  // 20 connections at once, each request written before the answers are read.
  NodeStatus s;
  s.NodeID = "wide";
  s.PublicIP = "unknown";
  s.Height = "7";
  for (int d = 0; d < 64; ++d) s.DiskInfos.push_back(DiskInfo{"/d" + std::to_string(d), 1, 2, 1});
  const auto body = encodeReportBody(s);
  ASSERT_TRUE(body);
  constexpr int kConnections = 20, kEach = 77;
  std::vector<std::unique_ptr<test::HttpConnection>> connections;
  for (int c = 0; c < kConnections; ++c) {
    connections.push_back(std::make_unique<test::HttpConnection>(collector.port()));
    std::string requests;
    for (int i = 0; i < kEach; ++i) requests += test::httpRequest("POST", "/api/report", *body);
    ASSERT_TRUE(connections.back()->send(requests));
  }
  for (auto& c : connections)
    for (int i = 0; i < kEach; ++i) {
      const auto reply = c->read(std::chrono::seconds(60));
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << reply->body;
    }

  const auto refused =
      collector.request("GET", "/api/nodes/wide/reports?resolution=raw&points=10000&from=0");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.substr(0, 1000),
            "history too large for one answer: more than 100000 points over the node's own "
            "series and its 64 or more disk paths (the most one answer holds); ask for "
            "points=1538 or fewer, or a shorter time range\n");

  test::HttpConnection c(collector.port());
  ASSERT_TRUE(c.send(
      test::httpRequest("GET", "/api/nodes/wide/reports?resolution=raw&points=1538&from=0")));
  const auto taken = c.read(std::chrono::seconds(30));
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->status, 200) << taken->body.substr(0, 1000);
  EXPECT_EQ(taken->header("transfer-encoding"), "chunked");
  const json::value h = json::parse(taken->body);
  EXPECT_EQ(h.at("points").as_array().size(), 1538u);
  EXPECT_FALSE(h.at("next").is_null());
  const auto& disks = h.at("disks").as_array();
  ASSERT_EQ(disks.size(), 64u);
  EXPECT_EQ(disks[0].at("path").as_string(), "/d0");
  EXPECT_EQ(disks[63].at("path").as_string(), "/d9");  // byte order
  for (const auto& d : disks) EXPECT_EQ(d.at("points").as_array().size(), 1538u);
}

}  // namespace
}  // namespace nodeagent::collector

// What a report may cost the collector, at its HTTP boundary: -max-nodes admits exactly that
// many nodes however many arrive at once, and each budget (one node's bytes, its distinct disk
// paths over a day, the whole fleet's bytes) refuses with its own status and text, counted in
// /metrics, while the reports within it are taken as before.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "store/report_store.hpp"
#include "support/collector_process.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

namespace json = boost::json;
using test::bodyOf;
using test::CollectorProcess;
using test::HttpConnection;
using test::httpRequest;
using test::sampleStatus;
using test::TempDir;

std::string rejected(CollectorProcess& collector, const std::string& reason) {
  const std::string metrics = collector.request("GET", "/metrics").body;
  const std::string name = "nodeagent_collector_reports_rejected_total{reason=\"" + reason + "\"} ";
  const std::size_t at = metrics.find(name);
  if (at == std::string::npos) return "(no such reason)";
  return metrics.substr(at + name.size(), metrics.find('\n', at) - at - name.size());
}

std::int64_t nodeCount(CollectorProcess& collector) {
  return json::parse(collector.request("GET", "/api/nodes").body).at("node_count").as_int64();
}

// A real agent's largest report: its height text a fetch error quoting a status text and an
// error page of 4099 bytes each, its public address an echo service's answer cut to 4099.
NodeStatus largestRealReport(const std::string& nodeId) {
  NodeStatus s = sampleStatus(nodeId);
  s.Height =
      "fetch error:" + std::string(4096, 's') + "..." + ": " + std::string(4096, 'p') + "...";
  s.PublicIP = std::string(4096, 'a') + "...";
  return s;
}

std::vector<DiskInfo> paths(int first, int count, std::size_t length = 8) {
  std::vector<DiskInfo> disks;
  for (int i = first; i < first + count; ++i) {
    std::string path = "/p" + std::to_string(i);
    path.resize(std::max(path.size(), length), 'x');
    disks.push_back(DiskInfo{path, 1, 2, 3});
  }
  return disks;
}

// With -max-nodes 10, a thousand new node_ids at once: every report is in flight before the
// first is stored, and still only ten are taken.
TEST(FleetAdmission, MaxNodesAdmitsExactlyThatManyNodesArrivingAtOnce) {
  TempDir dir;
  CollectorProcess collector(dir, {"-max-nodes", "10"});
  constexpr int kReports = 1000;
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < kReports; ++i) {
    connections.push_back(std::make_unique<HttpConnection>(collector.port()));
    ASSERT_TRUE(connections.back()->send(
        httpRequest("POST", "/api/report", bodyOf(sampleStatus("new-" + std::to_string(i))))));
  }
  int taken = 0, refused = 0;
  for (auto& c : connections) {
    const auto reply = c->read(std::chrono::seconds(30));
    ASSERT_TRUE(reply);
    if (reply->status == 200) {
      ++taken;
    } else {
      EXPECT_EQ(reply->status, 503);
      EXPECT_EQ(reply->body, "the fleet is full (10 nodes, see -max-nodes)\n");
      ++refused;
    }
  }
  EXPECT_EQ(taken, 10);
  EXPECT_EQ(refused, kReports - 10);
  EXPECT_EQ(nodeCount(collector), 10);
  EXPECT_EQ(rejected(collector, "too_many_nodes"), std::to_string(kReports - 10));
  auto store = store::openStore(collector.db());
  ASSERT_TRUE(store);
  auto latest = (*store)->latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->size(), 10u);
  // A node already taken still reports.
  const std::string known = (*latest)[0].latest.status.NodeID;
  EXPECT_EQ(collector.request("POST", "/api/report", bodyOf(sampleStatus(known))).status, 200);
}

// Each case: reports taken first, then one more whose answer is checked, then one that is
// within every budget again.
TEST(FleetAdmission, EachBudgetRefusesWithItsStatusAndTextAndCountsTheRefusal) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<NodeStatus> before;  // each answered 200
    NodeStatus report;
    int status;
    std::string text;    // the answer's start
    std::string reason;  // the rejection counted, when refused
    NodeStatus after;    // answered 200
  };
  auto withDisks = [](NodeStatus s, std::vector<DiskInfo> disks) {
    s.DiskInfos = std::move(disks);
    return s;
  };
  const NodeStatus base = sampleStatus("n");
  // Each of these costs between its 12,311 bytes of texts and 15,000.
  const std::vector<NodeStatus> fleetFiller = {largestRealReport("filler-0"),
                                               largestRealReport("filler-1")};
  const std::vector<Case> cases = {
      {"a real agent's largest report",
       {},
       {},
       largestRealReport("n"),
       200,
       "",
       "",
       largestRealReport("n")},
      {"one node larger than its budget",
       {},
       {},
       withDisks(base, paths(0, 64, 4096)),
       413,
       "node \"n\" would take ",
       "node_too_large",
       withDisks(base, paths(0, 4, 4096))},
      {"more distinct disk paths within a day than a node may have",
       {},
       {withDisks(base, paths(0, 64)), withDisks(base, paths(64, 64))},
       withDisks(base, paths(127, 2)),
       429,
       "node \"n\" would have 129 distinct disk paths within 24h0m0s, more than a node may (128): ",
       "too_many_disk_paths",
       withDisks(base, paths(10, 64))},
      {"a new node beyond the fleet's budget",
       {"-max-fleet-bytes", "30000"},
       fleetFiller,
       largestRealReport("one-more"),
       503,
       "the fleet view is full (30000 bytes, see -max-fleet-bytes); report again later\n",
       "fleet_full",
       largestRealReport("filler-0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CollectorProcess collector(dir, c.flags);
    for (const NodeStatus& s : c.before)
      ASSERT_EQ(collector.request("POST", "/api/report", bodyOf(s)).status, 200) << s.NodeID;
    const std::int64_t nodesBefore = nodeCount(collector);
    const auto reply = collector.request("POST", "/api/report", bodyOf(c.report));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body.substr(0, c.text.size()), c.text) << reply.body;
    // When the same report would be taken: a day after the paths it would push out.
    if (c.status == 429) {
      const int retry = std::atoi(reply.header("retry-after").c_str());
      EXPECT_TRUE(retry > 86000 && retry <= 86400) << reply.header("retry-after");
    }
    if (!c.reason.empty()) {
      EXPECT_EQ(rejected(collector, c.reason), "1");
      EXPECT_EQ(nodeCount(collector), nodesBefore);
    }
    EXPECT_EQ(collector.request("POST", "/api/report", bodyOf(c.after)).status, 200);
  }
}

}  // namespace
}  // namespace nodeagent::collector

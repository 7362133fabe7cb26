// What the built collector costs, measured from outside (its VmHWM in /proc): a thousand nodes
// sending the largest reports a client can (refused, or at their budget), and history clients
// that ask for answers at their cap and never read them. The bounds are docs/development.md's.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/collector_process.hpp"
#include "types/report_body.hpp"

namespace nodeagent::fault {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using test::CollectorProcess;
using test::HttpConnection;
using test::httpRequest;
using test::TempDir;

std::size_t peakResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
  return 0;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string bodyOf(const NodeStatus& s) {
  const auto body = encodeReportBody(s);
  EXPECT_TRUE(body);
  return body ? *body : std::string();
}

// Posts BODIES on 16 connections at once, each writing its requests before reading the
// answers; returns how many were answered with each status.
std::map<int, int> postAll(std::uint16_t port, const std::vector<std::string>& bodies) {
  constexpr std::size_t kConnections = 16;
  std::map<int, int> statuses;
  for (std::size_t first = 0; first < bodies.size(); first += kConnections * 8) {
    std::vector<std::unique_ptr<HttpConnection>> connections;
    std::vector<std::size_t> sent;
    for (std::size_t c = 0; c < kConnections; ++c) {
      // Each from an address of its own: one address may have 8 MiB of bodies in flight, and
      // sixteen of these bodies at once are more.
      connections.push_back(
          std::make_unique<HttpConnection>(port, "127.0.1." + std::to_string(c + 1)));
      std::string requests;
      std::size_t n = 0;
      for (std::size_t i = first + c; i < bodies.size() && i < first + kConnections * 8;
           i += kConnections, ++n)
        requests += httpRequest("POST", "/api/report", bodies[i]);
      connections.back()->send(requests);
      sent.push_back(n);
    }
    for (std::size_t c = 0; c < kConnections; ++c)
      for (std::size_t i = 0; i < sent[c]; ++i) {
        const auto reply = connections[c]->read(60s);
        ++statuses[reply ? reply->status : 0];
      }
  }
  return statuses;
}

// Reads the whole answer to TARGET and prints its size and time.
std::size_t readWhole(CollectorProcess& collector, const std::string& target) {
  HttpConnection c(collector.port());
  const auto start = Clock::now();
  EXPECT_TRUE(c.send(httpRequest("GET", target)));
  const auto reply = c.read(60s);
  EXPECT_TRUE(reply) << target;
  if (!reply) return 0;
  EXPECT_EQ(reply->status, 200) << target;
  std::printf("%s: %.1f MB in %.2f s\n", target.c_str(), reply->body.size() / 1e6,
              secondsSince(start));
  return reply->body.size();
}

// The largest reports a client holding an agent's credentials can send, each for its own
// node: one as the review sent them (64 disk paths of 4096 bytes and 64 KiB of escapes for a
// public address), refused, and three that the collector takes at 97 % of its node budget,
// each to the limit of another of its measures (62 KiB of /api/nodes, of /metrics, of both).
std::vector<NodeStatus> largestReports(int i) {
  const std::string id = "node-" + std::to_string(100000 + i) + "-" + std::string(180, 'n');
  NodeStatus base;
  base.NodeID = id;
  base.CPUUsage = 12.5;
  base.MemoryUsage = 40.25;
  base.MemoryTotal = 8ull << 30;
  base.MemoryFree = 4ull << 30;
  base.PrivateIP = "10.0." + std::to_string(i % 250) + ".1";
  base.PublicIP = "unknown";
  base.Height = "21000000";
  base.Timestamp = Time{1760000000, 123456789, 0};

  NodeStatus review = base;
  review.NodeID = "review-" + id;
  review.PublicIP = std::string(64 * 1024, '\x01');
  for (int d = 0; d < 64; ++d) {
    std::string path = "/" + std::to_string(d);
    path.resize(4096, 'p');
    review.DiskInfos.push_back(DiskInfo{path, 1, 2, 1});
  }

  // Its view in /api/nodes: texts of control characters, written six times as long.
  NodeStatus escapes = base;
  escapes.NodeID = "escapes-" + id;
  escapes.Height = std::string(8212, '\x01');
  escapes.PublicIP = std::string(2200, '\x02');
  // Its /metrics: 64 disks, each path a label of three families.
  NodeStatus disks = base;
  disks.NodeID = "disks-" + id.substr(0, 12);
  disks.Height = std::string(8212, 'e');
  for (int d = 0; d < 64; ++d)
    disks.DiskInfos.push_back(
        DiskInfo{"/" + std::to_string(d) + std::string(205, 'p'), 50.5, 1ull << 40, 1ull << 39});
  // Its memory: the longest plain texts a real agent sends and 16 disks with long paths.
  NodeStatus texts = base;
  texts.NodeID = "texts-" + id;
  texts.Height = "fetch error:" + std::string(8200, 'h');
  texts.PublicIP = std::string(4099, 'a');
  for (int d = 0; d < 16; ++d)
    texts.DiskInfos.push_back(DiskInfo{"/" + std::to_string(d) + std::string(960, 'q'), 1, 2, 1});
  return {review, escapes, disks, texts};
}

// A thousand nodes of each shape: the review's are refused (a public address over 4099
// bytes; with a short one, 413 over the node budget), the rest taken; the fleet view costs
// at most the nodes' budgets, and the documents over it are read whole.
TEST(CollectorMemory, AThousandNodesOfTheLargestReportsStayWithinTheStatedPeak) {
  const int nodes = std::getenv("COLLECTOR_MEMORY_NODES") != nullptr
                        ? std::atoi(std::getenv("COLLECTOR_MEMORY_NODES"))
                        : 1000;
  TempDir dir;
  // More nodes (a measurement by hand) need more of the fleet's budget than its default.
  CollectorProcess collector(
      dir, nodes <= 1000
               ? std::vector<std::string>{}
               : std::vector<std::string>{"-max-fleet-bytes", std::to_string(4ull << 30)});
  ASSERT_NE(collector.port(), 0);

  std::vector<std::string> refused, taken;
  for (int i = 0; i < nodes; ++i) {
    auto reports = largestReports(i);
    refused.push_back(bodyOf(reports[0]));
    if (i % 10 == 0) {
      NodeStatus shortAddress = reports[0];
      shortAddress.NodeID += "-short";
      shortAddress.PublicIP = "unknown";
      refused.push_back(bodyOf(shortAddress));
    }
    for (std::size_t k = 1; k < reports.size(); ++k) taken.push_back(bodyOf(reports[k]));
  }
  std::size_t bytes = 0;
  for (const auto& b : taken) bytes += b.size();
  std::printf("%zu reports taken of %.1f MB, %zu refused of %.1f MB each\n", taken.size(),
              bytes / 1e6, refused.size(), refused[0].size() / 1e6);

  const auto start = Clock::now();
  auto refusedStatuses = postAll(collector.port(), refused);
  EXPECT_EQ(refusedStatuses[400], nodes);
  EXPECT_EQ(refusedStatuses[413], (nodes + 9) / 10);
  auto takenStatuses = postAll(collector.port(), taken);
  EXPECT_EQ(takenStatuses[200], 3 * nodes);
  for (const auto& [status, count] : takenStatuses)
    std::printf("status %d: %d of the reports to take\n", status, count);
  std::printf("posted in %.1f s\n", secondsSince(start));

  const std::size_t fleet = readWhole(collector, "/api/nodes");
  const std::size_t metrics = readWhole(collector, "/metrics");
  // Each node's cost covers its share of both documents: 64 KiB at most.
  EXPECT_LT(fleet, 3u * nodes * 64 * 1024);
  EXPECT_LT(metrics, 3u * nodes * 64 * 1024);
  const std::size_t peak = peakResidentMiB(collector.process().pid());
  std::printf("collector VmHWM: %zu MiB for %d nodes\n", peak, 3 * nodes);
#if !NODE_AGENT_SANITIZED
  if (nodes == 1000) {
    EXPECT_LT(peak, 384u);
  }
#endif
}

// Forty clients ask for a history at its cap (a node with 64 disks, 1538 points a series) and
// never read: none holds a thread, what they hold in all stays within the history budget (the
// later ones get 503), and the pages' read of the node's latest report is answered at once.
TEST(CollectorMemory, HistoryClientsThatNeverReadHoldUpNothing) {
  TempDir dir;
  CollectorProcess collector(dir);
  ASSERT_NE(collector.port(), 0);
  NodeStatus s;
  s.NodeID = "wide";
  s.PublicIP = "unknown";
  s.Height = "7";
  for (int d = 0; d < 64; ++d) s.DiskInfos.push_back(DiskInfo{"/d" + std::to_string(d), 1, 2, 1});
  const std::vector<std::string> bodies(1540, bodyOf(s));
  ASSERT_EQ(postAll(collector.port(), bodies).at(200), 1540);
  const std::size_t before = peakResidentMiB(collector.process().pid());

  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(collector.port()));
    ASSERT_TRUE(idle.back()->send(
        httpRequest("GET", "/api/nodes/wide/reports?resolution=raw&points=1538&from=0")));
  }
  std::this_thread::sleep_for(3s);
  const auto start = Clock::now();
  const auto latest = collector.request("GET", "/api/nodes/wide/latest");
  const double waited = secondsSince(start);
  EXPECT_EQ(latest.status, 200);
  std::printf("/api/nodes/wide/latest behind 40 idle history clients: %.3f s\n", waited);
  EXPECT_LT(waited, 2.0);
  const std::size_t peak = peakResidentMiB(collector.process().pid());
  std::printf("collector VmHWM: %zu MiB before, %zu MiB with the idle clients\n", before, peak);
#if !NODE_AGENT_SANITIZED
  EXPECT_LT(peak, before + 400);
#endif
  // The answers beyond the budget were refused at once; the others wait for their clients.
  int refused = 0;
  for (auto& c : idle) {
    const auto reply = c->read(100ms);
    if (reply && reply->status == 503) {
      ++refused;
      EXPECT_EQ(reply->body.rfind("too many history answers being sent", 0), 0u) << reply->body;
    }
  }
  std::printf("%d of 40 history queries refused\n", refused);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace nodeagent::fault

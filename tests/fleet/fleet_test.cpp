// The fleet's documents are written a piece at a time while the store writer goes on updating
// the fleet: each must show the fleet of one moment, whole and well formed.

#include "fleet/fleet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nodeagent::collector {
namespace {

namespace json = boost::json;

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kT0 = 1'760'000'000 * kSecond;

std::string wholeDocument(const DocumentPieces& pieces) {
  std::string out;
  while (pieces(out)) {
  }
  return out;
}

NodeStatus status(int i, const std::string& height) {
  NodeStatus s;
  s.NodeID = "node-" + std::to_string(10000 + i);
  s.DiskInfos = {{"/", 50, 100, 50}, {"/data", 60, 100, 40}};
  s.PrivateIP = "10.0.0." + std::to_string(i % 250);
  s.PublicIP = "unknown";
  s.Height = height;
  s.Timestamp = Time{1760000000, 0, 0};
  return s;
}

TEST(FleetDocuments, ShowTheFleetAsItWasWhenTakenWhateverChangesWhileTheyAreWritten) {
  constexpr int kNodes = 500;
  constexpr std::size_t kPiece = 16 * 1024;  // several pieces
  Fleet fleet(FleetOptions{});
  for (int i = 0; i < kNodes; ++i) fleet.update(status(i, "100"), kT0);

  const Nanos now = kT0 + kSecond;
  auto nodes = fleet.nodesJson(now, kPiece);
  auto metrics = fleet.prometheus(now, kPiece);
  std::string nodesText, metricsText;
  ASSERT_TRUE(nodes(nodesText));
  ASSERT_TRUE(metrics(metricsText));
  EXPECT_LE(nodesText.size(), kPiece + 4096);

  // Meanwhile every node reports a new height from a new address, one more node arrives, and
  // every node but that one is forgotten.
  for (int i = 0; i < kNodes; ++i) {
    NodeStatus s = status(i, "200");
    s.PrivateIP = "192.168.0.1";
    fleet.update(std::move(s), kT0 + 2 * kSecond);
  }
  fleet.update(status(kNodes, "300"), kT0 + 3 * kSecond);
  EXPECT_EQ(fleet.prune(kT0 + 3 * kSecond), static_cast<std::size_t>(kNodes));

  int pieces = 1;
  while (nodes(nodesText)) ++pieces;
  EXPECT_GE(pieces, 4);
  while (metrics(metricsText)) {
  }

  const json::value doc = json::parse(nodesText);
  const auto& list = doc.at("nodes").as_array();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(doc.at("totals").at("current").as_int64(), kNodes);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].at("node_id").as_string(), "node-" + std::to_string(10000 + i));
    EXPECT_EQ(list[i].at("height").as_string(), "100");
    EXPECT_FALSE(list[i].at("duplicate_private_ip").as_bool());
  }
  // Each family once, with all its samples together.
  EXPECT_EQ(metricsText.find("# TYPE nodeagent_node_height gauge"),
            metricsText.rfind("# TYPE nodeagent_node_height gauge"));
  EXPECT_NE(metricsText.find("nodeagent_node_height{node_id=\"node-10499\"} 100\n"),
            std::string::npos);
  EXPECT_EQ(metricsText.find(" 200\n"), std::string::npos);

  // The fleet as it is now: the one node left, with what it sent.
  const json::value after = json::parse(wholeDocument(fleet.nodesJson(kT0 + 3 * kSecond)));
  ASSERT_EQ(after.at("nodes").as_array().size(), 1u);
  EXPECT_EQ(after.at("nodes").at(0).at("height").as_string(), "300");
  EXPECT_EQ(wholeDocument(fleet.prometheus(now)).find("node-10000"), std::string::npos);
}

store::NodeState stored(int i, const std::string& height, Nanos at) {
  store::NodeState s;
  s.latest.status = status(i, height);
  s.latest.receivedAt = at;
  s.firstSeen = at;
  s.heightChangedAt = at;
  return s;
}

json::object nodeOf(const Fleet& fleet, Nanos now) {
  const json::value doc = json::parse(wholeDocument(fleet.nodesJson(now)));
  return doc.at("nodes").at(0).as_object();
}

// A report stamped ahead by a clock that has been set back since: stale at once when it is
// further ahead than -stale-after, and replaced by the next report, also one the store took
// through another collector; an ordinary older state read from the store replaces nothing.
TEST(FleetClock, AReportStampedAheadKeepsNoNodeCurrentAndGivesWayToTheNext) {
  FleetOptions options;
  options.staleAfter = 30 * kSecond;
  const Nanos day = 86400 * kSecond;
  Fleet fleet(options);
  fleet.update(status(0, "100"), kT0 + day);
  json::object node = nodeOf(fleet, kT0);
  EXPECT_TRUE(node.at("stale").as_bool());
  EXPECT_EQ(node.at("state").as_string(), "stale");
  EXPECT_EQ(node.at("seconds_since_report").to_number<double>(), -86400.0);
  // Ahead by less than -stale-after: current until that long after its stamp.
  Fleet near(options);
  near.update(status(0, "100"), kT0 + 20 * kSecond);
  EXPECT_FALSE(nodeOf(near, kT0).at("stale").as_bool());
  EXPECT_TRUE(nodeOf(near, kT0 + 51 * kSecond).at("stale").as_bool());

  // The store's state, replaced by another collector's report, is taken.
  EXPECT_EQ(fleet.merge({stored(0, "101", kT0)}, kT0 + kSecond), 1u);
  node = nodeOf(fleet, kT0 + kSecond);
  EXPECT_EQ(node.at("height").as_string(), "101");
  EXPECT_FALSE(node.at("stale").as_bool());
  // An older stored state, read before this collector's latest was stored, is not.
  fleet.update(status(0, "102"), kT0 + 60 * kSecond);
  EXPECT_EQ(fleet.merge({stored(0, "101", kT0)}, kT0 + 61 * kSecond), 0u);
  EXPECT_EQ(nodeOf(fleet, kT0 + 61 * kSecond).at("height").as_string(), "102");

  // A report of this collector replaces one stamped ahead, and the height's time with it.
  fleet.update(status(0, "104"), kT0 + 2 * day);
  fleet.update(status(0, "104"), kT0 + 62 * kSecond);
  node = nodeOf(fleet, kT0 + 62 * kSecond);
  EXPECT_EQ(node.at("seconds_since_report").to_number<double>(), 0.0);
  EXPECT_EQ(node.at("seconds_since_height_change").to_number<double>(), 0.0);
  // A late one within kClockStepLimit does not.
  fleet.update(status(0, "103"), kT0 + 55 * kSecond);
  EXPECT_EQ(nodeOf(fleet, kT0 + 62 * kSecond).at("height").as_string(), "104");
}

TEST(FleetDocuments, AnEmptyFleetIsAWholeDocument) {
  Fleet fleet(FleetOptions{});
  const json::value doc = json::parse(wholeDocument(fleet.nodesJson(kT0)));
  EXPECT_EQ(doc.at("nodes").as_array().size(), 0u);
  EXPECT_EQ(doc.at("totals").at("nodes").as_int64(), 0);
  const std::string metrics = wholeDocument(fleet.prometheus(kT0));
  EXPECT_NE(metrics.find("# TYPE nodeagent_node_stale gauge\n"), std::string::npos);
}

Fleet::Admission admitted(Fleet& fleet, const NodeStatus& s, Nanos now) {
  auto r = fleet.admit(s, now);
  if (auto* refusal = std::get_if<FleetRefusal>(&r)) {
    ADD_FAILURE() << "refused: " << refusal->text;
    return {};
  }
  return std::move(std::get<Fleet::Admission>(r));
}

std::optional<FleetRefusal> refusalOf(Fleet& fleet, const NodeStatus& s, Nanos now) {
  auto r = fleet.admit(s, now);
  if (auto* refusal = std::get_if<FleetRefusal>(&r)) return *refusal;
  return std::nullopt;
}

std::vector<DiskInfo> disks(int first, int count, std::size_t length = 1) {
  std::vector<DiskInfo> out;
  for (int i = first; i < first + count; ++i) {
    std::string path = "/d" + std::to_string(i);
    path.resize(std::max(path.size(), length), '\n');
    out.push_back(DiskInfo{path, 1.5, 1ull << 40, 1ull << 39});
  }
  return out;
}

// A node's cost is what the budgets hold it to: never less than its memory or its share of
// either document, whatever its texts (escapes make a text up to six times longer in the
// fleet view, labels up to twice in /metrics), and not far above the larger share.
TEST(FleetAdmission, ANodesCostCoversItsShareOfEachDocument) {
  struct Case {
    std::string name;
    NodeStatus node;
  };
  std::vector<Case> cases;
  cases.push_back({"typical", status(1, "21000000")});
  NodeStatus real = status(2, "fetch error:" + std::string(8200, '<'));
  real.PublicIP = std::string(4099, '"');
  cases.push_back({"a real agent's largest texts", real});
  NodeStatus controls = status(3, std::string(8212, '\x01'));
  controls.NodeID = std::string(256, '\x02');
  controls.PrivateIP = std::string(256, '\x03');
  controls.PublicIP = std::string(4099, '\x04');
  cases.push_back({"control characters everywhere", controls});
  NodeStatus many = status(4, "7");
  many.DiskInfos = disks(0, 64, 200);
  many.NodeID = std::string(256, '\\');
  cases.push_back({"64 disks with escaped labels", many});

  const Nanos now = kT0 + kSecond;
  Fleet empty(FleetOptions{});
  const std::size_t emptyNodes = wholeDocument(empty.nodesJson(now)).size();
  const std::size_t emptyMetrics = wholeDocument(empty.prometheus(now)).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet(FleetOptions{});
    fleet.update(c.node, kT0);
    const std::size_t nodes = wholeDocument(fleet.nodesJson(now)).size() - emptyNodes;
    const std::size_t metrics = wholeDocument(fleet.prometheus(now)).size() - emptyMetrics;
    EXPECT_GE(fleet.bytes(), nodes);
    EXPECT_GE(fleet.bytes(), metrics);
    EXPECT_LE(fleet.bytes(), 2 * std::max(nodes, metrics) + 2048);
  }
}

// A place taken by a report that is never stored comes back: a slot among -max-nodes and the
// bytes held against the fleet's budget.
TEST(FleetAdmission, APlaceIsGivenBackWhenItsReportIsNotStored) {
  FleetOptions options;
  options.maxNodes = 1;
  Fleet fleet(options);
  {
    Fleet::Admission first = admitted(fleet, status(1, "1"), kT0);
    const auto second = refusalOf(fleet, status(2, "1"), kT0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, FleetRefusal::Kind::TooManyNodes);
    EXPECT_GT(fleet.bytes(), 0u);
    EXPECT_EQ(fleet.size(), 0u);
  }
  EXPECT_EQ(fleet.bytes(), 0u);
  fleet.update(status(2, "1"), kT0, admitted(fleet, status(2, "1"), kT0));
  EXPECT_EQ(fleet.size(), 1u);
  const std::size_t cost = fleet.bytes();
  // Reports of a known node need no slot; the larger one in flight holds its own size.
  {
    NodeStatus larger = status(2, std::string(4000, '9'));
    Fleet::Admission inFlight = admitted(fleet, larger, kT0 + kSecond);
    EXPECT_GT(fleet.bytes(), 4000u);
    fleet.update(status(2, "2"), kT0 + kSecond, admitted(fleet, status(2, "2"), kT0 + kSecond));
    EXPECT_GT(fleet.bytes(), 4000u);
  }
  EXPECT_EQ(fleet.bytes(), cost);
}

// Distinct disk paths are counted over a day: a node's own paths go on being taken, a new one
// beyond the cap waits until enough of the others went unreported for that long.
TEST(FleetAdmission, DiskPathsAreCappedWithinTheirWindow) {
  constexpr Nanos kHour = 3600 * kSecond;
  Fleet fleet(FleetOptions{});
  auto report = [](int first, int count) {
    NodeStatus s = status(1, "1");
    s.DiskInfos = disks(first, count);
    return s;
  };
  fleet.update(report(0, 64), kT0, admitted(fleet, report(0, 64), kT0));
  fleet.update(report(64, 64), kT0 + kHour, admitted(fleet, report(64, 64), kT0 + kHour));
  // The same paths again, and the first ones reported a second time, renew nothing but those.
  (void)admitted(fleet, report(64, 64), kT0 + 2 * kHour);

  const auto refused = refusalOf(fleet, report(127, 2), kT0 + 23 * kHour);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, FleetRefusal::Kind::TooManyDiskPaths);
  EXPECT_EQ(refused->status, 429u);
  EXPECT_EQ(refused->retryIn, kHour);  // when the first 64 age out
  // Known paths go on being taken, listed twice or not, and each report renews its own.
  NodeStatus twice = report(64, 64);
  const std::vector<DiskInfo> once = twice.DiskInfos;
  twice.DiskInfos.insert(twice.DiskInfos.end(), once.begin(), once.end());
  const auto again = refusalOf(fleet, twice, kT0 + 23 * kHour);
  EXPECT_FALSE(again) << again->text;
  // A day after the first 64 were last reported, 64 new ones fit; one more does not until the
  // renewed ones age out.
  EXPECT_FALSE(refusalOf(fleet, report(200, 64), kT0 + 24 * kHour + kSecond));
  const auto full = refusalOf(fleet, report(300, 1), kT0 + 24 * kHour + 2 * kSecond);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->retryIn, 23 * kHour - 2 * kSecond);
}

// The store writer replaces nodes while serving threads write documents from them and drop
// them: no node may change while a reader can still read it (the ThreadSanitizer build sees any
// such access), and every document is whole.
TEST(FleetUpdates, ReadersNeverSeeANodeChangeUnderThem) {
  constexpr int kNodes = 40;
  Fleet fleet(FleetOptions{});
  for (int i = 0; i < kNodes; ++i) fleet.update(status(i, "0"), kT0);
  std::atomic<bool> done{false};
  std::atomic<int> documents{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        const Nanos now = kT0 + kSecond;
        std::string out;
        if (r == 0) {
          out = wholeDocument(fleet.nodesJson(now, 2048));
          const json::value doc = json::parse(out);
          EXPECT_EQ(doc.at("nodes").as_array().size(), static_cast<std::size_t>(kNodes));
        } else if (r == 1) {
          out = wholeDocument(fleet.prometheus(now, 2048));
          EXPECT_EQ(out.back(), '\n');
        } else {
          EXPECT_TRUE(fleet.appendNodeJson(out, "node-10007", now));
        }
        ++documents;
      }
    });
  }
  for (int round = 1; round <= 300 || documents.load() < 30; ++round) {
    for (int i = 0; i < kNodes; ++i) {
      NodeStatus s = status(i, std::to_string(round));
      s.PrivateIP = "10.1.0." + std::to_string(round % 3);
      fleet.update(std::move(s), kT0 + round);
    }
  }
  done = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace nodeagent::collector

// The fleet's documents are written a piece at a time while the store writer goes on updating
// the fleet: each must show the fleet of one moment, whole and well formed.

#include "collector/fleet.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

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

}  // namespace
}  // namespace nodeagent::collector

// What the fleet view shows of each node's estimates: a disk's time to full, the height rate
// and a lagging node's catch-up, a height gone back, the clock offset, availability, and what
// a node that went silent keeps showing; in /api/nodes and in /metrics.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet.hpp"

namespace nodeagent::collector {
namespace {

namespace json = boost::json;

// Feeds simulated reports into a Fleet on a made-up clock and checks the figures it derives from
// them. The fixture sends two hours of reports from four nodes, and its tests read the result back
// through nodesJson and prometheus, joined by whole(), or directly through foresight(). The other
// tests build a small fleet of their own to cover a missing height, availability shares and
// history loaded at start. Times are passed in as arguments, so results depend on the order of
// updates and the moment asked about, not on how fast the test runs.
constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kMinute = 60 * kSecond;
// Divisible by 60, so kT0 and the times a whole number of minutes after it fall on a minute
// boundary.
constexpr Nanos kT0 = 1'760'000'040 * kSecond;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Each call appends the next piece to the same string and a false return ends the document, so the
// string must be kept across calls.
std::string whole(const DocumentPieces& pieces) {
  std::string out;
  while (pieces(out)) {
  }
  return out;
}

// Only the free bytes of /data vary; its used percent stays at 50, so a forecast cannot come from
// the percentage. stampedAt is the node's own clock. The arrival time goes to update() separately,
// and the difference between the two is the clock offset.
NodeStatus report(const std::string& id, std::string height, std::uint64_t free, Nanos stampedAt) {
  NodeStatus s;
  s.NodeID = id;
  s.DiskInfos = {{"/", 10, 1000 * kGiB, 900 * kGiB}, {"/data", 50, 1000 * kGiB, free}};
  s.PrivateIP = "10.0.0.1";
  s.PublicIP = "unknown";
  s.Height = std::move(height);
  s.Timestamp = Time{stampedAt / kSecond, static_cast<std::int32_t>(stampedAt % kSecond), 0};
  return s;
}

// The result refers into doc, so doc must outlive it and must not be reassigned while it is in
// use.
const json::value& nodeOf(const json::value& doc, const std::string& id) {
  for (const auto& n : doc.at("nodes").as_array())
    if (n.at("node_id").as_string() == id) return n;
  // ADD_FAILURE does not leave the function, so a valid reference is still needed. The static null
  // outlives the call, and looking up a member on it throws.
  ADD_FAILURE() << "no node " << id;
  static const json::value none;
  return none;
}

// Two hours of reports a minute apart: "head" at 5 blocks a minute with its data disk filling
// by a GiB a minute and its clock 3 s ahead; "syncing" from 60,000 blocks behind, gaining 400 a
// minute; "flat" level with the head, its disks standing still; "gone" silent since an hour
// with the head then 100 blocks ahead.
class FleetForesight : public ::testing::Test {
 protected:
  void SetUp() override {
    Nanos at = kT0;
    // Runs 121 rounds, the last at kT0 + 120 minutes. By then the head is at 1,000,600, its /data
    // disk has 500 - 120 = 380 GiB free, and "syncing" is at 988,600.
    for (int m = 0; m <= 120; ++m, at += kMinute) {
      const std::int64_t head = 1'000'000 + 5 * m;
      // The offset is stamp minus arrival: +3 s here, and -1 s for "syncing", whose reports arrive
      // a second after their stamp.
      fleet_.update(report("head", std::to_string(head), (500 - m) * kGiB, at + 3 * kSecond), at);
      fleet_.update(report("syncing", std::to_string(head - 60'000 + 400 * m), 500 * kGiB, at),
                    at + kSecond);
      fleet_.update(report("flat", std::to_string(head), 500 * kGiB, at), at + 2 * kSecond);
      // The last report of "gone" has height 1,000,200 while the head stands at 1,000,300.
      if (m <= 60) fleet_.update(report("gone", std::to_string(head - 100), 500 * kGiB, at), at);
    }
    // The loop leaves at one minute past the last round, so this is ten seconds after that round.
    now_ = at - kMinute + 10 * kSecond;
  }

  Fleet fleet_{FleetOptions{}};
  Nanos now_ = 0;
};

TEST_F(FleetForesight, TheFleetViewShowsEachEstimate) {
  const json::value doc = json::parse(whole(fleet_.nodesJson(now_)));
  const json::value& head = nodeOf(doc, "head");
  const auto& disks = head.at("disk_infos").as_array();
  // "/" has 900 GiB free in each report, so there is no rate to project from, and the member is
  // null rather than zero.
  EXPECT_TRUE(disks[0].at("full_in_seconds").is_null()) << "standing still";
  // 380 GiB left at a GiB a minute, judged ten seconds after the last report.
  EXPECT_NEAR(disks[1].at("full_in_seconds").to_number<double>(), 380 * 60 - 10, 60);
  EXPECT_NEAR(head.at("height_rate_per_minute").to_number<double>(), 5, 0.1);
  EXPECT_NEAR(head.at("clock_offset_seconds").to_number<double>(), 3, 0.001);
  EXPECT_EQ(head.at("height_lag").as_int64(), 0);
  EXPECT_FALSE(head.at("syncing").as_bool());
  // With no lag there is nothing to catch up, which shows as null, not as 0 seconds.
  EXPECT_TRUE(head.at("catch_up_seconds").is_null());
  EXPECT_TRUE(head.at("height_regressed").is_null());

  const json::value& syncing = nodeOf(doc, "syncing");
  EXPECT_TRUE(syncing.at("syncing").as_bool());
  // The node's own rate: the head's 5 a minute plus the 400 it gains on it.
  EXPECT_NEAR(syncing.at("height_rate_per_minute").to_number<double>(), 405, 0.1);
  // 12,000 blocks behind, gaining 400 a minute: half an hour.
  EXPECT_EQ(syncing.at("height_lag").as_int64(), 12'000);
  // The divisor is the gain on the head, not the node's own rate: 12,000 / 405 would give about
  // 1778 s, outside the tolerance.
  EXPECT_NEAR(syncing.at("catch_up_seconds").to_number<double>(), 1800, 5);
  EXPECT_NEAR(syncing.at("clock_offset_seconds").to_number<double>(), -1, 0.001);

  const json::value& flat = nodeOf(doc, "flat");
  EXPECT_FALSE(flat.at("syncing").as_bool());
  EXPECT_TRUE(flat.at("disk_infos").at(1).at("full_in_seconds").is_null());
  // The rate of the group's highest node, not the 405 of its fastest climber.
  EXPECT_EQ(doc.at("groups").at(0).at("head_rate_per_minute").to_number<double>(), 5);

  // Silent for an hour: its lag and height age as of its last report, not the live fleet's.
  const json::value& gone = nodeOf(doc, "gone");
  EXPECT_TRUE(gone.at("stale").as_bool());
  // 1,000,300 - 1,000,200, both as of minute 60. Measured against the present head of 1,000,600 it
  // would be 400.
  EXPECT_EQ(gone.at("height_lag").as_int64(), 100);
  // Its last report raised the height by 5, so the height's age at that moment was zero.
  EXPECT_EQ(gone.at("seconds_since_height_change").to_number<double>(), 0);
  EXPECT_FALSE(gone.at("syncing").as_bool());
  EXPECT_TRUE(gone.at("availability_24h").is_null()) << "no look at the store yet";
}

TEST_F(FleetForesight, MetricsShowTheSameEstimates) {
  const std::string metrics = whole(fleet_.prometheus(now_));
  // The newline ending each expected line pins the whole value: " 3" followed by a newline does
  // not match 3.5 or 30.
  for (const std::string line : {
           "# TYPE nodeagent_node_height_regressions_total counter\n",
           "nodeagent_node_height_regressions_total{node_id=\"head\"} 0\n",
           "nodeagent_node_height_regressed{node_id=\"head\"} 0\n",
           "nodeagent_node_clock_offset_seconds{node_id=\"head\"} 3\n",
           "nodeagent_node_height_rate_per_minute{node_id=\"head\"} 5\n",
           "nodeagent_node_syncing{node_id=\"syncing\"} 1\n",
           "nodeagent_node_syncing{node_id=\"flat\"} 0\n",
           "nodeagent_node_height_lag{node_id=\"gone\"} 100\n",
       })
    EXPECT_NE(metrics.find(line), std::string::npos) << line;
  // The pattern stops at the space before the value, so only the presence of the sample is
  // checked.
  EXPECT_NE(metrics.find("nodeagent_node_disk_full_in_seconds{node_id=\"head\",path=\"/data\"} "),
            std::string::npos);
  EXPECT_EQ(metrics.find("nodeagent_node_disk_full_in_seconds{node_id=\"head\",path=\"/\"}"),
            std::string::npos)
      << "no sample for a disk without a forecast";
  EXPECT_NE(metrics.find("nodeagent_node_catch_up_seconds{node_id=\"syncing\"} "),
            std::string::npos);
  // Where the JSON shows null, the metrics leave the sample out.
  EXPECT_EQ(metrics.find("nodeagent_node_catch_up_seconds{node_id=\"flat\"}"), std::string::npos);
}

TEST_F(FleetForesight, AHeightGoneBackStandsUntilItPassesItsHighest) {
  const Nanos at = now_ + kMinute;
  fleet_.update(report("flat", "3", 500 * kGiB, at), at);
  json::value doc = json::parse(whole(fleet_.nodesJson(at)));
  const json::value& flat = nodeOf(doc, "flat");
  ASSERT_TRUE(flat.at("height_regressed").is_object());
  // "from" is the height held before the drop, the one the node must pass again for the mark to
  // clear.
  EXPECT_EQ(flat.at("height_regressed").at("from").as_int64(), 1'000'600);
  EXPECT_EQ(flat.at("height_regressed").at("to").as_int64(), 3);
  EXPECT_EQ(flat.at("height_regressions").as_int64(), 1);
  EXPECT_NE(
      whole(fleet_.prometheus(at)).find("nodeagent_node_height_regressed{node_id=\"flat\"} 1\n"),
      std::string::npos);
  const auto facts = fleet_.foresight(at);
  ASSERT_TRUE(facts.at("flat").drop);
  EXPECT_FALSE(facts.at("head").drop);
  // "/" has no forecast and is left out of the list, so /data is the only entry. The ASSERT stops
  // the test before index 0 is read from an empty list.
  ASSERT_EQ(facts.at("head").disksFullIn.size(), 1u);
  EXPECT_EQ(facts.at("head").disksFullIn[0].first, "/data");
  EXPECT_FALSE(facts.at("syncing").gaining) << "silent for a minute now";
  // Same fleet, earlier moment: the last report of "syncing" is 9 s old at now_ and 69 s old at
  // "at". Gaining therefore depends on the time passed in as well as on the reports.
  EXPECT_TRUE(fleet_.foresight(now_).at("syncing").gaining);
  EXPECT_FALSE(fleet_.foresight(now_).at("flat").gaining);

  fleet_.update(report("flat", "1000601", 500 * kGiB, at + kMinute), at + kMinute);
  // Reassigning doc destroys the nodes that the reference "flat" points to, so the checks below
  // look the node up again.
  doc = json::parse(whole(fleet_.nodesJson(at + kMinute)));
  EXPECT_TRUE(nodeOf(doc, "flat").at("height_regressed").is_null()) << "back past 1,000,600";
  // The count is a running total: clearing the mark does not lower it, and the climb from 3 to
  // 1,000,601 does not raise it.
  EXPECT_EQ(nodeOf(doc, "flat").at("height_regressions").as_int64(), 1);
}

TEST(FleetForesightNoHeight, ANodeWithoutAHeightShowsNoHeightAge) {
  Fleet fleet(FleetOptions{});
  fleet.update(report("host", "N/A", kGiB, kT0), kT0);
  // Five minutes after the report the age is still null: without a numeric height there is no
  // change to count from.
  const json::value doc = json::parse(whole(fleet.nodesJson(kT0 + 5 * kMinute)));
  EXPECT_TRUE(nodeOf(doc, "host").at("seconds_since_height_change").is_null());
  EXPECT_TRUE(nodeOf(doc, "host").at("height_lag").is_null());
  // The opening brace limits the search to samples, so a TYPE line for the same metric would not
  // match.
  EXPECT_EQ(whole(fleet.prometheus(kT0)).find("nodeagent_node_seconds_since_height_change{"),
            std::string::npos);
}

TEST(FleetForesightAvailability, SharesFromTheLastLookAtTheStore) {
  Fleet fleet(FleetOptions{});
  fleet.update(report("a", "1", kGiB, kT0), kT0);
  fleet.update(report("b", "1", kGiB, kT0), kT0);
  auto shares = std::make_shared<AvailabilityShares>();
  // The pair holds the 24-hour share first and the 7-day share second. "b" gets no entry and must
  // show null.
  shares->nodes["a"] = {0.99931, 0.5};
  fleet.setAvailability(shares);
  const json::value doc = json::parse(whole(fleet.nodesJson(kT0)));
  EXPECT_DOUBLE_EQ(nodeOf(doc, "a").at("availability_24h").to_number<double>(), 0.99931);
  EXPECT_DOUBLE_EQ(nodeOf(doc, "a").at("availability_7d").to_number<double>(), 0.5);
  EXPECT_TRUE(nodeOf(doc, "b").at("availability_7d").is_null());
  const std::string metrics = whole(fleet.prometheus(kT0));
  EXPECT_NE(
      metrics.find("nodeagent_node_availability_ratio{node_id=\"a\",window=\"24h\"} 0.99931\n"),
      std::string::npos)
      << metrics;
}

// Each node gets its own shares however the nodes with and without them alternate, in every
// document and in pieces small enough to end between nodes (the shares are walked in the
// nodes' order).
TEST(FleetForesightAvailability, EachNodeItsOwnSharesAmongNodesWithout) {
  Fleet fleet(FleetOptions{});
  // In sorted order, with "e1" right after "e", whose name is its prefix, so a comparison by
  // prefix would mix them up.
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "e1", "f"};
  for (const std::string& id : ids) fleet.update(report(id, "1", kGiB, kT0), kT0);
  // The entries below include one name that sorts between two nodes ("c0") and one after them all
  // ("z"). A walk in step has to skip "c0" without giving its 0.5 to "d".
  auto shares = std::make_shared<AvailabilityShares>();
  // "c0" and "z" are not in the fleet; "a", "c" and "f" have no shares.
  shares->nodes = AvailabilityShares::ByNode({{"z", {0.9, 0.1}},
                                              {"e1", {0.6, 0.4}},
                                              {"b", {0.25, 0.75}},
                                              {"c0", {0.5, 0.5}},
                                              {"d", {std::nullopt, 0.125}},
                                              {"e", {0.375, std::nullopt}}});
  fleet.setAvailability(shares);
  // Either window can be missing by itself: "d" has only the 7-day share and "e" only the 24-hour
  // one.
  const std::map<std::string, std::pair<json::value, json::value>> want = {
      {"a", {nullptr, nullptr}}, {"b", {0.25, 0.75}},     {"c", {nullptr, nullptr}},
      {"d", {nullptr, 0.125}},   {"e", {0.375, nullptr}}, {"e1", {0.6, 0.4}},
      {"f", {nullptr, nullptr}}};
  // The content must not depend on where pieces end, so the same expectations run for both sizes.
  for (const std::size_t piece : {std::size_t{1}, kDocumentPiece}) {
    const json::value doc = json::parse(whole(fleet.nodesJson(kT0, piece)));
    const std::string metrics = whole(fleet.prometheus(kT0, piece));
    // Inside this loop "shares" is the expected pair and hides the shared pointer of the same name
    // above.
    for (const auto& [id, shares] : want) {
      // Shares are written with a few digits.
      const auto near = [](const json::value& got, const json::value& share) {
        // Null matches only null, so a share of 0 does not pass for a missing one.
        if (share.is_null() || got.is_null()) return share.is_null() && got.is_null();
        return std::abs(got.to_number<double>() - share.to_number<double>()) < 1e-9;
      };
      EXPECT_TRUE(near(nodeOf(doc, id).at("availability_24h"), shares.first)) << id << " " << piece;
      EXPECT_TRUE(near(nodeOf(doc, id).at("availability_7d"), shares.second)) << id << " " << piece;
      // The capture id = id copies the structured binding, which a C++17 lambda cannot capture
      // directly.
      const auto sample = [&, id = id](const char* window) {
        return metrics.find("nodeagent_node_availability_ratio{node_id=\"" + id + "\",window=\"" +
                            window + "\"}") != std::string::npos;
      };
      EXPECT_EQ(sample("24h"), !shares.first.is_null()) << id;
      EXPECT_EQ(sample("7d"), !shares.second.is_null()) << id;
    }
  }
}

// A collector that starts knows the node's last hours from the store: the forecast is there
// before the first new report.
TEST(FleetForesightHistory, PrimedFromTheStoresHistory) {
  Fleet fleet(FleetOptions{});
  const Nanos at = kT0 + 120 * kMinute;
  store::NodeState state;
  state.latest.status = report("n", "1600", 380 * kGiB, at);
  state.latest.receivedAt = at;
  state.firstSeen = kT0;
  state.heightChangedAt = at;
  ASSERT_EQ(fleet.load({state}), 0u);
  json::value doc = json::parse(whole(fleet.nodesJson(at)));
  // The stored state holds a single free-space reading, too little for a rate.
  EXPECT_TRUE(nodeOf(doc, "n").at("disk_infos").at(1).at("full_in_seconds").is_null());

  store::History h;
  store::DiskSeries data{"/data", {}};
  // The points stop a minute before the loaded state: m = 119 gives height 1595 and 381 GiB free,
  // and the state continues with 1600 and 380.
  for (int m = 0; m < 120; ++m) {
    store::Point p;
    p.time = kT0 + m * kMinute;
    p.heightNumber = 1000 + 5 * m;
    h.points.push_back(p);
    store::DiskPoint d;
    d.time = p.time;
    d.free.mean = static_cast<double>((500 - m) * kGiB);
    d.total.mean = static_cast<double>(1000 * kGiB);
    data.points.push_back(d);
  }
  h.disks.push_back(data);
  // The node must be loaded first: prime returns false for one the fleet does not hold, as "other"
  // shows.
  ASSERT_TRUE(fleet.prime("n", h));
  EXPECT_FALSE(fleet.prime("other", h));
  doc = json::parse(whole(fleet.nodesJson(at)));
  EXPECT_NEAR(nodeOf(doc, "n").at("disk_infos").at(1).at("full_in_seconds").to_number<double>(),
              380 * 60, 120);
  EXPECT_NEAR(nodeOf(doc, "n").at("height_rate_per_minute").to_number<double>(), 5, 0.1);
}

}  // namespace
}  // namespace nodeagent::collector

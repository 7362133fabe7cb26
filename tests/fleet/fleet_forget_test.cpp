// A node forgotten by the store leaves the fleet view and its budgets at once; a report of it
// still in flight (admitted before the forget, published after) or a stored state read before
// the forget does not bring it back, and a report that arrived after the forget does, as a new
// node.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "fleet/fleet.hpp"

namespace nodeagent::collector {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kT0 = 1'760'000'000 * kSecond;

NodeStatus status(const std::string& id) {
  NodeStatus s;
  s.NodeID = id;
  s.DiskInfos = {{"/", 50, 100, 50}};
  s.PrivateIP = "10.0.0.1";
  s.PublicIP = "unknown";
  s.Height = "100";
  return s;
}

TEST(FleetForget, TheNodeLeavesAtOnceAndOnlyALaterReportBringsItBack) {
  Fleet fleet(FleetOptions{});
  fleet.update(status("gone"), kT0);
  fleet.update(status("kept"), kT0);
  const std::size_t oneNode = fleet.bytes() / 2;
  // A report of it admitted before the forget, stored and published after it.
  auto admitted = fleet.admit(status("gone"), kT0 + kSecond);
  ASSERT_TRUE(std::holds_alternative<Fleet::Admission>(admitted));

  EXPECT_TRUE(fleet.forget("gone", kT0 + 2 * kSecond));
  EXPECT_EQ(fleet.size(), 1u);
  EXPECT_FALSE(fleet.latestArrival("gone"));
  fleet.update(status("gone"), kT0 + kSecond, std::move(std::get<Fleet::Admission>(admitted)));
  EXPECT_FALSE(fleet.latestArrival("gone")) << "a report from before the forget is not shown";
  EXPECT_EQ(fleet.size(), 1u);
  EXPECT_EQ(fleet.bytes(), oneNode) << "nothing of it stays charged";

  store::NodeState before;
  before.latest.status = status("gone");
  before.latest.receivedAt = kT0 + kSecond;
  before.firstSeen = kT0;
  EXPECT_EQ(fleet.merge({before}, kT0 + 3 * kSecond), 0u) << "a stored state read before it";
  EXPECT_FALSE(fleet.forget("gone", kT0 + 3 * kSecond)) << "gone already";
  EXPECT_FALSE(fleet.forget("never-seen", kT0 + 3 * kSecond));

  fleet.update(status("gone"), kT0 + 4 * kSecond);
  EXPECT_EQ(fleet.latestArrival("gone"), kT0 + 4 * kSecond);
  std::string node;
  ASSERT_TRUE(fleet.appendNodeJson(node, "gone", kT0 + 4 * kSecond));
  EXPECT_NE(node.find("\"first_seen\":\"2025-10-09T08:53:24Z\""), std::string::npos)
      << "first seen anew: " << node;
  EXPECT_FALSE(fleet.forget("gone", kT0 + 3 * kSecond)) << "a forget older than its report";
  EXPECT_EQ(fleet.size(), 2u);
}

}  // namespace
}  // namespace nodeagent::collector

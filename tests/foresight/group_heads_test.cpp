#include "foresight/group_heads.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nodeagent::foresight {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kStaleAfter = 30 * kSecond;

TEST(GroupHeadsTest, EachReportIsToldItsLagBehindTheLiveHead) {
  struct Row {
    std::string node;
    std::size_t group;
    std::optional<std::int64_t> height;
    Nanos at;  // seconds
    std::optional<std::int64_t> lag;
  };
  // In the order they arrive.
  const std::vector<Row> rows = {
      {"a", 0, 100, 0, 0},
      {"b", 0, 90, 1, 10},
      {"c", 1, 5, 1, 0},  // another group's head
      {"b", 0, 95, 10, 5},
      {"a", 0, 104, 20, 0},
      {"b", 0, 99, 25, 5},
      // "a" went silent at 104 and 104 stays the head until -stale-after after its report.
      {"b", 0, 101, 50, 3},
      // Then the head is the highest of those still reporting: "b" itself.
      {"b", 0, 102, 51, 0},
      {"d", 0, 80, 52, 22},
      // "a" back, higher: the head again.
      {"a", 0, 200, 60, 0},
      {"b", 0, 103, 61, 97},
      // A height that is no number has no lag, and leaves the ranking.
      {"a", 0, std::nullopt, 62, std::nullopt},
      {"b", 0, 104, 63, 0},
      {"c", 1, 4, 64, 0},
  };
  GroupHeads heads(kStaleAfter);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.node + " at " + std::to_string(r.at));
    EXPECT_EQ(heads.report(r.node, r.group, r.height, r.at * kSecond), r.lag);
  }
  heads.forget("b");
  EXPECT_EQ(heads.report("d", 0, 81, 64 * kSecond), 0) << "a forgotten head is no head";
  EXPECT_EQ(heads.nodes(), 2u);
}

}  // namespace
}  // namespace nodeagent::foresight

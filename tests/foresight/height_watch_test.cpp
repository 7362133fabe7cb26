#include "foresight/height_watch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nodeagent::foresight {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kHour = 3600 * kSecond;
constexpr Nanos kT0 = 1'700'000'000 * kSecond;
constexpr std::int64_t kBlocks = 2;
constexpr Nanos kHold = kHour;

struct Case {
  std::string name;
  std::vector<std::int64_t> heights;   // one report every 5 s from kT0
  std::optional<HeightDrop> standing;  // after the last, with AT as the report's index
  std::uint32_t drops = 0;
};

TEST(HeightWatchTest, DropsByMoreThanTheBlocks) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"rising", {100, 101, 102, 110}, std::nullopt, 0},
      {"stalled", {100, 100, 100}, std::nullopt, 0},
      {"back by 1", {100, 101, 100, 102}, std::nullopt, 0},
      {"a reorg of 2", {100, 102, 100}, std::nullopt, 0},
      {"back by 3", {100, 103, 100}, HeightDrop{103, 100, 2}, 1},
      {"back by 1,000", {5000, 5001, 4001}, HeightDrop{5001, 4001, 2}, 1},
      // A client on a fresh chain: from block 5,000 to 0, then its new chain's first blocks.
      {"a fresh chain", {5000, 0, 1, 2, 3}, HeightDrop{5000, 0, 1}, 1},
      {"back at the earlier highest still stands", {5000, 10, 5000}, HeightDrop{5000, 10, 1}, 1},
      {"passing the earlier highest ends it", {5000, 10, 4999, 5001}, std::nullopt, 1},
      // Measured from the first one's highest, not from where the node got to in between.
      {"a second drop before the first was made good",
       {5000, 10, 3000, 20},
       HeightDrop{5000, 20, 3},
       2},
      {"one after another", {5000, 10, 5001, 0}, HeightDrop{5001, 0, 3}, 2},
      {"heights at the ends of the range", {kMax, 0}, HeightDrop{kMax, 0, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeightWatch watch;
    Nanos at = kT0;
    for (const std::int64_t h : c.heights) watch.add(h, at, kBlocks, kHold), at += 5 * kSecond;
    const auto got = watch.standing(at, kHold);
    EXPECT_EQ(watch.drops(), c.drops);
    ASSERT_EQ(got.has_value(), c.standing.has_value());
    if (!got) continue;
    EXPECT_EQ(got->from, c.standing->from);
    EXPECT_EQ(got->to, c.standing->to);
    EXPECT_EQ(got->at, kT0 + c.standing->at * 5 * kSecond);
  }
}

TEST(HeightWatchTest, ADropStandsForItsHoldAtMost) {
  HeightWatch watch;
  watch.add(5000, kT0, kBlocks, kHold);
  watch.add(10, kT0 + kSecond, kBlocks, kHold);
  EXPECT_TRUE(watch.standing(kT0 + kSecond + kHold - 1, kHold));
  EXPECT_FALSE(watch.standing(kT0 + kSecond + kHold, kHold));

  // A drop after an old one is measured from where the node got to since.
  watch.add(3000, kT0 + 2 * kHold, kBlocks, kHold);
  watch.add(100, kT0 + 2 * kHold + kSecond, kBlocks, kHold);
  const auto second = watch.standing(kT0 + 2 * kHold + kSecond, kHold);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->from, 3000);
  EXPECT_EQ(watch.drops(), 2u);
}

}  // namespace
}  // namespace nodeagent::foresight

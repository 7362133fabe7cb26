#include "foresight/availability.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nodeagent::foresight {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kMinute = 60 * kSecond;
constexpr Nanos kDay = 24 * 60 * kMinute;
constexpr Nanos kNow = 28'333'333 * kMinute + 20 * kSecond;  // 20 s into a minute

TEST(AvailabilityTest, ShareOfTheMinutesSinceFirstSeen) {
  struct Case {
    std::string name;
    std::int64_t reported;
    Nanos from, firstSeen;
    std::int64_t minutes;  // of the window
    std::optional<double> share;
  };
  const Nanos weekAgo = kNow - 7 * kDay;
  const std::vector<Case> cases = {
      {"every minute of a week", 7 * 1440, weekAgo, weekAgo - kDay, 7 * 1440, 1.0},
      {"half of a day", 720, kNow - kDay, weekAgo, 1440, 0.5},
      {"none", 0, kNow - kDay, weekAgo, 1440, 0.0},
      // Added a day ago, reporting since: fully available, not a seventh.
      {"first seen a day into a week", 1440, weekAgo, kNow - kDay, 1440, 1.0},
      // First seen late in its minute: that minute counts, it holds the first report.
      {"first seen in the window's last minute", 1, weekAgo, kNow - 5 * kSecond - kMinute, 1, 1.0},
      {"first seen this minute: no whole minute yet", 0, weekAgo, kNow - 5 * kSecond, 0,
       std::nullopt},
      {"more minutes counted than the window holds", 2000, kNow - kDay, weekAgo, 1440, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowMinutes(c.from, kNow, c.firstSeen), c.minutes);
    const auto got = availability(c.reported, c.from, kNow, c.firstSeen);
    ASSERT_EQ(got.has_value(), c.share.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.share);
    }
  }
}

TEST(AvailabilityTest, MinutesBeforeTheEpochFloor) {
  EXPECT_EQ(minuteOf(-1), -kMinute);
  EXPECT_EQ(minuteOf(-kMinute), -kMinute);
  EXPECT_EQ(minuteOf(kMinute + 59 * kSecond), kMinute);
}

}  // namespace
}  // namespace nodeagent::foresight

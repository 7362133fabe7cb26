#include "foresight/clock_offset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nodeagent::foresight {
namespace {

constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSecond = store::kNanosPerSecond;

TEST(ClockOffsetTest, TheMedianOfTheLastFewReports) {
  struct Case {
    std::string name;
    std::vector<Nanos> offsets;  // oldest first
    std::optional<Nanos> median;
  };
  const std::vector<Case> cases = {
      {"none yet", {}, std::nullopt},
      {"one", {3 * kSecond}, 3 * kSecond},
      {"an even count: between the middle two", {1 * kSecond, 2 * kSecond}, 1500 * kMs},
      {"constant",
       {3 * kSecond, 3 * kSecond, 3 * kSecond, 3 * kSecond, 3 * kSecond, 3 * kSecond},
       3 * kSecond},
      // Network delay makes a few hundred milliseconds either way; one late report none.
      {"noisy",
       {-120 * kMs, 80 * kMs, -30 * kMs, 9 * kSecond, 40 * kMs, -60 * kMs, 10 * kMs},
       10 * kMs},
      // A clock drifting by a second a report: the median of the last five lags two behind.
      {"drifting",
       {0, 1 * kSecond, 2 * kSecond, 3 * kSecond, 4 * kSecond, 5 * kSecond, 6 * kSecond,
        7 * kSecond, 8 * kSecond, 9 * kSecond},
       7 * kSecond},
      {"a clock set right", {-90 * kSecond, -90 * kSecond, -90 * kSecond, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockOffset clock;
    for (const Nanos o : c.offsets) clock.add(o);
    EXPECT_EQ(clock.median(), c.median);
  }
}

TEST(ClockOffsetTest, TheStampMinusTheArrival) {
  const Nanos arrival = 1'700'000'000 * kSecond;
  Time stamp;
  stamp.unixSeconds = 1'700'000'002;
  stamp.nanos = 500'000'000;
  stamp.offsetSeconds = -5 * 3600;  // the host's zone says nothing of its clock
  EXPECT_EQ(clockOffsetOf(stamp, arrival), 2500 * kMs);
  stamp.unixSeconds = 1'699'999'940;
  stamp.nanos = 0;
  EXPECT_EQ(clockOffsetOf(stamp, arrival), -60 * kSecond);
  // The zero time (year 1) lies beyond the range of Nanos.
  EXPECT_EQ(clockOffsetOf(Time{}, arrival), -kMaxClockOffset);
  stamp.unixSeconds = 253402300799;  // 9999-12-31T23:59:59Z
  EXPECT_EQ(clockOffsetOf(stamp, arrival), kMaxClockOffset);
}

}  // namespace
}  // namespace nodeagent::foresight

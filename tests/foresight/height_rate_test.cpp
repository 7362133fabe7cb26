#include "foresight/height_rate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nodeagent::foresight {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kMinute = 60 * kSecond;
constexpr Nanos kT0 = 1'700'000'000 * kSecond;

struct Case {
  std::string name;
  Nanos every;                                         // a report this often
  Nanos length;                                        // for this long
  std::function<std::int64_t(double minutes)> height;  // at that many minutes
  std::optional<double> perMinute;
};

TEST(HeightRateTest, BlocksPerMinuteOverTheLastTenMinutes) {
  const std::vector<Case> cases = {
      {"a synced node of 12 s blocks", 5 * kSecond, 30 * kMinute,
       [](double m) { return static_cast<std::int64_t>(1'000'000 + m * 5); }, 5.0},
      {"stalled", 5 * kSecond, 30 * kMinute, [](double) { return 1'000'000; }, 0.0},
      {"syncing", 5 * kSecond, 30 * kMinute,
       [](double m) { return static_cast<std::int64_t>(m * 1800); }, 1800.0},
      // Fast until ten minutes ago, slow since: the rate is the slow one.
      {"the last ten minutes only", 5 * kSecond, 30 * kMinute,
       [](double m) { return static_cast<std::int64_t>(m < 20 ? m * 100 : 2000 + (m - 20) * 10); },
       10.0},
      {"a report a minute", kMinute, 30 * kMinute,
       [](double m) { return static_cast<std::int64_t>(m * 300); }, 300.0},
      // Reports further apart than the window tell no rate over it.
      {"a report every quarter hour", 15 * kMinute, 60 * kMinute,
       [](double m) { return static_cast<std::int64_t>(m * 2); }, std::nullopt},
      {"under a minute of reports", 5 * kSecond, 55 * kSecond,
       [](double m) { return static_cast<std::int64_t>(m * 60); }, std::nullopt},
      {"one report", 5 * kSecond, 5 * kSecond, [](double) { return 7; }, std::nullopt},
      // A drop starts the rate again: two minutes of the new chain at 30 a minute.
      {"after a drop", 5 * kSecond, 20 * kMinute + 5 * kSecond,
       [](double m) { return static_cast<std::int64_t>(m < 18 ? 100'000 + m * 5 : (m - 18) * 30); },
       30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeightRate rate;
    for (Nanos t = 0; t < c.length; t += c.every)
      rate.add(c.height(static_cast<double>(t) / kMinute), kT0 + t);
    const auto got = rate.perMinute();
    ASSERT_EQ(got.has_value(), c.perMinute.has_value()) << (got ? *got : -1);
    if (got) {
      EXPECT_NEAR(*got, *c.perMinute, 0.02 * *c.perMinute + 0.2);
    }
  }
}

// Heights are kept as blocks and milliseconds past the oldest kept: a jump beyond what those
// hold, or a report long after the last, leaves the rate of the reports since.
TEST(HeightRateTest, AJumpOrAPauseBeyondWhatIsKeptCountsFromThere) {
  struct Row {
    std::string name;
    std::int64_t jump;  // blocks
    Nanos pause;
  };
  for (const Row& r : {Row{"2^40 blocks on", std::int64_t{1} << 40, 5 * kSecond},
                       Row{"60 days later", 0, 60 * 24 * 60 * kMinute},
                       Row{"both", std::int64_t{1} << 33, 90 * 24 * 60 * kMinute}}) {
    SCOPED_TRACE(r.name);
    HeightRate rate;
    Nanos t = kT0;
    std::int64_t h = 1'000'000;
    for (int i = 0; i < 60; ++i, t += 5 * kSecond, h += 2) rate.add(h, t);
    t += r.pause;
    h += r.jump;
    // 12 minutes at 30 blocks a minute: the last ten minutes' rate.
    for (int i = 0; i <= 144; ++i, t += 5 * kSecond, h += 3) {
      rate.add(h, t);
      if (i == 24) {
        ASSERT_TRUE(rate.perMinute()) << "two minutes on";
        EXPECT_NEAR(*rate.perMinute(), 36, 0.5) << "two minutes on";
      }
    }
    ASSERT_TRUE(rate.perMinute());
    EXPECT_NEAR(*rate.perMinute(), 36, 0.5);
  }
}

TEST(HeightRateTest, AnOlderReportIsDropped) {
  HeightRate rate;
  rate.add(100, kT0);
  rate.add(200, kT0 + 2 * kMinute);
  rate.add(0, kT0 + kMinute);
  ASSERT_TRUE(rate.perMinute());
  EXPECT_DOUBLE_EQ(*rate.perMinute(), 50.0);
}

TEST(HeightRateTest, CatchUpAtTheDifferenceOfTheRates) {
  struct Row {
    std::string name;
    std::int64_t lag;
    std::optional<double> rate, headRate;
    bool gaining;
    std::optional<Nanos> in;
  };
  const std::vector<Row> rows = {
      // 18,000 blocks behind, 1,805 a minute against the head's 5: ten minutes.
      {"gaining", 18'000, 1805, 5, true, 10 * kMinute},
      {"a node as fast as the head is not gaining", 100, 5, 5, false, std::nullopt},
      {"a fraction of a block a minute is chance", 100, 5.5, 5, false, std::nullopt},
      {"slower than the head", 100, 3, 5, false, std::nullopt},
      {"not behind", 0, 1805, 5, true, std::nullopt},
      {"no rate of its own yet", 100, std::nullopt, 5, false, std::nullopt},
      {"no rate of the head's", 100, 1805, std::nullopt, false, std::nullopt},
      {"beyond any time Nanos hold", std::numeric_limits<std::int64_t>::max(), 6, 5, true,
       std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(gaining(r.rate, r.headRate), r.gaining);
    EXPECT_EQ(catchUpIn(r.lag, r.rate, r.headRate), r.in);
  }
}

}  // namespace
}  // namespace nodeagent::foresight

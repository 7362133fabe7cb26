/*
 * Checks the conversion between signed 64-bit nanosecond counts and duration text such as 1h30m,
 * in both directions. Tables of accepted and rejected texts pin down the parser's syntax and
 * range. The formatter's table also feeds its expected texts back through the parser, so the two
 * functions have to agree on each listed value. The last test covers a separate, coarser text made
 * from std::chrono milliseconds.
 */
#include "types/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace nodeagent {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1000 * kMs;
constexpr std::int64_t kMin = 60 * kS;
constexpr std::int64_t kH = 60 * kMin;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// One nanosecond further from zero than kMax, so a parser that built a positive signed count and
// negated it at the end would fail on this value.
constexpr std::int64_t kMinValue = std::numeric_limits<std::int64_t>::min();

// Terms add up in either order and may repeat: 30s1m is 30 + 60 = 90 s. One sign in front covers
// the whole sum. Fractions are cut, not rounded: 0.333333333333h is 1199999999998.8 ns and must
// give 1199999999998.
TEST(ParseDuration, AcceptsSignsTermsFractionsAndEveryUnit) {
  const struct {
    std::string text;
    std::int64_t nanoseconds;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"-0s", 0},
      {"0.0h", 0},
      {"5s", 5 * kS},
      {"+5s", 5 * kS},
      {"-5s", -5 * kS},
      {"1m30s", 90 * kS},
      {"30s1m", 90 * kS},
      {"90s", 90 * kS},
      {"1.5m", 90 * kS},
      {"1h30m", 90 * kMin},
      {"30m1h", 90 * kMin},
      {"1.5h", 5400 * kS},
      {"5400s", 5400 * kS},
      {"1s1s1s", 3 * kS},
      {"500ms", kS / 2},
      {".5s", kS / 2},
      {"0.5s", kS / 2},
      {"5.s", 5 * kS},
      {"1.25s", 1250 * kMs},
      {"7ns", 7},
      {"7us", 7000},
      {"7\u00b5s", 7000},
      {"7\u03bcs", 7000},
      {"2h45m10.5s", 2 * kH + 45 * kMin + 10 * kS + 500 * kMs},
      {"-1.5h", -90 * kMin},
      // A fraction is truncated to whole nanoseconds.
      {"1.9ns", 1},
      {"0.0000000019s", 1},
      {"1.0000000019s", kS + 1},
      {"0.333333333333h", 1199999999998},
      // Leading zeros and fraction digits past 63 bits of precision.
      {"0005s", 5 * kS},
      {"1.00000000000000000000000000000000000000001s", kS},
      {"0.1000000000000000000000000000000000000000009s", 100 * kMs},
      // The range limits exactly.
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMinValue},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMinValue},
      {"9223372036854775806ns1ns", kMax},
  };
  for (const auto& c : cases) {
    const auto parsed = parseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.nanoseconds) << c.text;
  }
}

// Without a unit only a single 0 passes, so 00 fails here although 0005s is accepted above. In the
// last sums 2^63 + 2^63 is 2^64, which an unsigned 64-bit total would turn into 0.
TEST(ParseDuration, RejectsAnythingOutsideTheSyntaxOrTheRange) {
  const std::string cases[] = {
      "",
      "+",
      "-",
      "5",
      "00",
      "+00",
      "5S",
      "5Ms",
      "5sec",
      " 5s",
      "5s ",
      "5 s",
      "1d",
      ".",
      ".s",
      "-.s",
      "s",
      "1s5",
      "1..5s",
      "1.5.5s",
      "--5s",
      "+-5s",
      "5s-1s",
      "1e3s",
      "0x10s",
      "\u00b5s",
      "5\xc2s",
      "5\xb5s",
      "5\xe2\x80\x8bs",
      // One past the limits.
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "2562047h47m16.854775808s",
      "-2562047h47m16.854775809s",
      "2562048h",
      "9223372036854775807ns1ns",
      "99999999999999999999ns",
      "9223372036854775808000ns",
      // The parts each fit but their sum does not, even where it would wrap around to zero.
      "9223372036854775808ns9223372036854775808ns",
      "-9223372036854775808ns9223372036854775808ns",
  };
  for (const auto& text : cases) EXPECT_FALSE(parseDuration(text).has_value()) << text;
}

// From one second up, zero parts below the largest unit stay (2h0m0s); under a second there is one
// unit with a fraction, so 1'234'567 ns is 1.234567ms.
TEST(FormatDuration, GivesTheShortestForm) {
  const struct {
    std::int64_t nanoseconds;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {5 * kS, "5s"},
      {90 * kS, "1m30s"},
      {1500 * kMs, "1.5s"},
      {500 * kMs, "500ms"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'234'567, "1.234567ms"},
      {kMin, "1m0s"},
      {2 * kH, "2h0m0s"},
      {-2 * kH, "-2h0m0s"},
      {-5 * kS, "-5s"},
      {kH + kS + 1, "1h0m1.000000001s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMinValue, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.nanoseconds), c.text);
    EXPECT_EQ(parseDuration(c.text), c.nanoseconds) << c.text;
  }
}

// Minutes are not split off as formatDuration does: 90000 ms is 90s. A count that is no multiple
// of 1000 stays in milliseconds, so 1500 gives 1500ms, not 1.5s.
TEST(DurationText, WholeSecondsOrMilliseconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(durationText(milliseconds(10000)), "10s");
  EXPECT_EQ(durationText(milliseconds(90000)), "90s");
  EXPECT_EQ(durationText(milliseconds(250)), "250ms");
  EXPECT_EQ(durationText(milliseconds(1500)), "1500ms");
  EXPECT_EQ(durationText(milliseconds(0)), "0s");
}

}  // namespace
}  // namespace nodeagent

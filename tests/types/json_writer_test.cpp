/*
 * Checks the functions that append floats, strings, integers and times to a std::string as JSON
 * text. Most tests walk a table that pairs an input with the exact bytes expected. Floats and
 * times can be refused, so their tests look at the returned result first and compare the error
 * text word for word. The last test has no expected text: it feeds pseudo-random bytes to the
 * string writer and lets Boost.JSON judge the output. Including boost/json/src.hpp defines that
 * library here, so a second source linked into the same program must not include it too.
 */
#include "types/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

// Boost.JSON compiled into this test only: an independent reader that proves the output is JSON.
#include <boost/json/src.hpp>

namespace nodeagent {
namespace {

// Noon on a leap day: offsets of just under a day move the local date to February 28 or March 1,
// which exercises the calendar arithmetic on both sides.
constexpr std::int64_t kUnix2024_02_29_Noon = 1709208000;  // 2024-02-29T12:00:00Z
// The first second past the accepted range in UTC; one second less still prints as year 9999.
constexpr std::int64_t kUnixYear10000 = 253402300800;      // 10000-01-01T00:00:00Z
constexpr std::int64_t kUnixYear0 = -62167219200;          // 0000-01-01T00:00:00Z

// For accepted values the text is the expected JSON; in the refusal test it is the expected error
// message.
struct FloatCase {
  double value;
  const char* text;
};

// Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside that
// range. The std::nextafter cases sit one representable value below each limit, so a shifted
// comparison shows at once. Exponents carry no leading zero (5e-7), and negative zero keeps its
// sign.
TEST(JsonFloat, ShortestPlainOrExponentForm) {
  // The smallest positive double, about 4.94e-324. One digit is enough to read it back, hence
  // 5e-324; three times it is about 1.48e-323 and needs two, 1.5e-323.
  const double denormMin = std::numeric_limits<double>::denorm_min();
  const FloatCase cases[] = {
      {100, "100"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {100.0 / 3, "33.333333333333336"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {5e-7, "5e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {4.2e-11, "4.2e-11"},
      {1e21, "1e+21"},
      {2e21, "2e+21"},
      {-2e21, "-2e+21"},
      {1e20, "100000000000000000000"},
      // Large whole numbers keep the shortest digits, padded with zeros, not the exact value.
      {123456789012345678901.0, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-41.87, "-41.87"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {denormMin, "5e-324"},
      {3 * denormMin, "1.5e-323"},
      {1e-100, "1e-100"},
  };
  for (const FloatCase& c : cases) {
    // The leading x must still be there afterwards, which proves that the writer appends and
    // doesn't replace what the string held.
    std::string out = "x";
    ASSERT_TRUE(appendJsonFloat(out, c.value).ok());
    EXPECT_EQ(out, std::string("x") + c.text) << "for " << c.text;
  }
}

// JSON has no notation for these values. The sign of an infinity shows in the message, while that
// of a NaN does not.
TEST(JsonFloat, NanAndInfinitiesRefused) {
  const FloatCase cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const FloatCase& c : cases) {
    std::string out;
    auto r = appendJsonFloat(out, c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
}

// The input is a std::string rather than a C string because some cases contain a NUL byte, at
// which a C string would end.
struct TextCase {
  std::string text;
  std::string json;
};

TEST(JsonString, EscapeTable) {
  const TextCase cases[] = {
      {"Zürich-1", "\"Zürich-1\""},
      {"", R"("")"},
      // Quote, backslash, tab, byte 1, < > &, U+2028, byte 255.
      {"\"\\\t\x01<>&\xE2\x80\xA8\xFF", R"("\"\\\t\u0001\u003c\u003e\u0026\u2028\ufffd")"},
      {"a\bb\fc\nd\re", R"("a\bb\fc\nd\re")"},
      {std::string("\0\x1b\x1f", 3), R"("\u0000\u001b\u001f")"},
      {"\x7f \xEF\xBF\xBD \xE2\x80\xA9", "\"\x7f \xEF\xBF\xBD \\u2029\""},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/9
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80",
       "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\""},
      // Each byte that does not begin a valid sequence becomes one replacement; the scan goes on
      // with the next byte.
      {"a\x80z", R"("a\ufffdz")"},                            // lone continuation byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong two-byte form
      {"\xC1\xBF", R"("\ufffd\ufffd")"},                      // overlong two-byte form
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte form
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong four-byte form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+DFFF
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xFE\xFF", R"("\ufffd\ufffd")"},
      {"ab\xE2\x82", R"("ab\ufffd\ufffd")"},  // cut short at the end
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x82<", R"("\ufffd\ufffd\u003c")"},  // cut short before an escape
      {"\xC3(", R"("\ufffd(")"},                 // bad continuation, next byte kept
      {"\xE2\x28\xA1", R"("\ufffd(\ufffd")"},
      {"\xC3\xA9\xFF\xC3\xA9", "\"\xC3\xA9\\ufffd\xC3\xA9\""},
  };
  for (const TextCase& c : cases) {
    std::string out = "x";
    appendJsonString(out, c.text);
    EXPECT_EQ(out, "x" + c.json) << "for input of " << c.text.size() << " bytes: " << c.json;
  }
}

// The largest value is 2^64 - 1, beyond both the signed 64-bit range and what a double holds
// exactly, so a detour through either type would show.
TEST(JsonUint, FullDecimal) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {8231661568, "8231661568"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}};
  for (const auto& [value, text] : cases) {
    std::string out;
    appendJsonUint(out, value);
    EXPECT_EQ(out, text);
  }
}

// The smallest value has no positive counterpart in 64 bits, so negating it as a signed number
// before printing would overflow.
TEST(JsonInt, SignedFullDecimal) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {42, "42"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}};
  for (const auto& [value, text] : cases) {
    std::string out;
    appendJsonInt(out, value);
    EXPECT_EQ(out, text);
  }
}

struct TimeCase {
  Time time;
  const char* json;
};

// Trailing zeros of the fraction are dropped, and a zero fraction loses its point as well. Z
// stands only for an offset of exactly 0; an offset of 30 s prints +00:00. With -(4 h 56 min 2 s),
// noon becomes 07:03:58 while the zone reads -04:56. Time{} is year 1, not the 1970 of Time{0, 0,
// 0}.
TEST(JsonTime, Rfc3339WithFractionAndZone) {
  const std::int64_t noon = kUnix2024_02_29_Noon;
  const TimeCase cases[] = {
      {Time{}, R"("0001-01-01T00:00:00Z")"},
      {Time{0, 0, 0}, R"("1970-01-01T00:00:00Z")"},
      {Time{noon, 0, 0}, R"("2024-02-29T12:00:00Z")"},
      {Time{noon, 500000000, 0}, R"("2024-02-29T12:00:00.5Z")"},
      {Time{noon, 1, 0}, R"("2024-02-29T12:00:00.000000001Z")"},
      {Time{noon, 999999999, 0}, R"("2024-02-29T12:00:00.999999999Z")"},
      {Time{noon, 120000000, 0}, R"("2024-02-29T12:00:00.12Z")"},
      {Time{noon, 0, -(3 * 3600 + 30 * 60)}, R"("2024-02-29T08:30:00-03:30")"},
      {Time{noon, 0, 5 * 3600 + 45 * 60}, R"("2024-02-29T17:45:00+05:45")"},
      {Time{noon, 0, 3600}, R"("2024-02-29T13:00:00+01:00")"},
      // The clock shows the whole offset; the zone drops the offset's seconds.
      {Time{noon, 0, -(4 * 3600 + 56 * 60 + 2)}, R"("2024-02-29T07:03:58-04:56")"},
      {Time{noon, 0, 19 * 60 + 32}, R"("2024-02-29T12:19:32+00:19")"},
      {Time{noon, 0, 30}, R"("2024-02-29T12:00:30+00:00")"},
      {Time{noon, 0, -30}, R"("2024-02-29T11:59:30+00:00")"},
      {Time{noon, 0, 24 * 3600 - 1}, R"("2024-03-01T11:59:59+23:59")"},
      {Time{noon, 0, -(24 * 3600 - 1)}, R"("2024-02-28T12:00:01-23:59")"},
      // The local date may differ from the UTC one.
      {Time{0, 0, -3600}, R"("1969-12-31T23:00:00-01:00")"},
      {Time{951782400, 0, 0}, R"("2000-02-29T00:00:00Z")"},
      {Time{4107542400, 0, 0}, R"("2100-03-01T00:00:00Z")"},
      {Time{kUnixYear10000 - 1, 999999999, 0}, R"("9999-12-31T23:59:59.999999999Z")"},
      {Time{kUnixYear10000, 0, -1}, R"("9999-12-31T23:59:59+00:00")"},
      {Time{kUnixYear0, 0, 0}, R"("0000-01-01T00:00:00Z")"},
      {Time{kUnixYear0 - 3600, 0, 3600}, R"("0000-01-01T00:00:00+01:00")"},
      {Time{-62162035200, 0, 0}, R"("0000-03-01T00:00:00Z")"},  // year 0 is a leap year
      {Time{-62162121600, 0, 0}, R"("0000-02-29T00:00:00Z")"},
  };
  for (const TimeCase& c : cases) {
    std::string out;
    auto r = appendJsonTime(out, c.time);
    ASSERT_TRUE(r.ok()) << r.error() << " for " << c.json;
    EXPECT_EQ(out, c.json);
  }
}

// The year is judged on the local clock, after the offset is applied: an hour before year 10000 in
// UTC is refused at +01:00. Offsets are refused from 24 h on in either direction; one second less
// is accepted in the test above.
TEST(JsonTime, OutOfRangeRefused) {
  const std::string year =
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: "
      "year outside of range [0,9999]";
  const std::string zone =
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: "
      "timezone hour outside of range [0,23]";
  // Adding the largest offset to the largest seconds overflows a signed 64-bit sum, and likewise
  // at the lower end. The year error is expected even there, so the range has to be settled
  // without such a sum.
  const std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
  const std::int32_t i32max = std::numeric_limits<std::int32_t>::max();
  const std::int32_t i32min = std::numeric_limits<std::int32_t>::min();
  const struct {
    Time time;
    // Refers to one of the two strings above, which therefore have to outlive the table.
    const std::string& error;
  } cases[] = {
      {Time{kUnixYear10000, 0, 0}, year},
      {Time{kUnixYear10000 - 3600, 0, 3600}, year},  // year 10000 in its own zone only
      {Time{kUnixYear0 - 1, 0, 0}, year},            // year -1
      {Time{kUnixYear0, 0, -1}, year},
      {Time{i64max, 999999999, i32max}, year},
      {Time{i64min, 0, i32min}, year},
      {Time{kUnix2024_02_29_Noon, 0, 24 * 3600}, zone},
      {Time{kUnix2024_02_29_Noon, 0, -24 * 3600}, zone},
      {Time{kUnix2024_02_29_Noon, 0, i32max}, zone},  // the clock is 68 years ahead, in range
      {Time{kUnix2024_02_29_Noon, 0, 100 * 3600}, zone},
      {Time{kUnixYear10000, 0, 24 * 3600}, year},  // the year is judged first
  };
  for (const auto& c : cases) {
    std::string out;
    auto r = appendJsonTime(out, c.time);
    ASSERT_FALSE(r.ok()) << out;
    EXPECT_EQ(r.error(), c.error) << c.time.unixSeconds << " " << c.time.offsetSeconds;
  }
}

// Whatever bytes a text holds, it comes out as a valid JSON string of valid UTF-8, and the
// valid parts of the text survive unchanged.
TEST(JsonString, ArbitraryBytesGiveValidJson) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated. Adding or
  // reordering calls of next() changes all texts that follow.
  std::uint32_t seed = 12345;
  // The unsigned product wraps modulo 2^32 by design of the type. Only the top eight bits are
  // used, giving 0 to 255, because the low bits of such a generator repeat after short periods.
  const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 24; };
  // Bytes at the edges of the UTF-8 rules and those needing escapes. Uniform bytes would seldom
  // line up as E2 80 A8, which is U+2028, or as a surrogate beginning ED BF.
  const unsigned char interesting[] = {0x00, 0x1F, '"',  '\\', '<',  '>',  '&',  0x7F, 0x80,
                                       0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0,
                                       0xF4, 0xF5, 0xFF, 0xA8, 0xA9, 0x9F, 0x90, 0x8F, 'a'};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t length = next() % 12;
    for (std::size_t k = 0; k < length; ++k) {
      // About half of the bytes come from the table and the rest from the full range. sizeof
      // serves as the element count because each element is one byte.
      text += static_cast<char>(next() % 2 ? interesting[next() % sizeof interesting] : next());
    }
    std::string out;
    // The trailing ok catches a writer that swallows the bytes after a sequence cut short: for E2
    // 82 followed by o, the o must survive.
    appendJsonString(out, "ok" + text + "ok");
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(out, ec);
    // Has to stop the test here, since after a failed parse the value is no string for the next
    // line to read.
    ASSERT_FALSE(ec) << ec.message() << " for " << out;
    const boost::json::string& back = v.as_string();
    // Only the ends are compared, because bad bytes in the middle come back as replacement
    // characters.
    EXPECT_TRUE(back.starts_with("ok") && back.ends_with("ok")) << out;
  }
}

}  // namespace
}  // namespace nodeagent

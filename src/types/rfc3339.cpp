/*
 * Reads a time from left to right: 19 bytes in fixed columns, then an optional fraction, then the
 * zone, which must end the text. The civil date becomes a day count, and the zone offset is taken
 * off to reach UTC seconds while being kept in the result. A separate conversion turns such a time
 * into one nanosecond count after a range check.
 */
#include "types/rfc3339.hpp"

#include <cstddef>

namespace nodeagent {
namespace {

// Checks the length itself, so callers may ask for positions past the end. VALUE may hold a
// partial number after a failure.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 has y = -1, giving era -1 and year 399
  // within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since March 1: April 1 gives (153 * 1 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4 gives 584388 and doe is 135080; their sum is 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<Time> parseRfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The shortest form is 19 bytes plus Z. Testing the size first keeps the fixed indexes below in
  // range.
  if (text.size() < 20 || !digitsAt(text, 0, 4, year) || text[4] != '-' ||
      !digitsAt(text, 5, 2, month) || text[7] != '-' || !digitsAt(text, 8, 2, day) ||
      text[10] != 'T' || !digitsAt(text, 11, 2, hour) || text[13] != ':' ||
      !digitsAt(text, 14, 2, minute) || text[16] != ':' || !digitsAt(text, 17, 2, second))
    return std::nullopt;
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Weight of the next digit: ".5" gives 500000000. It reaches 0 after nine digits, so a long
    // fraction can't overflow.
    std::int32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digitsAt(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digitsAt(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // East is positive and is subtracted below: 09:26:53+01:00 is 08:26:53 UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  Time t;
  t.unixSeconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

std::optional<std::int64_t> unixNanosOf(const Time& time) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // Checked in seconds, before they are multiplied.
  if (time.unixSeconds < kEarliestUnixSecond || time.unixSeconds > kLatestUnixSecond ||
      (time.unixSeconds == kLatestUnixSecond && time.nanos > 0))
    return std::nullopt;
  return time.unixSeconds * kNanosPerSecond + time.nanos;
}

}  // namespace nodeagent

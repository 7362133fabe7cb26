#include "types/duration.hpp"

#include <cstddef>

namespace nodeagent {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// Magnitudes are summed unsigned so that the most negative value, one more than the most positive
// one, can be represented before the sign is applied.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> unitLength(std::string_view unit) {
  struct Unit {
    std::string_view name;
    std::uint64_t length;
  };
  static constexpr Unit kUnits[] = {
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},
      {"\u03bcs", kMicrosecond},
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  };
  for (const auto& u : kUnits)
    if (u.name == unit) return u.length;
  return std::nullopt;
}

// One term: NUMBER UNIT. Adds its magnitude to TOTAL; false when the term is malformed or the
// total would pass kLimit.
bool addTerm(std::string_view& rest, std::uint64_t& total) {
  std::size_t pos = 0;

  std::uint64_t whole = 0;
  const std::size_t wholeStart = pos;
  for (; pos < rest.size() && isDigit(rest[pos]); ++pos) {
    const std::uint64_t digit = static_cast<std::uint64_t>(rest[pos] - '0');
    if (whole > (kLimit - digit) / 10) return false;
    whole = whole * 10 + digit;
  }
  const bool hasWhole = pos > wholeStart;

  // Fraction digits stop counting once another one would not fit 63 bits; the rest are read
  // and ignored, since they are far below a nanosecond of any unit.
  std::uint64_t fraction = 0;
  double scale = 1;
  bool hasFraction = false;
  if (pos < rest.size() && rest[pos] == '.') {
    ++pos;
    bool full = false;
    for (; pos < rest.size() && isDigit(rest[pos]); ++pos) {
      hasFraction = true;
      const std::uint64_t digit = static_cast<std::uint64_t>(rest[pos] - '0');
      if (full || fraction > (kLimit - 1) / 10 || fraction * 10 + digit > kLimit) {
        full = true;
        continue;
      }
      fraction = fraction * 10 + digit;
      scale *= 10;
    }
  }
  if (!hasWhole && !hasFraction) return false;

  const std::size_t unitStart = pos;
  while (pos < rest.size() && !isDigit(rest[pos]) && rest[pos] != '.') ++pos;
  const auto unit = unitLength(rest.substr(unitStart, pos - unitStart));
  if (!unit) return false;
  rest.remove_prefix(pos);

  if (whole > kLimit / *unit) return false;
  std::uint64_t value = whole * *unit;
  if (fraction > 0) {
    // Double precision keeps a fraction of an hour exact to the nanosecond; the part is below
    // one unit, so it cannot overflow the conversion.
    value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                        (static_cast<double>(*unit) / scale));
    if (value > kLimit) return false;
  }
  if (value > kLimit - total) return false;
  total += value;
  return true;
}

void appendDecimal(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// Appends VALUE / 10^DIGITS as "whole[.fraction]" with trailing zeros of the fraction dropped.
void appendScaled(std::string& out, std::uint64_t value, int digits) {
  std::uint64_t divisor = 1;
  for (int i = 0; i < digits; ++i) divisor *= 10;
  appendDecimal(out, value / divisor);
  std::uint64_t fraction = value % divisor;
  if (fraction == 0) return;
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, fraction /= 10)
    text[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
  while (text.back() == '0') text.pop_back();
  out += '.';
  out += text;
}

}  // namespace

std::optional<std::int64_t> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!text.empty())
    if (!addTerm(text, total)) return std::nullopt;

  if (negative) return static_cast<std::int64_t>(0 - total);  // 2^63 wraps to the minimum
  if (total > kLimit - 1) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

std::string formatDuration(std::int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  std::string out;
  std::uint64_t magnitude = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    out += '-';
    magnitude = 0 - magnitude;
  }
  if (magnitude < kMicrosecond) {
    appendDecimal(out, magnitude);
    out += "ns";
  } else if (magnitude < kMillisecond) {
    appendScaled(out, magnitude, 3);
    out += "\u00b5s";
  } else if (magnitude < kSecond) {
    appendScaled(out, magnitude, 6);
    out += "ms";
  } else {
    const std::uint64_t hours = magnitude / kHour;
    const std::uint64_t minutes = magnitude % kHour / kMinute;
    if (hours > 0) {
      appendDecimal(out, hours);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      appendDecimal(out, minutes);
      out += 'm';
    }
    appendScaled(out, magnitude % kMinute, 9);
    out += 's';
  }
  return out;
}

std::string durationText(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + "s";
  return std::to_string(count) + "ms";
}

}  // namespace nodeagent

/*
 * Appends JSON values to a caller's string: escaped text, floating-point and integer numbers, and
 * timestamps with a zone. Each function adds one complete value and no separators, so the caller
 * writes the commas, colons and brackets. The float and time writers can fail, and they check the
 * value before appending, which leaves the output unchanged on error. Time output goes through
 * civilFromDays for the date and putDigits for the fixed-width fields.
 */
#include "types/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "types/text.hpp"
#include "types/utf8.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent {
namespace {

// 0: copied as is; 1: escaped; 2: first byte of a multi-byte sequence or an invalid byte.
constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  // The characters <, > and & need no escape in JSON itself; escaping them keeps text from being
  // read as markup when the JSON is embedded in HTML.
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = 1;
  classes['"'] = 1;
  classes['\\'] = 1;
  classes['<'] = 1;
  classes['>'] = 1;
  classes['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = 2;
  return classes;
}
constexpr auto kByteClasses = makeByteClasses();

// Civil date (proleptic Gregorian) of a day count from 1970-01-01; exact for any day count
// that a 64-bit second count can hold.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts years from March, so that a leap day falls at the end of a year and month lengths follow
// one formula. Day 0 becomes 719468, which is era 4, year 369 of that era, day 306 and month index
// 10: 1970-01-01.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;  // shift the epoch to 0000-03-01
  // An era is 400 years, or 146097 days. The adjustment rounds negative counts down, so dayOfEra
  // stays within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Integer arithmetic stands in for a month table: day 31 gives index 1 (April), and the next
  // line turns it into day 1.
  const std::uint64_t monthIndex = (5 * dayOfYear + 2) / 153;  // March is 0
  const auto day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  // January and February close the March-based year, so they belong to the following civil year.
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Fills WIDTH places from the right, padding with zeros and dropping higher digits that do not
// fit. It returns the position after the last digit and writes no terminator.
char* putDigits(char* p, std::uint64_t value, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

constexpr std::string_view kTimeErrorPrefix =
    "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: ";

Error timeError(std::string_view reason) {
  std::string text;
  text.reserve(kTimeErrorPrefix.size() + reason.size());
  text += kTimeErrorPrefix;
  text += reason;
  return Error{std::move(text)};
}

}  // namespace

// Bytes that need no change are gathered into runs and copied in one append; each escape first
// flushes the run before it and then restarts the run after itself.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t copied = 0;  // start of the run not yet written
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::uint8_t cls = kByteClasses[b];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out.append(text.data() + copied, i - copied);
      char escape[6] = {'\\', 0, 0, 0, 0, 0};
      std::size_t length = 2;
      switch (b) {
        case '"': escape[1] = '"'; break;
        case '\\': escape[1] = '\\'; break;
        case '\b': escape[1] = 'b'; break;
        case '\f': escape[1] = 'f'; break;
        case '\n': escape[1] = 'n'; break;
        case '\r': escape[1] = 'r'; break;
        case '\t': escape[1] = 't'; break;
        default:
          escape[1] = 'u';
          escape[2] = '0';
          escape[3] = '0';
          escape[4] = kLowerHexDigits[b >> 4];
          escape[5] = kLowerHexDigits[b & 0xF];
          length = 6;
      }
      out.append(escape, length);
      copied = ++i;
      continue;
    }
    const Utf8Char c = decodeUtf8(text, i);
    const std::size_t length = c.rune == kNotUtf8 ? 0 : c.size;
    if (length == 0) {
      out.append(text.data() + copied, i - copied);
      out += "\\ufffd";
      // Only one byte is skipped after a failed decode, so decoding resumes at the very next byte
      // and a broken sequence can yield several replacements.
      copied = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) break JavaScript string literals.
    if (length == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out.append(text.data() + copied, i - copied);
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      copied = i;
      continue;
    }
    // A valid sequence stays in the pending run and is copied unescaped.
    i += length;
  }
  out.append(text.data() + copied, n - copied);
  out += '"';
}

Result<void> appendJsonFloat(std::string& out, double value) {
  if (std::isnan(value)) return makeError("json: unsupported value: NaN");
  if (std::isinf(value)) {
    return makeError(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  // The shortest round-trip digits always come from the scientific form: the fixed form of
  // std::to_chars prints large whole numbers exactly (123456789012345683968), where the body
  // wants the shortest digits padded with zeros (123456789012345680000).
  char buffer[32];  // "-1.2345678901234567e-308" at most
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  char* last = end;

  const double a = std::fabs(value);
  // Very small and very large magnitudes keep the scientific form. Zero is excluded here and comes
  // out of the fixed form below as "0", or "-0" when its sign is set.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "e-07" becomes "e-7"; positive exponents here are always 21 or more.
    if (last - buffer >= 4 && last[-4] == 'e' && last[-3] == '-' && last[-2] == '0') {
      last[-2] = last[-1];
      --last;
    }
    out.append(buffer, static_cast<std::size_t>(last - buffer));
    return {};
  }

  const char* p = buffer;
  if (*p == '-') out += *p++;
  // The shortest round-trip form of a double has at most 17 significant digits, so they fit.
  char digits[20];
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  // std::from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(p[1] == '+' ? p + 2 : p + 1, last, exponent);
  // The value is 0.d1d2d3... times ten to the power point.
  const long point = exponent + 1;
  const long n = static_cast<long>(count);
  // The three cases place the decimal point before, after or inside the digits. 0.05 has digits 5
  // and point -1, giving "0." "0" "5"; 1500 has digits 15 and point 4, giving "15" "00"; 12.5 has
  // digits 125 and point 2, giving "12" "." "5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, count);
  } else if (point >= n) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(n - point));
  }
  return {};
}

void appendJsonUint(std::string& out, std::uint64_t value) {
  // digits10 is 19, the count of digits that always fit, while the largest value has 20.
  char buffer[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void appendJsonInt(std::string& out, std::int64_t value) {
  if (value < 0) {
    out += '-';
    // Negating after the conversion to unsigned also covers INT64_MIN, whose magnitude has no
    // signed counterpart.
    appendJsonUint(out, 0 - static_cast<std::uint64_t>(value));
  } else {
    appendJsonUint(out, static_cast<std::uint64_t>(value));
  }
}

Result<void> appendJsonTime(std::string& out, const Time& time) {
  // Nanoseconds outside one second are carried into the seconds rather than printed as garbage.
  std::int64_t seconds = time.unixSeconds;
  std::int64_t nanos = time.nanos;
  if (nanos < 0 || nanos >= 1'000'000'000) {
    std::int64_t carry = nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    // Division truncates toward zero, so a negative remainder borrows a second: -1 becomes
    // 999999999 with a carry of -1.
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --carry;
    }
    if (__builtin_add_overflow(seconds, carry, &seconds)) {
      return timeError("year outside of range [0,9999]");
    }
  }

  // The date and clock fields show local time, so the offset is added before the split into days
  // and seconds.
  std::int64_t local;
  if (__builtin_add_overflow(seconds, static_cast<std::int64_t>(time.offsetSeconds), &local)) {
    return timeError("year outside of range [0,9999]");
  }
  std::int64_t days = local / 86400;
  std::int64_t secondOfDay = local % 86400;
  // Rounds down for times before 1970: a local value of -1 becomes day -1, second 86399, which is
  // 1969-12-31T23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  if (date.year < 0 || date.year > 9999) return timeError("year outside of range [0,9999]");

  // The zone is written in whole minutes, so leftover seconds of the offset still shift the clock
  // fields but do not appear in the suffix.
  const std::int64_t zoneMinutes = static_cast<std::int64_t>(time.offsetSeconds) / 60;
  const std::int64_t zoneMagnitude = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
  if (time.offsetSeconds != 0 && zoneMagnitude / 60 >= 24) {
    return timeError("timezone hour outside of range [0,23]");
  }

  // The longest text, with nine fraction digits and a numeric zone, takes 37 characters including
  // the quotes.
  char buffer[48];
  char* p = buffer;
  *p++ = '"';
  p = putDigits(p, static_cast<std::uint64_t>(date.year), 4);
  *p++ = '-';
  p = putDigits(p, date.month, 2);
  *p++ = '-';
  p = putDigits(p, date.day, 2);
  *p++ = 'T';
  p = putDigits(p, static_cast<std::uint64_t>(secondOfDay / 3600), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<std::uint64_t>(secondOfDay / 60 % 60), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<std::uint64_t>(secondOfDay % 60), 2);
  // Trailing zeros are cut, so 500000000 prints as ".5". Because nanos is nonzero, at least one
  // digit remains.
  if (nanos != 0) {
    *p++ = '.';
    char* fraction = p;
    p = putDigits(p, static_cast<std::uint64_t>(nanos), 9);
    while (p > fraction && p[-1] == '0') --p;
  }
  if (time.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = zoneMinutes < 0 ? '-' : '+';
    p = putDigits(p, static_cast<std::uint64_t>(zoneMagnitude / 60), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<std::uint64_t>(zoneMagnitude % 60), 2);
  }
  *p++ = '"';
  out.append(buffer, static_cast<std::size_t>(p - buffer));
  return {};
}

// Relies on appendJsonTime leaving OUT untouched when it fails, so "null" replaces the whole value
// rather than following a partial one.
void appendJsonTimeOrNull(std::string& out, std::optional<std::int64_t> unixNanos) {
  if (!unixNanos || !appendJsonTime(out, timeOfNanos(*unixNanos))) out += "null";
}

}  // namespace nodeagent

// Durations as -interval takes them: whatever parses prints back to a text that parses to the
// same count, every count prints to such a text, and integer-only inputs sum exactly.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "types/duration.hpp"

namespace {

// Checks parseDuration against a separate reader of the syntax, and formatDuration against
// parseDuration. The reader adds up terms in 128-bit arithmetic, so it can tell whether an exact
// sum fits 64 bits. Each input serves twice: as a duration text, and as raw bytes for a count that
// is printed and read back.
struct Unit {
  std::string_view name;
  std::int64_t length;
};
// Lengths are in nanoseconds. Microseconds have three spellings: "us", the micro sign U+00B5 and
// the Greek letter U+03BC.
constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1000},        {"\u00b5s", 1000},
                           {"\u03bcs", 1000},  {"ms", 1000000},     {"s", 1000000000},
                           {"m", 60000000000}, {"h", 3600000000000}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the syntax on its own. VALUE gets the exact sum when every number is whole (nullopt once
// it leaves the 64-bit range or when a term has a fraction).
struct Reading {
  bool valid = false;
  // Turns false only on a nonzero digit after the point, so "1.0s" stays whole. For "1.5s" value
  // still holds the sum of the whole parts, 1000000000, and means nothing unless whole is true.
  bool whole = true;
  std::optional<__int128> value;
};

Reading readReference(std::string_view text) {
  Reading r;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign; "00" goes on to the
  // loop and fails for lack of one.
  if (text == "0") {
    r.valid = true;
    r.value = 0;
    return r;
  }
  if (text.empty()) return r;
  __int128 sum = 0;
  bool overflow = false;
  while (!text.empty()) {
    std::size_t i = 0;
    __int128 number = 0;
    std::size_t wholeDigits = 0, fractionDigits = 0;
    for (; i < text.size() && isDigit(text[i]); ++i, ++wholeDigits) {
      // The bounds keep the 128-bit arithmetic from overflowing: number stays under 2^84 here, and
      // the product added to sum below stays under 2^122. Whatever passes a bound is already far
      // beyond 64 bits.
      if (number < (__int128(1) << 80))
        number = number * 10 + (text[i] - '0');
      else
        overflow = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      for (; i < text.size() && isDigit(text[i]); ++i, ++fractionDigits) {
        if (text[i] != '0') r.whole = false;
      }
    }
    if (wholeDigits + fractionDigits == 0) return r;
    // A unit runs to the next digit or point, so "1h30m" reads as 1 "h" and 30 "m", 5400000000000
    // in all, while "1h-3m" has the unknown unit "h-".
    const std::size_t unitStart = i;
    while (i < text.size() && !isDigit(text[i]) && text[i] != '.') ++i;
    const std::string_view unit = text.substr(unitStart, i - unitStart);
    const Unit* found = nullptr;
    for (const Unit& u : kUnits)
      if (u.name == unit) found = &u;
    if (!found) return r;
    if (sum < (__int128(1) << 100) && number < (__int128(1) << 80))
      sum += number * found->length;
    else
      overflow = true;
    text.remove_prefix(i);
  }
  r.valid = true;
  // The negative range reaches one further: 9223372036854775808ns fits only with a minus sign.
  const __int128 limit = negative ? (__int128(1) << 63) : (__int128(1) << 63) - 1;
  if (!overflow && sum <= limit) r.value = negative ? -sum : sum;
  return r;
}

std::string showCount(std::int64_t n) { return std::to_string(n); }

void checkRoundTrip(std::int64_t count) {
  const std::string text = nodeagent::formatDuration(count);
  const std::optional<std::int64_t> back = nodeagent::parseDuration(text);
  FUZZ_CHECK(back && *back == count, "count " + showCount(count) + " printed as " +
                                         fuzz::show(text) + " reads back as " +
                                         (back ? showCount(*back) : std::string("nothing")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<std::int64_t> parsed = nodeagent::parseDuration(text);
  const Reading reference = readReference(text);
  // With a nonzero fraction only this direction is checked; the exact value and a refusal are
  // judged for whole inputs alone.
  FUZZ_CHECK(!parsed || reference.valid, "accepted outside the syntax: " + fuzz::show(text));
  if (reference.valid && reference.whole) {
    const bool fits = reference.value.has_value();
    FUZZ_CHECK(parsed.has_value() == fits,
               fuzz::show(text) +
                   (fits ? " fits 64 bits but was refused" : " was accepted beyond 64 bits"));
    if (parsed)
      FUZZ_CHECK(*parsed == static_cast<std::int64_t>(*reference.value),
                 fuzz::show(text) + " read as " + showCount(*parsed));
  }
  if (parsed) checkRoundTrip(*parsed);

  // Any count at all, from the input's first eight bytes.
  fuzz::Input input(data, size);
  // Reaches counts whatever the text parsed to, negative ones included.
  checkRoundTrip(input.raw<std::int64_t>());
  return 0;
}

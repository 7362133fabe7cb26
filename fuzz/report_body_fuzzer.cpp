// The report body on arbitrary records: texts of any bytes, floats from raw bits (NaN and the
// infinities included), any unsigned figures, times with any seconds and offsets. The body must
// be valid JSON whose texts decode to the inputs (invalid UTF-8 bytes each as U+FFFD), whose
// numbers read back exactly and whose times name the instant, or the encoding must fail with
// the text of the first value that can't be written.

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "types/report_body.hpp"

namespace {

namespace json = boost::json;
using nodeagent::DiskInfo;
using nodeagent::NodeStatus;
using nodeagent::Time;

// The text as the collector decodes it: valid UTF-8 unchanged, each byte that does not begin a
// valid sequence replaced by U+FFFD. Decodes code points and then judges them, unlike the encoder.
std::string expectedText(std::string_view in) {
  // Decoded text so far; the index advances by a whole sequence when it is valid and by a single
  // byte when it is not.
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gets 0, which marks it invalid.
    std::size_t length = b0 < 0x80           ? 1
                         : (b0 >> 5) == 0x6  ? 2
                         : (b0 >> 4) == 0xE  ? 3
                         : (b0 >> 3) == 0x1E ? 4
                                             : 0;
    // A sequence cut off by the end of the text is invalid. This test must come before the loop
    // below, which reads up to length - 1 bytes further on.
    bool valid = length > 0 && i + length <= in.size();
    std::uint32_t cp = length == 1   ? b0
                       : length == 2 ? (b0 & 0x1F)
                       : length == 3 ? (b0 & 0x0F)
                                     : (b0 & 0x07);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    if (valid) {
      // Smallest code point that needs each length, indexed by length. It refuses overlong forms:
      // C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF fail as well.
      const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next byte is judged afresh: a lone E2 82 gives two
      // U+FFFD, not one.
      ++i;
      continue;
    }
    out.append(in.substr(i, length));
    i += length;
  }
  return out;
}

// The exact error text for a float JSON has no form for, or nothing when the value is finite.
std::optional<std::string> floatError(double v) {
  if (std::isnan(v)) return "json: unsupported value: NaN";
  if (std::isinf(v))
    return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
  return std::nullopt;
}

constexpr const char* kTimePrefix =
    "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: ";

// Seconds of 0000-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
constexpr std::int64_t kYear0 = -62167219200;
// The upper bound is exclusive: the last second of year 9999 passes and this one is refused.
constexpr std::int64_t kYear10000 = 253402300800;

// The year is tested before the zone, so a time that breaks both rules must carry the year
// message.
std::optional<std::string> timeError(const Time& t) {
  // The seconds can be any 64-bit value, so adding the offset could overflow in 64 bits; the wider
  // type keeps the range test exact.
  const __int128 local = static_cast<__int128>(t.unixSeconds) + t.offsetSeconds;
  if (local < kYear0 || local >= kYear10000)
    return std::string(kTimePrefix) + "year outside of range [0,9999]";
  // Division drops the odd seconds toward zero: 86399 gives 1439 minutes, hour 23, and passes;
  // 86400 gives 1440, hour 24, and fails. Negative offsets behave the same way.
  const std::int64_t minutes = t.offsetSeconds / 60;
  if ((minutes < 0 ? -minutes : minutes) / 60 >= 24)
    return std::string(kTimePrefix) + "timezone hour outside of range [0,23]";
  return std::nullopt;
}

// Last two decimal digits, zero padded: 7 gives "07".
std::string two(unsigned v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

// RFC 3339 by way of the standard library's civil calendar.
std::string expectedTime(const Time& t) {
  using namespace std::chrono;
  // Cannot overflow here, because this runs only after timeError has accepted the time, which
  // bounds the sum to years 0 to 9999.
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  std::int64_t days = local / 86400, second = local % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and second
  // -1, corrected to day -1 and second 86399, which is 1969-12-31T23:59:59.
  if (second < 0) second += 86400, --days;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(date.year());
  // Adding 10000 and dropping the first digit pads the year to four places: 7 becomes "10007",
  // then "0007".
  std::string out = std::to_string(10000 + y).substr(1) + "-" +
                    two(static_cast<unsigned>(date.month())) + "-" +
                    two(static_cast<unsigned>(date.day())) + "T" + two(second / 3600) + ":" +
                    two(second / 60 % 60) + ":" + two(second % 60);
  if (t.nanos != 0) {
    // The same padding to nine digits, then trailing zeros go: 5000000 ns gives "005000000" and
    // ends as ".005". A nonzero count guarantees a digit at which the trimming stops.
    std::string fraction = std::to_string(1000000000 + t.nanos).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  // Only an offset of exactly zero is written "Z"; 30 seconds rounds to zero minutes yet gives
  // "+00:00".
  if (t.offsetSeconds == 0) return out + "Z";
  const std::int64_t minutes = t.offsetSeconds / 60;
  const std::int64_t m = minutes < 0 ? -minutes : minutes;
  return out + (minutes < 0 ? "-" : "+") + two(m / 60) + ":" + two(m % 60);
}

// Reads the same 17 bytes whatever the shape byte says, while input lasts, so changing the shape
// does not shift the fields that follow.
Time takeTime(fuzz::Input& in) {
  Time t;
  const std::uint8_t shape = in.byte();
  t.unixSeconds = in.raw<std::int64_t>();
  // The remainder is taken while the value is unsigned, so the result lies in 0 to 999999999 and
  // is never negative.
  t.nanos = static_cast<std::int32_t>(in.raw<std::uint32_t>() % 1000000000);
  t.offsetSeconds = in.raw<std::int32_t>();
  // Mostly times a host could show, so the success path gets its share of the runs.
  if (shape & 1) t.unixSeconds %= kYear10000;
  // Leaves less than two days either way, so both accepted offsets and ones refused for their hour
  // turn up.
  if (shape & 2) t.offsetSeconds %= 86400 * 2;
  if (shape & 4) t.offsetSeconds = 0;
  return t;
}

double takeFloat(fuzz::Input& in) {
  const std::uint8_t shape = in.byte();
  // 65535 / 655.36 is just under 100, so this branch yields finite values from 0 up to that.
  if (shape < 128) return static_cast<double>(in.raw<std::uint16_t>()) / 655.36;  // a percentage
  return in.raw<double>();  // any bits: NaN, infinities, subnormals, huge values
}

// Numbers in the body in order, as written: the JSON reader's own values drop the sign of -0 and
// round integers beyond 64 bits, so each number's text is read back here instead.
struct NumberTexts {
  std::vector<std::string> texts;
  void add(json::string_view s) { texts.emplace_back(s.data(), s.size()); }
};

// Handler for Boost.JSON's basic_parser. Returning true lets parsing go on; only the number
// callbacks record anything, since the other values are checked through the parsed document.
struct Collector {
  // The parser reads these limits from its handler; the largest size means none of them can refuse
  // a body.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  explicit Collector(NumberTexts* n) : numbers(n) {}
  // Not owned: the target must outlive the parser.
  NumberTexts* numbers;
  std::string partial;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  // A number may arrive in pieces; they gather here until one of the final callbacks brings the
  // last piece.
  bool on_number_part(json::string_view s, json::error_code&) {
    partial.append(s.data(), s.size());
    return true;
  }
  // Shared end of all three number callbacks: completes the text and stores it, ignoring the value
  // the parser computed.
  bool number(json::string_view s) {
    partial.append(s.data(), s.size());
    numbers->texts.push_back(std::move(partial));
    // A moved-from string has unspecified contents, so it is emptied before the next number
    // starts.
    partial.clear();
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

void checkFloat(const std::string& text, double want) {
  // Plain decimal digits, a sign, a point and an exponent only; no leading "+", no "inf".
  FUZZ_CHECK(!text.empty() && text.find_first_not_of("0123456789.-+e") == std::string::npos,
             "float written as " + text);
  const double got = std::strtod(text.c_str(), nullptr);
  // Compares bits, because == would let "0" pass for -0. NaN never gets here: such records must
  // already have failed to encode.
  FUZZ_CHECK(std::memcmp(&got, &want, sizeof got) == 0,
             "float written as " + text + " reads back differently");
  const double a = std::fabs(want);
  // Zero and magnitudes from 1e-6 up to, but not including, 1e21 must be written without an
  // exponent; all others need one.
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  FUZZ_CHECK(plain == (text.find('e') == std::string::npos), "float form " + text);
}

void checkUint(const std::string& text, std::uint64_t want) {
  std::uint64_t got = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), got);
  // The end test refuses trailing characters. Leading zeros need their own test, since "007" would
  // read as 7; the size test lets a plain "0" through.
  FUZZ_CHECK(ec == std::errc() && end == text.data() + text.size() && got == want &&
                 (text.size() == 1 || text[0] != '0'),
             "unsigned written as " + text + " for " + std::to_string(want));
}

void checkString(const json::value& v, const std::string& want, const char* key) {
  FUZZ_CHECK(v.is_string(), key);
  const json::string& got = v.get_string();
  // Compared by length, so texts holding zero bytes are checked in full.
  FUZZ_CHECK(std::string_view(got.data(), got.size()) == expectedText(want),
             std::string(key) + ": " + fuzz::show(want) + " decodes as " +
                 fuzz::show(std::string_view(got.data(), got.size())));
}

// No white space outside strings, and none but the blank inside them.
bool compact(std::string_view text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') return false;
    if (inString) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ') {
      return false;
    }
  }
  // Ending inside a string also counts as a failure.
  return !inString;
}

}  // namespace

// The order of the reads below is the input format: changing it gives every saved input a
// different meaning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  NodeStatus s;
  s.NodeID = in.text();
  s.CPUUsage = takeFloat(in);
  s.MemoryUsage = takeFloat(in);
  s.MemoryTotal = in.raw<std::uint64_t>();
  s.MemoryFree = in.raw<std::uint64_t>();
  const std::size_t disks = in.byte() % 5;
  for (std::size_t i = 0; i < disks; ++i) {
    DiskInfo d;
    d.Path = in.text();
    d.UsedPercent = takeFloat(in);
    d.Total = in.raw<std::uint64_t>();
    d.Free = in.raw<std::uint64_t>();
    s.DiskInfos.push_back(std::move(d));
  }
  s.PrivateIP = in.text();
  s.PublicIP = in.text();
  s.Timestamp = takeTime(in);
  // Otherwise the heartbeat keeps the value a new NodeStatus has, which goes through the same
  // checks as a read one.
  if (in.byte() & 1) s.LastHeartbeat = takeTime(in);
  // Must stay the last read, as it takes everything left.
  s.Height = std::string(in.rest());

  // The first value that can't be written, in the order of the body.
  std::optional<std::string> wantError = floatError(s.CPUUsage);
  // Each guard keeps the earliest error: with a NaN CPU figure and an infinite disk figure, the
  // NaN message is expected.
  if (!wantError) wantError = floatError(s.MemoryUsage);
  for (const DiskInfo& d : s.DiskInfos)
    if (!wantError) wantError = floatError(d.UsedPercent);
  if (!wantError) wantError = timeError(s.Timestamp);
  if (!wantError) wantError = timeError(s.LastHeartbeat);

  const nodeagent::Result<std::string> body = nodeagent::encodeReportBody(s);
  if (wantError) {
    FUZZ_CHECK(!body, "encoded although " + *wantError);
    FUZZ_CHECK(body.error() == *wantError,
               "error " + fuzz::show(body.error()) + " wanted " + *wantError);
    return 0;
  }
  FUZZ_CHECK(body.ok(), "refused: " + body.error());
  const std::string& text = body.value();

  // Valid JSON (strict: UTF-8 checked) in compact form.
  json::error_code ec;
  const json::value doc = json::parse(text, ec);
  FUZZ_CHECK(!ec, "not JSON (" + ec.message() + "): " + fuzz::show(text));
  FUZZ_CHECK(compact(text), "white space outside strings: " + fuzz::show(text));
  FUZZ_CHECK(text.back() == '}', fuzz::show(text));

  // In body order, which the loop below relies on: Boost.JSON objects iterate in insertion order.
  const char* keys[] = {"node_id",     "cpu_usage",  "memory_usage",  "memory_total",
                        "memory_free", "disk_infos", "private_ip",    "public_ip",
                        "height",      "timestamp",  "last_heartbeat"};
  // The size test also keeps the index into the key list within bounds.
  FUZZ_CHECK(doc.is_object() && doc.get_object().size() == 11, fuzz::show(text));
  const json::object& o = doc.get_object();
  std::size_t k = 0;
  for (const auto& member : o) {
    FUZZ_CHECK(member.key() == keys[k], "key order: " + fuzz::show(text));
    ++k;
  }
  checkString(o.at("node_id"), s.NodeID, "node_id");
  checkString(o.at("private_ip"), s.PrivateIP, "private_ip");
  checkString(o.at("public_ip"), s.PublicIP, "public_ip");
  checkString(o.at("height"), s.Height, "height");
  checkString(o.at("timestamp"), expectedTime(s.Timestamp), "timestamp");
  checkString(o.at("last_heartbeat"), expectedTime(s.LastHeartbeat), "last_heartbeat");
  const json::array& list = o.at("disk_infos").as_array();
  FUZZ_CHECK(list.size() == s.DiskInfos.size(), fuzz::show(text));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::object& d = list[i].as_object();
    FUZZ_CHECK(d.size() == 4 && d.begin()->key() == "path", fuzz::show(text));
    checkString(d.at("path"), s.DiskInfos[i].Path, "path");
  }

  NumberTexts numbers;
  // A second pass over the same text, to get each number as it was written.
  json::basic_parser<Collector> parser(json::parse_options{}, &numbers);
  // The false says no more input follows, so a number or value left incomplete is an error.
  parser.write_some(false, text.data(), text.size(), ec);
  // Four figures for the node and three per disk: two disks make 10. The fixed indexing below
  // depends on this count.
  FUZZ_CHECK(!ec && numbers.texts.size() == 4 + 3 * s.DiskInfos.size(), fuzz::show(text));
  std::size_t n = 0;
  checkFloat(numbers.texts[n++], s.CPUUsage);
  checkFloat(numbers.texts[n++], s.MemoryUsage);
  checkUint(numbers.texts[n++], s.MemoryTotal);
  checkUint(numbers.texts[n++], s.MemoryFree);
  // Numbers are matched by position alone, so these calls must follow the order in which the body
  // writes the fields.
  for (const DiskInfo& d : s.DiskInfos) {
    checkFloat(numbers.texts[n++], d.UsedPercent);
    checkUint(numbers.texts[n++], d.Total);
    checkUint(numbers.texts[n++], d.Free);
  }
  return 0;
}

/*
 * Checks how parseReport turns the JSON text of an agent's report into a NodeStatus, or into a
 * problem with a kind and an exact message. Most bodies come from one example record kept as name
 * and raw JSON pairs, which bodyWith joins into an object after swapping or dropping a member.
 * Some tests read the example back or edit its text, one goes through encodeReportBody first, and
 * the last two stand on either side of the limits. A result is used in one order throughout: look
 * at the problem first, then read its text or the status.
 */
#include "collector/report_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "types/report_body.hpp"

namespace nodeagent::collector {
namespace {

using Kind = ReportProblem::Kind;

// The agent's worked example, member by member, so that a case can replace or drop one.
const std::vector<std::pair<std::string, std::string>> kMembers = {
    {"node_id", R"("rack-3\u00264")"},
    {"cpu_usage", "12.5"},
    {"memory_usage", "41.87"},
    {"memory_total", "8231661568"},
    {"memory_free", "4785623040"},
    {"disk_infos", R"([{"path":"/","used_percent":63.2,"total":52710469632,"free":19394220032},)"
                   R"({"path":"/data","used_percent":0,"total":0,"free":0}])"},
    {"private_ip", R"("10.0.0.12")"},
    {"public_ip", R"("unknown")"},
    {"height", R"("19876543")"},
    {"timestamp", R"("2025-03-14T09:26:53.58979323+01:00")"},
    {"last_heartbeat", R"("0001-01-01T00:00:00Z")"},
};

// The example with MEMBER's value replaced by VALUE (empty: left out).
std::string bodyWith(const std::string& member = {}, const std::string& value = {}) {
  std::string out = "{";
  for (const auto& [name, text] : kMembers) {
    // The value goes in as raw JSON, neither quoted nor checked, so a string needs its own quotes
    // and a case can plant broken text such as 01 or tru.
    const std::string& v = name == member ? value : text;
    // Emptiness is judged on the C++ string. A JSON empty string is the two characters "" and is
    // therefore kept, which is how the empty node_id case differs from the missing one.
    if (v.empty()) continue;
    // The opening brace is the first byte, so a longer string means a member is already written.
    // Testing the length and not the loop position keeps the commas right when node_id, the first
    // member, is left out.
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + v;
  }
  return out + "}";
}

// Repeats a piece of several characters, such as a six-character escape, which the fill
// constructor of std::string can't do.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Builds an array of n complete disk entries, all with the same path, so the count is the one
// thing that can be refused. For n = 0 it gives [].
std::string disksOf(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"({"path":"/","used_percent":1,"total":2,"free":3})";
  }
  return out + "]";
}

TEST(ParseReport, ReadsEveryMemberOfTheAgentsBody) {
  const ParsedReport r = parseReport(bodyWith());
  // The message after << is evaluated only when the assertion fails, that is when a problem
  // exists, so the dereference is valid there. A failure also ends the test before the status is
  // read.
  ASSERT_FALSE(r.problem) << r.problem->text;
  const NodeStatus& s = r.status;
  EXPECT_EQ(s.NodeID, "rack-3&4");
  EXPECT_EQ(s.CPUUsage, 12.5);
  EXPECT_EQ(s.MemoryUsage, 41.87);
  EXPECT_EQ(s.MemoryTotal, 8231661568u);
  EXPECT_EQ(s.MemoryFree, 4785623040u);
  ASSERT_EQ(s.DiskInfos.size(), 2u);
  EXPECT_EQ(s.DiskInfos[0], (DiskInfo{"/", 63.2, 52710469632u, 19394220032u}));
  EXPECT_EQ(s.DiskInfos[1], (DiskInfo{"/data", 0, 0, 0}));
  EXPECT_EQ(s.PrivateIP, "10.0.0.12");
  EXPECT_EQ(s.PublicIP, "unknown");
  EXPECT_EQ(s.Height, "19876543");
  // 09:26:53 at +01:00 is 08:26:53 UTC, second 1741940813 since 1970. The eight digits .58979323
  // scale to 589793230 nanoseconds, and the offset is kept as 3600 seconds.
  EXPECT_EQ(s.Timestamp, (Time{1741940813, 589793230, 3600}));
  // A default Time stands for the first instant of year 1, which the example writes as
  // 0001-01-01T00:00:00Z, not for 1970.
  EXPECT_EQ(s.LastHeartbeat, Time{});
}

// Whatever the agent can encode reads back as the same record: texts with every escape, figures
// at their extremes, times with offsets and fractions.
TEST(ParseReport, ReadsBackWhatTheAgentsEncoderWrites) {
  NodeStatus s;
  s.NodeID =
      "q\"b\\t\tc\x01<>&\u2028Z\xC3\xBC"
      "rich-1";
  // A third has no finite decimal form, so the exact comparison below holds only if the encoder
  // writes enough digits and the parser rounds them to the same double.
  s.CPUUsage = 100.0 / 3;
  s.MemoryUsage = 5e-7;
  // This is 2^64 - 1. A double has 53 bits of precision, so a parser that read integers through
  // one would not give this value back.
  s.MemoryTotal = std::numeric_limits<std::uint64_t>::max();
  s.MemoryFree = 0;
  s.DiskInfos = {{"", 0, 0, 0},
                 {"/d\xC3\xA4t\na", -0.0, 1, std::numeric_limits<std::uint64_t>::max()}};
  s.PrivateIP = "fe80::1";
  s.PublicIP = "<html>\"error\"</html>";
  s.Height = "fetch error: \"oops\"\r\n";
  // The offset is -03:30, or -12600 seconds, so both the sign and the half hour must survive. The
  // single nanosecond needs all nine fraction digits, leading zeros included.
  s.Timestamp = Time{1741940813, 1, -(3 * 3600 + 30 * 60)};
  s.LastHeartbeat = Time{};
  const auto body = encodeReportBody(s);
  ASSERT_TRUE(body);
  const ParsedReport r = parseReport(*body);
  ASSERT_FALSE(r.problem) << r.problem->text;
  EXPECT_EQ(r.status.NodeID, s.NodeID);
  EXPECT_EQ(r.status.CPUUsage, s.CPUUsage);
  EXPECT_EQ(r.status.MemoryUsage, s.MemoryUsage);
  EXPECT_EQ(r.status.MemoryTotal, s.MemoryTotal);
  EXPECT_EQ(r.status.DiskInfos, s.DiskInfos);
  // Negative zero compares equal to zero, so an equality check on the number can't notice a lost
  // sign; the sign bit has to be tested by itself.
  EXPECT_TRUE(std::signbit(r.status.DiskInfos[1].UsedPercent));
  EXPECT_EQ(r.status.PublicIP, s.PublicIP);
  EXPECT_EQ(r.status.Height, s.Height);
  EXPECT_EQ(r.status.Timestamp, s.Timestamp);
}

TEST(ParseReport, IgnoresUnknownMembersAndWhiteSpace) {
  std::string body = bodyWith();
  // Position 1 is just behind the opening brace. The inserted text ends in a comma because node_id
  // follows it, and its nested value makes the parser skip a whole tree, with a surrogate pair
  // inside a string.
  body.insert(1, R"( "agent_version" : {"a":[1,2.5e3,true,false,null,{"b":"\ud83d\ude00"}]} , )");
  // The closing quote in the searched text matters: the first disk's path is "/" alone, so the
  // match falls in the second entry and the unknown member lands inside a disk object.
  body.insert(body.find(R"("path":"/data")"), R"("mount":"x",)");
  // White space may follow the closing brace, whereas the table of bad bodies has a second object
  // there refused as data after the object.
  body += " \n";
  const ParsedReport r = parseReport(body);
  ASSERT_FALSE(r.problem) << r.problem->text;
  EXPECT_EQ(r.status.DiskInfos[1].Path, "/data");
}

TEST(ParseReport, RefusesEachBadBodyWithALineNamingTheMember) {
  // Behind {"x": the brackets start at byte 5. The outer object is level 1, so the 63 brackets at
  // bytes 5 to 67 reach level 64 and the one at byte 68 is the first too deep, the offset the case
  // expects.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // One refused body with its expected answer. Several offsets are counted from the example's
  // text: cpu_usage has its value at byte 39 and memory_total at byte 80, so 01 fails at byte 81,
  // where the number has ended after its 0. Changing or reordering the early members of the
  // example moves these figures.
  struct Case {
    std::string body;
    Kind kind;
    // Compared whole, so any change of wording in the parser's messages has to be made here too.
    std::string text;
  } cases[] = {
      {"", Kind::MalformedJson, "malformed JSON at byte 0: unexpected end of input, expected '{'"},
      {"[]", Kind::MalformedJson, "malformed JSON: the body must be one JSON object, not an array"},
      {"null", Kind::MalformedJson, "malformed JSON: the body must be one JSON object, not null"},
      {bodyWith().substr(0, 40), Kind::MalformedJson,
       "malformed JSON at byte 40: unexpected end of input"},
      {bodyWith() + "{}", Kind::MalformedJson,
       "malformed JSON at byte " + std::to_string(bodyWith().size()) + ": data after the object"},
      {R"({"node_id":"a",})", Kind::MalformedJson, "malformed JSON at byte 15: expected a string"},
      {R"({"node_id":"a\x"})", Kind::MalformedJson,
       "malformed JSON at byte 13: invalid escape in a string"},
      {"{\"node_id\":\"a\x01\"}", Kind::MalformedJson,
       "malformed JSON at byte 13: control character in a string"},
      {"{\"node_id\":\"a\xFF\"}", Kind::MalformedJson,
       "malformed JSON at byte 13: invalid UTF-8 in a string"},
      {"{\"node_id\":\"\xED\xA0\x80\"}", Kind::MalformedJson,
       "malformed JSON at byte 12: invalid UTF-8 in a string"},
      {bodyWith("memory_total", "01"), Kind::MalformedJson,
       "malformed JSON at byte 81: expected ',' or '}'"},
      {bodyWith("cpu_usage", "tru"), Kind::MalformedJson,
       "malformed JSON at byte 39: invalid literal"},
      {R"({"x":)" + deep + "}", Kind::MalformedJson,
       "malformed JSON at byte 68: nesting deeper than 64"},
      {bodyWith().insert(1, R"("node_id":"b",)"), Kind::MalformedJson,
       "duplicate member \"node_id\""},
      {bodyWith("node_id", ""), Kind::MissingMember, "missing member \"node_id\""},
      {bodyWith("last_heartbeat", ""), Kind::MissingMember, "missing member \"last_heartbeat\""},
      {bodyWith("disk_infos", R"([{"path":"/","used_percent":1,"total":2}])"), Kind::MissingMember,
       "missing member \"disk_infos[0].free\""},
      {bodyWith("node_id", "null"), Kind::WrongType,
       "wrong type for member \"node_id\": want a string, got null"},
      {bodyWith("node_id", "7"), Kind::WrongType,
       "wrong type for member \"node_id\": want a string, got a number"},
      {bodyWith("node_id", R"("")"), Kind::WrongType,
       "wrong type for member \"node_id\": want a non-empty string, got an empty string"},
      {bodyWith("cpu_usage", R"("12.5")"), Kind::WrongType,
       "wrong type for member \"cpu_usage\": want a number, got a string"},
      {bodyWith("cpu_usage", "1e999"), Kind::WrongType,
       "wrong type for member \"cpu_usage\": want a number, got a number out of the float range"},
      {bodyWith("memory_usage", "null"), Kind::WrongType,
       "wrong type for member \"memory_usage\": want a number, got null"},
      {bodyWith("memory_total", "-1"), Kind::WrongType,
       "wrong type for member \"memory_total\": want a non-negative integer, got a negative "
       "number"},
      {bodyWith("memory_total", "-0"), Kind::WrongType,
       "wrong type for member \"memory_total\": want a non-negative integer, got a negative "
       "number"},
      {bodyWith("memory_free", "1.5"), Kind::WrongType,
       "wrong type for member \"memory_free\": want a non-negative integer, got a number with a "
       "fraction or exponent"},
      {bodyWith("memory_free", "1e3"), Kind::WrongType,
       "wrong type for member \"memory_free\": want a non-negative integer, got a number with a "
       "fraction or exponent"},
      {bodyWith("memory_free", "18446744073709551616"), Kind::WrongType,
       "wrong type for member \"memory_free\": want a non-negative integer, got a number above "
       "18446744073709551615"},
      {bodyWith("disk_infos", "null"), Kind::WrongType,
       "wrong type for member \"disk_infos\": want an array, got null"},
      {bodyWith("disk_infos", "[1]"), Kind::WrongType,
       "wrong type for member \"disk_infos[0]\": want an object, got a number"},
      {bodyWith("disk_infos", R"([{"path":"/","used_percent":1,"total":2,"free":-3}])"),
       Kind::WrongType,
       "wrong type for member \"disk_infos[0].free\": want a non-negative integer, got a "
       "negative number"},
      {bodyWith("height", "19876543"), Kind::WrongType,
       "wrong type for member \"height\": want a string, got a number"},
      {bodyWith("timestamp", R"("2025-13-01T00:00:00Z")"), Kind::WrongType,
       "wrong type for member \"timestamp\": want an RFC 3339 time, got \"2025-13-01T00:00:00Z\""},
      {bodyWith("timestamp", R"("2025-03-14 09:26:53Z")"), Kind::WrongType,
       "wrong type for member \"timestamp\": want an RFC 3339 time, got \"2025-03-14 09:26:53Z\""},
      {bodyWith("last_heartbeat", "0"), Kind::WrongType,
       "wrong type for member \"last_heartbeat\": want an RFC 3339 time, got a number"},
      {bodyWith("node_id", '"' + std::string(257, 'n') + '"'), Kind::OverLimit,
       "member \"node_id\" is longer than 256 bytes"},
      {bodyWith("disk_infos", R"([{"path":")" + std::string(4097, 'p') +
                                  R"(","used_percent":1,"total":2,"free":3}])"),
       Kind::OverLimit, "member \"disk_infos[0].path\" is longer than 4096 bytes"},
      {bodyWith("height", '"' + std::string(8213, '9') + '"'), Kind::OverLimit,
       "member \"height\" is longer than 8212 bytes"},
      // Decoded bytes count: an escape is one byte of the text.
      {bodyWith("public_ip", '"' + repeated("\\u0001", 4100) + '"'), Kind::OverLimit,
       "member \"public_ip\" is longer than 4099 bytes"},
      {bodyWith("disk_infos", disksOf(65)), Kind::OverLimit,
       "member \"disk_infos\" has more than 64 entries"},
  };
  for (const Case& c : cases) {
    const ParsedReport r = parseReport(c.body);
    // A body that is wrongly accepted stops the whole table, since the next two lines dereference
    // the problem. A wrong kind or text is only recorded, and the remaining cases still run.
    ASSERT_TRUE(r.problem) << c.body;
    EXPECT_EQ(r.problem->kind, c.kind) << c.body;
    EXPECT_EQ(r.problem->text, c.text) << c.body;
  }
}

TEST(ParseReport, TakesEveryValueAtItsLimits) {
  // The largest 64-bit value; the table above refuses the number one higher.
  EXPECT_FALSE(parseReport(bodyWith("memory_total", "18446744073709551615")).problem);
  EXPECT_FALSE(parseReport(bodyWith("node_id", '"' + std::string(256, 'n') + '"')).problem);
  EXPECT_FALSE(parseReport(bodyWith("disk_infos", disksOf(64))).problem);
  // An empty array is a valid value, while leaving the member out or sending null is refused.
  EXPECT_FALSE(parseReport(bodyWith("disk_infos", "[]")).problem);
  // The most a real agent sends: "fetch error:", a status text and an error page of 4099 bytes
  // each and ": "; an echo service's answer cut to 4099.
  EXPECT_FALSE(parseReport(bodyWith("height", '"' + std::string(8212, 'e') + '"')).problem);
  // Each \n takes two bytes in the body but one once decoded, so 8198 bytes between the quotes
  // just meet the limit of 4099.
  EXPECT_FALSE(parseReport(bodyWith("public_ip", '"' + repeated("\\n", 4099) + '"')).problem);
  // A number below the smallest double is zero, as every JSON reader rounds it.
  const ParsedReport tiny = parseReport(bodyWith("cpu_usage", "1e-400"));
  // Underflow is accepted but overflow is not: 1e999 is refused as out of the float range.
  ASSERT_FALSE(tiny.problem);
  EXPECT_EQ(tiny.status.CPUUsage, 0.0);
  // Halves of a surrogate pair on their own read as the replacement character.
  const ParsedReport lone = parseReport(bodyWith("height", R"("a\ud800b")"));
  ASSERT_FALSE(lone.problem);
  // The literal is split because b is a hexadecimal digit: written in one piece, \xBD would
  // swallow it and name a different, oversized character.
  EXPECT_EQ(lone.status.Height,
            "a\xEF\xBF\xBD"
            "b");
}
}  // namespace
}  // namespace nodeagent::collector

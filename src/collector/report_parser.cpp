/*
 * Reads a report's JSON in one pass, straight into a NodeStatus, without building a tree.
 * parseReport matches the top-level names and hands each value to a typed read of Reader, which
 * moves one shared position through the body. Unknown members are checked for syntax and dropped;
 * known ones must appear exactly once. The first problem found is kept, and a false return carries
 * it up through the callers. Limits on text lengths, disk entries and nesting are applied while
 * reading, so an oversized report is refused before it is kept in full.
 */
#include "collector/report_parser.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "types/rfc3339.hpp"
#include "types/text.hpp"
#include "types/utf8.hpp"

namespace nodeagent::collector {
namespace {

using Kind = ReportProblem::Kind;

// Thrown nowhere: every step returns false once PROBLEM is set, and the caller unwinds.
class Reader {
 public:
  explicit Reader(std::string_view in, const ReportLimits& limits) : in_(in), limits_(limits) {}

  std::optional<ReportProblem> problem;

  // Keeps the first problem, which is nearest the cause, and returns false so that a caller can
  // report and leave in one statement.
  bool fail(Kind kind, std::string text) {
    if (!problem) problem = ReportProblem{kind, std::move(text)};
    return false;
  }
  // The offset counts from 0 and is taken from the current position, so callers report before they
  // move past the offending byte.
  bool malformed(std::string_view what) {
    return fail(Kind::MalformedJson,
                "malformed JSON at byte " + std::to_string(pos_) + ": " + std::string(what));
  }

  void skipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  // The '\0' at the end matches no JSON token, which lets callers compare without a bounds check.
  // A real zero byte in the body looks the same, so atEnd decides which message applies.
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }

  // Skips space before the character but not after it; the next read must do that itself.
  bool expect(char c, std::string_view what) {
    skipSpace();
    if (atEnd()) return malformed("unexpected end of input, expected " + std::string(what));
    if (in_[pos_] != c) return malformed("expected " + std::string(what));
    ++pos_;
    return true;
  }

  // What the value ahead is, for wrong-type texts; empty when it can't begin any value.
  std::string_view kindAhead() {
    skipSpace();
    // Judged by the first byte alone: "-x" counts as a number here, and the read that follows
    // finds it malformed.
    switch (peek()) {
      case '"': return "a string";
      case '{': return "an object";
      case '[': return "an array";
      case 't':
      case 'f': return "a boolean";
      case 'n': return "null";
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return "a number";
      default: return {};
    }
  }

  // A string value, read to its end; OUT gets its text unless null. More than CAP decoded bytes
  // set OVER, and OUT then holds only what fitted.
  bool readString(std::string* out, std::size_t cap, bool& over) {
    over = false;
    if (atEnd()) return malformed("unexpected end of input, expected a string");
    if (in_[pos_] != '"') return malformed("expected a string");
    ++pos_;
    std::size_t length = 0;
    // Length keeps growing past the cap while nothing more is stored, so the string is still
    // checked to its closing quote. A chunk that crosses the cap is dropped whole: with a cap of
    // 64, one plain run of 70 bytes leaves the output empty.
    auto put = [&](std::string_view bytes) {
      length += bytes.size();
      if (length > cap) over = true;
      if (!over && out != nullptr) out->append(bytes);
    };
    while (true) {
      // Copy the run of plain bytes at once.
      std::size_t run = pos_;
      while (run < in_.size()) {
        const auto b = static_cast<unsigned char>(in_[run]);
        // The run ends at whatever needs a closer look: the closing quote, an escape, a control
        // character or the start of a multibyte character.
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      if (run > pos_) {
        put(in_.substr(pos_, run - pos_));
        pos_ = run;
      }
      if (atEnd()) return malformed("unexpected end of input in a string");
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return malformed("control character in a string");
      if (b >= 0x80) {
        const Utf8Char c = decodeUtf8(in_, pos_);
        if (c.rune == kNotUtf8) return malformed("invalid UTF-8 in a string");
        put(in_.substr(pos_, c.size));
        pos_ += c.size;
        continue;
      }
      // An escape.
      if (pos_ + 1 >= in_.size()) return malformed("unexpected end of input in a string");
      const char e = in_[pos_ + 1];
      char single = 0;
      switch (e) {
        case '"': single = '"'; break;
        case '\\': single = '\\'; break;
        case '/': single = '/'; break;
        case 'b': single = '\b'; break;
        case 'f': single = '\f'; break;
        case 'n': single = '\n'; break;
        case 'r': single = '\r'; break;
        case 't': single = '\t'; break;
        case 'u': break;
        default: return malformed("invalid escape in a string");
      }
      if (single != 0) {
        pos_ += 2;
        put(std::string_view(&single, 1));
        continue;
      }
      std::uint32_t code = 0;
      if (!readHex4(pos_ + 2, code)) return malformed("invalid \\u escape in a string");
      pos_ += 6;
      if (code >= 0xD800 && code <= 0xDBFF) {
        std::uint32_t low = 0;
        if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' &&
            readHex4(pos_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          pos_ += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else {
          // The position stays just after the first escape, so whatever follows it is read by
          // itself in the next round and not lost.
          code = 0xFFFD;  // a lone half of a pair reads as the replacement character
        }
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        code = 0xFFFD;
      }
      // Four bytes are enough, since the largest code a pair can give is 0x10FFFF.
      char utf8[4];
      put(std::string_view(utf8, encodeUtf8(code, utf8)));
    }
  }

  struct NumberToken {
    // A view into the body, not a copy.
    std::string_view text;
    bool negative = false;
    bool integral = true;  // no fraction and no exponent
  };

  // Follows the JSON grammar, which is stricter than from_chars: "1." and ".5" are malformed. Of
  // "012" it takes just the 0, and the caller then fails on the 1 where it expects a comma or a
  // closing bracket.
  bool readNumber(NumberToken& token) {
    const std::size_t start = pos_;
    if (peek() == '-') {
      token.negative = true;
      ++pos_;
    }
    if (!isDigit(peek())) return malformed("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == '.') {
      token.integral = false;
      ++pos_;
      if (!isDigit(peek())) return malformed("invalid number");
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      token.integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return malformed("invalid number");
      while (isDigit(peek())) ++pos_;
    }
    token.text = in_.substr(start, pos_ - start);
    return true;
  }

  bool readLiteral(std::string_view word) {
    // Compares just the word's length; in "trueish" the rest is left for the caller, which finds
    // no comma or bracket there.
    if (in_.substr(pos_, word.size()) != word) return malformed("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Any value, checked and dropped (unknown members).
  bool skipValue(std::size_t depth) {
    // DEPTH is the number of containers already open around the value, so a member of the body
    // starts at 1. With a maxDepth of 3, two more levels may open inside the body. The limit also
    // bounds the recursion, and with it the stack a hostile body could use.
    skipSpace();
    if (atEnd()) return malformed("unexpected end of input, expected a value");
    switch (in_[pos_]) {
      case '"': {
        bool over = false;
        return readString(nullptr, SIZE_MAX, over);
      }
      case '{':
      case '[': {
        if (depth >= limits_.maxDepth)
          return malformed("nesting deeper than " + std::to_string(limits_.maxDepth));
        const bool object = in_[pos_] == '{';
        const char close = object ? '}' : ']';
        ++pos_;
        skipSpace();
        if (peek() == close) {
          ++pos_;
          return true;
        }
        // A comma leads back to a full element, so a trailing comma as in "[1,]" is an error and
        // not an empty element.
        while (true) {
          if (object) {
            skipSpace();
            bool over = false;
            if (!readString(nullptr, SIZE_MAX, over)) return false;
            if (!expect(':', "':' after a member name")) return false;
          }
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() == close) {
            ++pos_;
            return true;
          }
          return atEnd() ? malformed("unexpected end of input")
                         : malformed(object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
      }
      case 't': return readLiteral("true");
      case 'f': return readLiteral("false");
      case 'n': return readLiteral("null");
      // Anything that begins no other value is tried as a number, so a stray character is reported
      // as an invalid number.
      default: {
        NumberToken token;
        return readNumber(token);
      }
    }
  }

  // Members of an object, ON_MEMBER(key) reading each value (or skipping it).
  template <class OnMember>
  bool readObject(OnMember&& onMember) {
    // ON_MEMBER must consume exactly the value, or return false after setting the problem. The key
    // it gets is valid during that call alone, because the buffer is reused for the next member.
    if (!expect('{', "'{'")) return false;
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    while (true) {
      skipSpace();
      key.clear();
      bool over = false;
      // Keys longer than any known one are unknown whatever they say: keep only their start.
      if (!readString(&key, 64, over)) return false;
      if (over) key.clear();
      if (!expect(':', "':' after a member name")) return false;
      skipSpace();
      // An overlong key is passed on as a one-byte name that equals no known member, so its value
      // is skipped like that of other unknown members.
      if (!onMember(over ? std::string_view("\x01") : std::string_view(key))) return false;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return atEnd() ? malformed("unexpected end of input") : malformed("expected ',' or '}'");
    }
  }

  bool wrongType(std::string_view member, std::string_view want, std::string_view got) {
    return fail(Kind::WrongType, "wrong type for member \"" + std::string(member) + "\": want " +
                                     std::string(want) + ", got " + std::string(got));
  }

  // Only a well-formed value is of a wrong type; anything else is malformed JSON.
  bool wrongTypeAhead(std::string_view member, std::string_view want) {
    // The kind has to be read before skipValue moves past the value.
    const std::string_view got = kindAhead();
    if (!skipValue(1)) return false;
    return wrongType(member, want, got);
  }

  // Appends to OUT, so it relies on an empty string and on the callers' refusal of duplicates. A
  // null is a wrong type here, not an empty text.
  bool readText(std::string_view member, std::string& out, std::size_t cap) {
    if (peek() != '"') return wrongTypeAhead(member, "a string");
    bool over = false;
    if (!readString(&out, cap, over)) return false;
    if (over)
      return fail(Kind::OverLimit, "member \"" + std::string(member) + "\" is longer than " +
                                       std::to_string(cap) + " bytes");
    return true;
  }

  bool readFloat(std::string_view member, double& out) {
    if (kindAhead() != "a number") return wrongTypeAhead(member, "a number");
    NumberToken token;
    if (!readNumber(token)) return false;
    const auto [end, ec] =
        std::from_chars(token.text.data(), token.text.data() + token.text.size(), out);
    if (ec == std::errc::result_out_of_range) {
      // Below the smallest double reads as zero, as any JSON reader rounds it; above the
      // largest is no float at all.
      const std::size_t e = token.text.find_first_of("eE");
      if (e != std::string_view::npos && token.text[e + 1] == '-') {
        out = token.negative ? -0.0 : 0.0;
        return true;
      }
      return wrongType(member, "a number", "a number out of the float range");
    }
    if (ec != std::errc() || end != token.text.data() + token.text.size())
      return malformed("invalid number");
    return true;
  }

  bool readUint(std::string_view member, std::uint64_t& out) {
    constexpr std::string_view want = "a non-negative integer";
    if (kindAhead() != "a number") return wrongTypeAhead(member, want);
    NumberToken token;
    if (!readNumber(token)) return false;
    // Judged by how the number is written, not by its value: 1.0 and 1e3 are refused although they
    // are whole, and so is -0 by the next test.
    if (!token.integral) return wrongType(member, want, "a number with a fraction or exponent");
    if (token.negative) return wrongType(member, want, "a negative number");
    const auto [end, ec] =
        std::from_chars(token.text.data(), token.text.data() + token.text.size(), out);
    if (ec == std::errc::result_out_of_range)
      return wrongType(member, want, "a number above 18446744073709551615");
    if (ec != std::errc() || end != token.text.data() + token.text.size())
      return malformed("invalid number");
    return true;
  }

  bool readTime(std::string_view member, Time& out) {
    constexpr std::string_view want = "an RFC 3339 time";
    if (peek() != '"') return wrongTypeAhead(member, want);
    std::string text;
    bool over = false;
    if (!readString(&text, 64, over)) return false;
    // Reported as a wrong type and not as over a limit, since a text this long is not taken for a
    // time at all.
    if (over) return wrongType(member, want, "a string longer than 64 bytes");
    const auto time = parseRfc3339(text);
    if (!time) return wrongType(member, want, quote(text));
    out = *time;
    return true;
  }

  bool readDisks(std::vector<DiskInfo>& out) {
    constexpr std::string_view member = "disk_infos";
    if (peek() != '[') return wrongTypeAhead(member, "an array");
    ++pos_;
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skipSpace();
      // Tested before the entry is read, so one entry too many costs neither parsing nor memory.
      if (out.size() >= limits_.maxDisks)
        return fail(Kind::OverLimit, "member \"disk_infos\" has more than " +
                                         std::to_string(limits_.maxDisks) + " entries");
      // The size before the append is the index of the entry about to be read, so the first one is
      // named disk_infos[0] in problems.
      const std::string prefix = "disk_infos[" + std::to_string(out.size()) + "]";
      if (peek() != '{') return wrongTypeAhead(prefix, "an object");
      // The reference to the new entry stays valid because the vector does not grow until readDisk
      // has returned.
      if (!readDisk(prefix, out.emplace_back())) return false;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return atEnd() ? malformed("unexpected end of input") : malformed("expected ',' or ']'");
    }
  }

  bool readDisk(const std::string& prefix, DiskInfo& disk) {
    std::array<bool, 4> seen{};
    // The order matters: the index found here selects both the flag in seen and the case in the
    // switch below.
    static constexpr std::array<std::string_view, 4> names{"path", "used_percent", "total", "free"};
    const bool ok = readObject([&](std::string_view key) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (key != names[i]) continue;
        const std::string member = prefix + "." + std::string(key);
        if (seen[i]) return fail(Kind::MalformedJson, "duplicate member \"" + member + "\"");
        seen[i] = true;
        switch (i) {
          case 0: return readText(member, disk.Path, limits_.maxPath);
          case 1: return readFloat(member, disk.UsedPercent);
          case 2: return readUint(member, disk.Total);
          default: return readUint(member, disk.Free);
        }
      }
      return skipValue(2);
    });
    if (!ok) return false;
    // Every member is required. If several are missing, the first in the order of names is
    // reported.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (!seen[i])
        return fail(Kind::MissingMember,
                    "missing member \"" + prefix + "." + std::string(names[i]) + "\"");
    return true;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool readHex4(std::size_t at, std::uint32_t& code) const {
    // Checks the length first, so the loop can index freely. On failure CODE may hold a partial
    // value, which the callers do not use.
    if (at + 4 > in_.size()) return false;
    code = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = in_[i];
      code <<= 4;
      if (c >= '0' && c <= '9')
        code |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // OUT needs room for four bytes. U+00E9 takes the second form: 0xC0 | 3 and 0x80 | 0x29 give C3
  // A9. Halves of surrogate pairs do not arrive here, as readString has joined or replaced them.
  static std::size_t encodeUtf8(std::uint32_t code, char* out) {
    if (code < 0x80) {
      out[0] = static_cast<char>(code);
      return 1;
    }
    if (code < 0x800) {
      out[0] = static_cast<char>(0xC0 | (code >> 6));
      out[1] = static_cast<char>(0x80 | (code & 0x3F));
      return 2;
    }
    if (code < 0x10000) {
      out[0] = static_cast<char>(0xE0 | (code >> 12));
      out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (code & 0x3F));
      return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
  }

  // The body must outlive the reader, and so must the limits, which are held by reference.
  std::string_view in_;
  std::size_t pos_ = 0;
  const ReportLimits& limits_;
};

// The values index both kMemberNames and the seen flags, so a new member goes before kMemberCount
// and at the same place in both lists.
enum Member : std::size_t {
  kNodeId,
  kCpuUsage,
  kMemoryUsage,
  kMemoryTotal,
  kMemoryFree,
  kDiskInfos,
  kPrivateIp,
  kPublicIp,
  kHeight,
  kTimestamp,
  kLastHeartbeat,
  kMemberCount
};

// A name left out at the end would still compile, as an empty entry that an empty key would match.
constexpr std::array<std::string_view, kMemberCount> kMemberNames{
    "node_id",    "cpu_usage", "memory_usage", "memory_total", "memory_free",   "disk_infos",
    "private_ip", "public_ip", "height",       "timestamp",    "last_heartbeat"};

}  // namespace

std::string_view problemLabel(ReportProblem::Kind kind) {
  switch (kind) {
    case Kind::MalformedJson: return "malformed_json";
    case Kind::MissingMember: return "missing_member";
    case Kind::WrongType: return "wrong_type";
    case Kind::OverLimit: return "over_limit";
  }
  return "unknown";
}

// The status is to be used only when no problem is set; after a failure it holds whatever was read
// up to that point.
ParsedReport parseReport(std::string_view body, const ReportLimits& limits) {
  ParsedReport parsed;
  NodeStatus& s = parsed.status;
  Reader r(body, limits);
  std::array<bool, kMemberCount> seen{};

  r.skipSpace();
  // Gives a body that starts like another kind of value a clearer message: "[1]" is answered with
  // "not an array". An empty body, or one that starts like no JSON value, goes on to readObject,
  // which names the byte.
  if (!r.atEnd() && r.peek() != '{' && !r.kindAhead().empty()) {
    parsed.problem = ReportProblem{
        Kind::MalformedJson,
        "malformed JSON: the body must be one JSON object, not " + std::string(r.kindAhead())};
    return parsed;
  }
  const bool ok = r.readObject([&](std::string_view key) {
    std::size_t m = 0;
    while (m < kMemberCount && kMemberNames[m] != key) ++m;
    if (m == kMemberCount) return r.skipValue(1);
    // Refused so that a second value cannot silently add to or replace the first. Unknown members
    // may repeat, since their values are dropped.
    if (seen[m])
      return r.fail(Kind::MalformedJson, "duplicate member \"" + std::string(key) + "\"");
    seen[m] = true;
    switch (m) {
      case kNodeId:
        if (!r.readText(key, s.NodeID, limits.maxNodeId)) return false;
        // An empty id has the right JSON type but cannot name a node, so it is refused here.
        if (s.NodeID.empty()) return r.wrongType(key, "a non-empty string", "an empty string");
        return true;
      case kCpuUsage: return r.readFloat(key, s.CPUUsage);
      case kMemoryUsage: return r.readFloat(key, s.MemoryUsage);
      case kMemoryTotal: return r.readUint(key, s.MemoryTotal);
      case kMemoryFree: return r.readUint(key, s.MemoryFree);
      case kDiskInfos: return r.readDisks(s.DiskInfos);
      case kPrivateIp: return r.readText(key, s.PrivateIP, limits.maxPrivateIp);
      case kPublicIp: return r.readText(key, s.PublicIP, limits.maxPublicIp);
      case kHeight: return r.readText(key, s.Height, limits.maxHeight);
      case kTimestamp: return r.readTime(key, s.Timestamp);
      default: return r.readTime(key, s.LastHeartbeat);
    }
  });
  if (ok) {
    r.skipSpace();
    if (!r.atEnd()) {
      // The result can be ignored, because the problem is now set in the reader and is moved out
      // below.
      r.malformed("data after the object");
    } else {
      // Runs only after the whole body has proved well formed, so a syntax error is reported ahead
      // of a missing member. The first one missing in enum order is named.
      for (std::size_t m = 0; m < kMemberCount; ++m) {
        if (!seen[m]) {
          r.fail(Kind::MissingMember, "missing member \"" + std::string(kMemberNames[m]) + "\"");
          break;
        }
      }
    }
  }
  parsed.problem = std::move(r.problem);
  return parsed;
}

}  // namespace nodeagent::collector

/*
 * Checks JSON syntax incrementally, then reads the accepted text by scanning it in place instead
 * of building a document tree. Bytes go first through JsonFramer::write, which says how far a
 * value reaches; the member, element and skip functions rely on that check and look only at
 * quotes, brackets, separators and white space. Members and elements come back as views into the
 * caller's buffer, which must outlive them, while the string decoders return their own copies.
 * Framing and string decoding share one set of parse options, so a string accepted by the first is
 * not refused by the second over depth or invalid UTF-8.
 */
#include "rpc/json_reader.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <charconv>

#include "types/text.hpp"

namespace nodeagent {
namespace {

namespace json = boost::json;

// Validation only: every event is accepted and nothing is built, so framing costs no memory
// beyond the parser's nesting stack.
struct ValidatingHandler {
  // The parser compares lengths with these four constants; at the largest size_t they refuse
  // nothing, which leaves any size limit to the caller, as MessageReader does with its cap.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // Returning false from an event would stop the parse, so each one returns true and syntax alone
  // decides the outcome.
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
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options nodeParseOptions() {
  json::parse_options options;
  // Deep enough for any real message; the parser's stack grows with the depth, so it stays
  // bounded even for a 32 MiB value made of brackets.
  options.max_depth = 10000;
  // A stray byte in some string must not cost the whole stream.
  options.allow_invalid_utf8 = true;
  return options;
}

// Returns s.size() when only white space is left, so callers compare the index with the size
// before reading a byte.
std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// I is at the opening quote; returns the index after the closing quote.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

// I is at the first character of a valid value; returns the index after it. Iterative, so the
// nesting depth costs no stack.
std::size_t skipValue(std::string_view s, std::size_t i) {
  const char first = s[i];
  if (first == '"') return skipString(s, i);
  if (first == '{' || first == '[') {
    // One counter serves both bracket kinds, because valid text closes them in matching order.
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        // Strings are jumped over whole, so brackets inside them do not count: in [{"a":"]"}] the
        // depth goes 1, 2, 1, 0 and the quoted bracket is never seen.
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isJsonSpace(s[i])) ++i;
  // The byte that ended the scalar is left for the caller: for "12,7" from index 0 the result is
  // 2, the comma.
  return i;
}

}  // namespace

// ---- Decoder texts ----

std::string jsonSyntaxMessage(std::size_t offset, std::string_view reason) {
  std::string text = "invalid JSON at offset ";
  text += std::to_string(offset);
  text += ": ";
  text += reason;
  return text;
}

std::string jsonTypeMismatchMessage(std::string_view kind, std::string_view target) {
  std::string text = "cannot decode ";
  text += kind;
  text += " into ";
  text += target;
  return text;
}

// The first character settles the kind only because RAW is valid; digits and the minus sign fall
// to the default. Blank text gives "nothing".
std::string_view jsonKindName(std::string_view raw) {
  raw = trimJsonSpace(raw);
  if (raw.empty()) return "nothing";
  switch (raw.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

// ---- Framer ----

struct JsonFramer::Impl {
  Impl() : parser(nodeParseOptions()) {}
  json::basic_parser<ValidatingHandler> parser;
};

// The special members are defined here, where Impl is complete, as unique_ptr needs for its
// deletion. A moved-from framer holds no Impl and must be assigned to before write or reset is
// called.
JsonFramer::JsonFramer() : impl_(std::make_unique<Impl>()) {}
JsonFramer::~JsonFramer() = default;
JsonFramer::JsonFramer(JsonFramer&&) noexcept = default;
JsonFramer& JsonFramer::operator=(JsonFramer&&) noexcept = default;

JsonFramer::Step JsonFramer::write(std::string_view data, bool more) {
  Step step;
  json::error_code ec;
  // With MORE true, a number at the end of DATA stays open, since further digits could follow:
  // "12" gives NeedMore until another byte arrives.
  step.consumed = impl_->parser.write_some(more, data.data(), data.size(), ec);
  if (ec) {
    step.status = Status::Invalid;
    step.reason = ec.message();
    step.endedEarly = ec == json::error::incomplete;
  } else if (impl_->parser.done()) {
    step.status = Status::Complete;
  }
  return step;
}

void JsonFramer::reset() { impl_->parser.reset(); }

// ---- Reading valid text ----

std::string_view trimJsonSpace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isJsonSpace(text[begin])) ++begin;
  while (end > begin && isJsonSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

void findJsonMembers(std::string_view raw, std::span<const std::string_view> names,
                     std::span<std::optional<std::string_view>> found) {
  // For a longest name of 7 bytes such as "jsonrpc", keys of up to 6 * 7 + 2 = 44 raw bytes,
  // quotes included, are considered.
  std::size_t longest = 0;
  for (std::string_view name : names) longest = std::max(longest, name.size());
  // An escape takes at most six bytes ("\u0069") for one byte of the decoded name.
  const std::size_t longestEscaped = 6 * longest + 2;

  std::size_t i = skipSpace(raw, 0);
  if (i >= raw.size() || raw[i] != '{') return;
  i = skipSpace(raw, i + 1);
  while (i < raw.size() && raw[i] == '"') {
    const std::size_t keyEnd = skipString(raw, i);
    const std::string_view key = raw.substr(i, keyEnd - i);
    i = skipSpace(raw, keyEnd);  // at ':'
    i = skipSpace(raw, i + 1);
    const std::size_t valueEnd = skipValue(raw, i);
    const std::string_view value = raw.substr(i, valueEnd - i);
    if (key.size() <= longestEscaped) {
      std::string_view name = key.substr(1, key.size() - 2);
      // Declared outside the branch because NAME may view into it until the comparisons are done.
      std::optional<std::string> decoded;
      if (name.find('\\') != std::string_view::npos) {
        decoded = decodeJsonString(key);
        name = decoded ? std::string_view(*decoded) : std::string_view();
      }
      for (std::size_t k = 0; k < names.size(); ++k) {
        // A later duplicate overwrites an earlier one: {"id":1,"id":2} leaves "2".
        if (names[k] == name) found[k] = value;
      }
    }
    i = skipSpace(raw, valueEnd);
    if (i < raw.size() && raw[i] == ',') i = skipSpace(raw, i + 1);
  }
}

std::optional<std::string_view> nextJsonElement(std::string_view raw, std::size_t& pos) {
  // Zero means not started, as every later position lies past the bracket. For [1, 2] the first
  // call returns "1" and leaves POS at 4, the second returns "2" and leaves it at 5, on the
  // closing bracket, where further calls find nothing.
  if (pos == 0) {
    pos = skipSpace(raw, 0);
    if (pos >= raw.size() || raw[pos] != '[') {
      pos = raw.size();
      return std::nullopt;
    }
    pos = skipSpace(raw, pos + 1);
  }
  if (pos >= raw.size() || raw[pos] == ']') return std::nullopt;
  const std::size_t end = skipValue(raw, pos);
  const std::string_view element = raw.substr(pos, end - pos);
  pos = skipSpace(raw, end);
  if (pos < raw.size() && raw[pos] == ',') pos = skipSpace(raw, pos + 1);
  return element;
}

std::optional<std::string> decodeJsonString(std::string_view raw) {
  raw = trimJsonSpace(raw);
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  // Without a backslash the decoded text is the raw bytes, so the parser is needed only for
  // escapes.
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  json::error_code ec;
  json::value value =
      json::parse(json::string_view(raw.data(), raw.size()), ec, {}, nodeParseOptions());
  if (ec || !value.is_string()) return std::nullopt;
  const json::string& text = value.get_string();
  return std::string(text.data(), text.size());
}

std::optional<std::string> decodeJsonStringShortened(std::string_view raw, std::size_t max) {
  raw = trimJsonSpace(raw);
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  // Every decoded byte takes at most six bytes of RAW, so this much of it decodes to more than
  // MAX bytes, all that shortened() looks at.
  const std::size_t enough = 6 * (max + 1) + 1;
  std::optional<std::string> text;
  // With MAX 10, ENOUGH is 67. The last step starts at 66 at most and moves at most 12, so the cut
  // is at 78 or before; RAW has at least 80 bytes here, which keeps the closing quote out of the
  // prefix.
  if (raw.size() > enough + 12) {
    // Cut after a whole escape; a surrogate pair (always whole in valid text) is one escape.
    std::size_t i = 1;
    while (i < enough) {
      if (raw[i] != '\\') {
        ++i;
      } else if (raw[i + 1] != 'u') {
        i += 2;
      } else {
        const char c = raw[i + 2], d = raw[i + 3];
        // High surrogates run from D800 to DBFF, hence a second digit of 8 to B. Such an escape is
        // taken with its partner, 12 bytes in all, because half a pair would not decode.
        const bool high =
            (c == 'd' || c == 'D') &&
            ((d >= '8' && d <= '9') || (d >= 'a' && d <= 'b') || (d >= 'A' && d <= 'B'));
        i += high ? 12 : 6;
      }
    }
    text = decodeJsonString(std::string(raw.substr(0, i)) + '"');
  }
  // Reached with no text when RAW was short enough to decode whole, or when the cut prefix did not
  // decode.
  if (!text) text = decodeJsonString(raw);
  if (!text) return std::nullopt;
  if (text->size() > max) return shortened(*text, max);
  return text;
}

bool isJsonString(std::string_view raw, std::string_view text) {
  raw = trimJsonSpace(raw);
  // Text of 3 bytes such as "2.0" takes at most 6 * 3 + 2 = 20 raw bytes, so anything longer
  // cannot match.
  if (raw.size() > 6 * text.size() + 2) return false;
  return decodeJsonString(raw) == std::optional<std::string>(text);
}

std::optional<std::int64_t> decodeJsonInt64(std::string_view raw) {
  raw = trimJsonSpace(raw);
  std::int64_t value = 0;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  // The whole text must be consumed: "1.5" and "1e3" stop early and give nullopt, even though the
  // latter is a whole number. 9223372036854775808 is one past the range and fails through EC.
  if (ec != std::errc() || ptr != end || raw.empty()) return std::nullopt;
  return value;
}

}  // namespace nodeagent

/*
 * Turns label matchers from text into a form that can be tested against labels, and back into
 * text. parseMatcherText() checks only the syntax and undoes the escapes;
 * CompiledMatcher::compile() then checks the name and value and builds the regular expression. The
 * parser takes names with a colon that compile() refuses, so a parsed matcher is not yet a usable
 * one.
 */
#include "alerts/label_matcher.hpp"

#include <utility>

#include "types/text.hpp"
#include "types/utf8.hpp"

namespace nodeagent::silences {
namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
// Go's \s.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUtf8(text, i);
    if (c.rune == kNotUtf8) return false;
    i += c.size;
  }
  return true;
}

// A missing label reads as the empty value, so env="" and env!="prod" both match labels without
// env. Of two labels with the same name the first counts.
std::string_view valueOf(std::span<const Label> labels, std::string_view name) {
  for (const Label& l : labels)
    if (l.name == name) return l.value;
  return {};
}

}  // namespace

bool validLabelName(std::string_view name) {
  if (name.empty() || !isNameStart(name.front())) return false;
  for (const char c : name)
    if (!isNameChar(c)) return false;
  return true;
}

Result<CompiledMatcher> CompiledMatcher::compile(Matcher matcher) {
  if (!validLabelName(matcher.name)) return makeError("invalid label name " + quote(matcher.name));
  if (!validUtf8(matcher.value)) return makeError("invalid label value " + quote(matcher.value));
  CompiledMatcher m;
  if (matcher.isRegex) {
    Result<LabelRegex> re = LabelRegex::compile(matcher.value);
    if (!re)
      return makeError("invalid regular expression " + quote(matcher.value) + ": " + re.error());
    // Alertmanager matches with the expression wrapped as "^(?:VALUE)$": one that compiles alone
    // but not so wrapped ("a\\Qb", whose quoting runs to the end and takes the wrapping's ")$"
    // along) is taken by Alertmanager and then never matches. Refused here.
    if (matcher.value.find("\\Q") != std::string::npos) {
      // Compiled only to see whether it can be; the expression kept is the unwrapped one.
      const Result<LabelRegex> wrapped = LabelRegex::compile("^(?:" + matcher.value + ")$");
      if (!wrapped)
        return makeError("invalid regular expression " + quote(matcher.value) +
                         ": wrapped as Alertmanager matches it: " + wrapped.error());
    }
    m.regex_ = std::move(*re);
  }
  // Moved last, because the checks and messages above still read the name and value.
  m.matcher_ = std::move(matcher);
  return m;
}

// Negation is one comparison: for != against "a", the value "b" gives same false, which equals
// isEqual false, so it matches.
bool CompiledMatcher::matchesValue(std::string_view value) const {
  const bool same = regex_ ? regex_->matches(value) : value == matcher_.value;
  return same == matcher_.isEqual;
}

bool CompiledMatcher::matches(std::span<const Label> labels) const {
  return matchesValue(valueOf(labels, matcher_.name));
}

Result<Matcher> parseMatcherText(std::string_view text) {
  const std::string_view whole = text;
  auto bad = [&] { return makeError("bad matcher format: " + std::string(whole)); };
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  const std::size_t nameStart = i;
  // The name as the filter syntax reads it: Prometheus's metric-name characters, ':' too.
  if (i >= text.size() || !(isNameStart(text[i]) || text[i] == ':')) return bad();
  while (i < text.size() && (isNameChar(text[i]) || text[i] == ':')) ++i;
  Matcher m;
  m.name = std::string(text.substr(nameStart, i - nameStart));
  while (i < text.size() && isBlank(text[i])) ++i;
  const std::string_view rest = text.substr(i);
  std::size_t opSize = 0;
  // The two-character operators are tried before the plain "=", which would otherwise take "=~x"
  // as the value "~x".
  if (rest.starts_with("=~")) {
    m.isRegex = true;
    opSize = 2;
  } else if (rest.starts_with("!~")) {
    m.isRegex = true;
    m.isEqual = false;
    opSize = 2;
  } else if (rest.starts_with("!=")) {
    m.isEqual = false;
    opSize = 2;
  } else if (rest.starts_with("=")) {
    opSize = 1;
  } else {
    return bad();
  }
  std::string_view raw = rest.substr(opSize);
  while (!raw.empty() && isBlank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
  // Kept for the error messages, as raw loses its opening quote below.
  const std::string_view shown = raw;

  // True while an opening quote waits for its closing one.
  bool expectQuote = false;
  if (raw.starts_with('"')) {
    raw.remove_prefix(1);
    expectQuote = true;
  }
  if (!validUtf8(raw)) return makeError("matcher value not valid UTF-8: " + std::string(shown));
  auto unescapedQuote = [&] {
    return makeError("matcher value contains unescaped double quote: " + std::string(shown));
  };
  bool escaped = false;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const char c = raw[k];
    if (escaped) {
      escaped = false;
      // An expression such as \d+ keeps its backslash, while \\d becomes \d.
      switch (c) {
        case 'n': m.value += '\n'; break;
        case '"':
        case '\\': m.value += c; break;
        default:  // not an escape: the backslash stays
          m.value += '\\';
          m.value += c;
      }
      continue;
    }
    switch (c) {
      case '\\':
        // A backslash at the very end has nothing to escape and stands for itself, so the loop
        // cannot end in the middle of an escape.
        if (k + 1 < raw.size()) {
          escaped = true;
        } else {
          m.value += '\\';
        }
        break;
      case '"':
        // A bare quote is accepted only as the last character and only if one opened the value:
        // both a"b and ab" are refused.
        if (!expectQuote || k + 1 < raw.size()) return unescapedQuote();
        expectQuote = false;
        break;
      default: m.value += c;
    }
  }
  // Catches a value whose closing quote is absent or escaped: in "a\" the last quote becomes part
  // of the value and none is left to close it.
  if (expectQuote) return unescapedQuote();
  return m;
}

// Writes the same four operators the parser reads: isRegex with isEqual false gives !~.
std::string matcherText(const Matcher& matcher) {
  std::string out = matcher.name;
  out += matcher.isEqual ? (matcher.isRegex ? "=~" : "=") : (matcher.isRegex ? "!~" : "!=");
  out += quote(matcher.value);
  return out;
}

}  // namespace nodeagent::silences

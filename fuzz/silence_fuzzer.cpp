// Silences as clients send them: a PostableSilence body, a matcher as amtool writes one, a
// regular expression with a label value. Whatever a body parses to is written back and parses
// to the same silence; a matcher text read is written back to a text read as the same matcher
// (where its value is printable ASCII and line feeds);
// a regular expression that compiles matches in bounded time, and anchoring it again changes
// nothing (every match is of the whole value).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "alerts/label_matcher.hpp"
#include "alerts/label_regex.hpp"
#include "alerts/silence_json.hpp"

namespace {

using namespace nodeagent::silences;

void checkBody(std::string_view body) {
  auto parsed = parsePostableSilence(body);
  auto* posted = std::get_if<PostedSilence>(&parsed);
  if (posted == nullptr) return;
  Silence s = posted->silence;
  s.id = "id";
  std::string written;
  appendGettableSilence(written, s, 0);
  auto again = parsePostableSilence(written);
  auto* back = std::get_if<PostedSilence>(&again);
  FUZZ_CHECK(back != nullptr, "a silence written back does not read: " + fuzz::show(written));
  FUZZ_CHECK(back->silence.matchers == s.matchers && back->silence.startsAt == s.startsAt &&
                 back->silence.endsAt == s.endsAt && back->silence.comment == s.comment &&
                 back->silence.createdBy == s.createdBy,
             "read back otherwise: " + fuzz::show(written));
  (void)planPost(posted->silence, nullptr, 0, "new");
}

void checkMatcherText(std::string_view text) {
  auto m = parseMatcherText(text);
  if (!m) return;
  // Beyond printable ASCII and line feeds, the text escapes what the matcher syntax does not.
  for (const char c : m->value)
    if ((c < 0x20 && c != '\n') || static_cast<unsigned char>(c) >= 0x7f) return;
  const std::string written = matcherText(*m);
  auto back = parseMatcherText(written);
  FUZZ_CHECK(back && *back == *m, fuzz::show(text) + " written as " + fuzz::show(written) +
                                      " reads back otherwise");
}

void checkRegex(std::string_view pattern, std::string_view value) {
  auto re = LabelRegex::compile(pattern);
  if (!re) return;
  const bool matched = re->matches(value);
  auto anchored = LabelRegex::compile("^(?:" + std::string(pattern) + ")$");
  if (anchored)
    FUZZ_CHECK(anchored->matches(value) == matched,
               "anchoring " + fuzz::show(pattern) + " changes its match of " + fuzz::show(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: checkBody(rest); break;
    case 1: checkMatcherText(rest); break;
    default: {
      const auto pieces = fuzz::splitAt(rest, '\0');
      checkRegex(pieces[0], pieces.size() > 1 ? std::string_view(pieces[1]) : std::string_view());
    }
  }
  return 0;
}

#pragma once
// The regular expressions of label matchers, in the syntax Alertmanager takes them (Go's RE2
// syntax with Perl flags), matched against a whole label value as Alertmanager anchors them:
// "rack-.*" matches "rack-3" and not "old-rack-3".
//
// Matching runs in time proportional to the text's length times the expression's size (a
// simulation of every path at once, never backtracking), so no pattern an operator writes can
// hold up the evaluator for longer than its size allows: "(a+)+b" over a long run of "a" costs
// what "a+b" does.
//
// Supported as in RE2: literals and escapes (\a \f \t \n \r \v, octal \123, \x7F, \x{10FFFF},
// \Q...\E, escaped punctuation), ".", classes ([a-z], [^...], [[:alpha:]], \d \s \w and their
// negations, inside and outside classes), groups ((re), (?:re), (?P<name>re)),
// alternation, the quantifiers * + ? {n} {n,} {n,m} (at most 1000) and their lazy forms, the
// assertions ^ $ \A \z \b \B, and the flags i, m, s and U as (?flags) or (?flags:re).
// Characters are UTF-8 code points; a byte of the text that is not UTF-8 is U+FFFD, as in Go.
//
// Where it differs from RE2: the case folding of (?i) covers ASCII letters only (RE2 folds all
// of Unicode: "(?i)é" does not match "É" here); Unicode classes (\pL, \p{Greek}) are refused
// rather than supported; \C is refused as in RE2's Go port. Everything RE2 refuses is refused
// (backreferences, lookarounds, possessive and stacked quantifiers), with Go's error texts.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.hpp"

namespace nodeagent::silences {

// The longest pattern taken: a list of a few hundred node names fits.
inline constexpr std::size_t kMaxPatternBytes = 8192;

class LabelRegex {
 public:
  // PATTERN compiled, or "error parsing regexp: WHY: `PART`" as Go words it.
  static Result<LabelRegex> compile(std::string_view pattern);

  // Whether the whole of TEXT matches.
  bool matches(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

  struct Inst;

 private:
  LabelRegex() = default;

  std::string pattern_;
  std::vector<Inst> program_;
  std::vector<std::vector<std::pair<char32_t, char32_t>>> classes_;
};

struct LabelRegex::Inst {
  enum class Op : unsigned char {
    klass,      // a code point in classes_[arg]
    any,        // any code point
    anyNotNl,   // any code point but '\n'
    split,      // continue at next and at arg
    jump,       // continue at arg
    assertion,  // an empty-width assertion of kind arg
    match,
  } op;
  int arg = 0;
};

}  // namespace nodeagent::silences

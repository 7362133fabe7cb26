/*
 * Pins down the expression dialect of label matchers: which patterns LabelRegex::compile accepts,
 * which values matches() then takes, and the exact error for each refused pattern. A match covers
 * the whole value, so a pattern that fits only a part of it fails. The last tests guard cost:
 * compile bounds the pattern's length, nesting and expanded size, and matching must not blow up on
 * nested quantifiers.
 */
#include "alerts/label_regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nodeagent::silences {
namespace {

// A pattern that fails to compile is reported with its error and then counts as no match, so a row
// expecting false still fails the test.
bool matches(const std::string& pattern, const std::string& text) {
  Result<LabelRegex> re = LabelRegex::compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << (re.ok() ? "" : re.error());
  return re.ok() && re->matches(text);
}

TEST(LabelRegex, MatchesTheWholeValueAsRe2Does) {
  // Some rows turn on small points. In a|ab on "ab" the second alternative must be tried although
  // the first fits a prefix. [a-b-z] is the range a-b, a hyphen and z, so c is outside. \Qab\E*
  // repeats only the b. In a(?i)b|c the flag carries over the bar, while in (a(?i)b)c it ends with
  // the group. "a\xff" and "b" are separate literals because b is a hex digit and would join the
  // escape, and the NUL text is built by count because a literal would end at it.
  const struct {
    std::string pattern, text;
    bool match;
  } cases[] = {
      // Anchored at both ends, as Alertmanager anchors a matcher's expression.
      {"rack-.*", "rack-3", true},
      {"rack-.*", "old-rack-3", false},
      {"rack", "rack-3", false},
      {"", "", true},
      {"", "a", false},
      {"a|b", "a", true},
      {"a|b", "ab", false},
      {"ab|a", "a", true},
      {"a|ab", "ab", true},
      {"a|", "", true},
      {"(a|b)*c", "ababc", true},
      {"(?:node|host)-[0-9]+", "host-12", true},
      {"(?P<n>x)y", "xy", true},
      // Quantifiers, lazy forms matching the same texts.
      {"a+", "", false},
      {"a+", "aaa", true},
      {"a?b", "b", true},
      {"a*?b", "aab", true},
      {"a+?", "aa", true},
      {"a{2}", "aa", true},
      {"a{2}", "aaa", false},
      {"a{2,}", "aaaaa", true},
      {"a{2,}", "a", false},
      {"a{2,3}", "aaa", true},
      {"a{2,3}", "aaaa", false},
      {"a{0}", "", true},
      {"(ab){1,2}", "abab", true},
      {"(a*)*", "aaa", true},
      {"(a*)+b", "b", true},
      {"(|a)*", "aa", true},
      // '{' that starts no repeat is a literal; so are ']' and '}' outside a class.
      {"a{", "a{", true},
      {"a{,2}", "a{,2}", true},
      {"a{x}", "a{x}", true},
      {"]}", "]}", true},
      // Classes.
      {"[a-c]+", "abcab", true},
      {"[a-c]", "d", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[^a]", "\n", true},
      {"[]a]+", "]a]", true},
      {"[^]a]", "]", false},
      {"[a-]+", "a-", true},
      {"[-a]+", "-a", true},
      {"[a-b-z]+", "a-z", true},
      {"[a-b-z]", "c", false},
      {"[[:digit:]]+", "42", true},
      {"[[:^digit:]]", "4", false},
      {"[[:alpha:][:digit:]_]+", "node_1", true},
      {"[[:punct:]]", "!", true},
      {"[[:upper:]]", "a", false},
      {"[[]", "[", true},
      {"[\\]]", "]", true},
      {"[\\d.]+", "1.2", true},
      {"\\d+", "123", true},
      {"\\d", "x", false},
      {"\\D", "x", true},
      {"\\w+", "Node_7", true},
      {"\\W", "_", false},
      {"\\s", "\t", true},
      {"\\S", " ", false},
      // '.' is any code point but a line feed, unless (?s).
      {".", "\n", false},
      {"(?s).", "\n", true},
      {".", "\r", true},
      {"...", "né!", true},
      {"..", "né", true},
      {"n.", "n\xc3\xa9", true},
      // A byte that is not UTF-8 is one character, U+FFFD.
      {"a.b",
       "a\xff"
       "b",
       true},
      {"a\\x{FFFD}b",
       "a\xff"
       "b",
       true},
      // Escapes.
      {"a\\.b", "a.b", true},
      {"a\\.b", "axb", false},
      {"\\x41", "A", true},
      {"\\x{263a}", "\xe2\x98\xba", true},
      {"\\101", "A", true},
      {"\\0", std::string(1, '\0'), true},
      {"\\t\\n\\r\\f\\v\\a", "\t\n\r\f\v\a", true},
      {"\\Qa.b*\\E", "a.b*", true},
      {"\\Qa.b*\\E", "axb", false},
      {"\\Qa.b", "a.b", true},
      {"x\\Q\\E*", "xxx", true},
      {"\\Qab\\E*", "abbb", true},
      {"\\Qab\\E*", "abab", false},
      {"a*(?i)*", "aa", true},
      {"ab(?i)+", "abbb", true},
      {"\\_\\-\\ ", "_- ", true},
      // Assertions.
      {"^abc$", "abc", true},
      {"a^b", "ab", false},
      {"a$b", "ab", false},
      {"\\Aab\\z", "ab", true},
      {"a\\bb", "ab", false},
      {"a\\b-", "a-", true},
      {"a\\B-", "a-", false},
      {"a\\Bb", "ab", true},
      {"(?m)a$\\n^b", "a\nb", true},
      {"a$\\n^b", "a\nb", false},
      // Flags: (?i) folds ASCII letters, for the rest of its group or inside its own.
      {"(?i)RACK-[a-c]", "rack-B", true},
      {"(?i)rack", "RaCk", true},
      {"a(?i)b|c", "C", true},
      {"(a(?i)b)c", "aBc", true},
      {"(a(?i)b)c", "aBC", false},
      {"(?i:a)b", "Ab", true},
      {"(?i:a)b", "AB", false},
      {"(?i)[^a]", "A", false},
      {"(?i)(?-i)a", "A", false},
      {"(?U)a+", "aa", true},
      {"(?)a", "a", true},
      {"(?-i)a", "a", true},
      {"(?im-s:a.)", "A\n", false},
  };
  // EXPECT rather than ASSERT, so one run lists all the rows that differ, each with its pattern
  // and text.
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
}

TEST(LabelRegex, RefusesWhatRe2RefusesWithGosTexts) {
  // The part in backquotes is the piece at fault, not always the whole pattern: a+* reports +*,
  // and a trailing backslash reports nothing at all. A flag group or an empty \Q\E gives a
  // repetition nothing to act on, so (?i)*a fails just like *a. \x{110000} is one past the last
  // code point, and its fragment stops before the brace. Named groups are taken only as
  // (?P<n>...), so (?<n>a) is refused along with lookbehind.
  const struct {
    std::string pattern, error;
  } cases[] = {
      {"(a", "error parsing regexp: missing closing ): `(a`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"[]", "error parsing regexp: missing closing ]: `[]`"},
      {"*a", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"(?i)*a", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"\\Q\\E*a", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a|*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"(*)", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"{2}", "error parsing regexp: missing argument to repetition operator: `{2}`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"a+*", "error parsing regexp: invalid nested repetition operator: `+*`"},
      {"a{2}{3}", "error parsing regexp: invalid nested repetition operator: `{2}{3}`"},
      {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"a{3,2}", "error parsing regexp: invalid repeat count: `{3,2}`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"[[:foo:]]", "error parsing regexp: invalid character class range: `[:foo:]`"},
      {"\\1", "error parsing regexp: invalid escape sequence: `\\1`"},
      {"(a)\\1", "error parsing regexp: invalid escape sequence: `\\1`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
      {"\\y", "error parsing regexp: invalid escape sequence: `\\y`"},
      {"\\Z", "error parsing regexp: invalid escape sequence: `\\Z`"},
      {"\\C", "error parsing regexp: invalid escape sequence: `\\C`"},
      {"\\xZ1", "error parsing regexp: invalid escape sequence: `\\xZ1`"},
      {"\\x4", "error parsing regexp: invalid escape sequence: `\\x4`"},
      {"\\x{110000}", "error parsing regexp: invalid escape sequence: `\\x{110000`"},
      {"[\\b]", "error parsing regexp: invalid escape sequence: `\\b`"},
      {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"(?=a)", "error parsing regexp: invalid or unsupported Perl syntax: `(?=`"},
      {"(?!a)", "error parsing regexp: invalid or unsupported Perl syntax: `(?!`"},
      {"(?<=a)", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"(?<n>a)", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"(?x)a", "error parsing regexp: invalid or unsupported Perl syntax: `(?x`"},
      {"(?-)a", "error parsing regexp: invalid or unsupported Perl syntax: `(?-)`"},
      {"(?i", "error parsing regexp: invalid or unsupported Perl syntax: `(?i`"},
      {"(?i-)a", "error parsing regexp: invalid or unsupported Perl syntax: `(?i-)`"},
      {"(?P<>a)", "error parsing regexp: invalid named capture: `(?P<>`"},
      {"(?P<a-b>x)", "error parsing regexp: invalid named capture: `(?P<a-b>`"},
      {"a(?P<n", "error parsing regexp: invalid named capture: `(?P<n`"},
      {"(?P=n)", "error parsing regexp: invalid or unsupported Perl syntax: `(?P`"},
      {"(?P<", "error parsing regexp: invalid or unsupported Perl syntax: `(?P`"},
      {"\\pL", "error parsing regexp: Unicode classes are not supported: `\\pL`"},
      {"[\\p{Greek}]", "error parsing regexp: Unicode classes are not supported: `\\p{Greek}`"},
      {"a\xff", "error parsing regexp: invalid UTF-8: `\xff`"},
  };
  for (const auto& c : cases) {
    Result<LabelRegex> re = LabelRegex::compile(c.pattern);
    // Leaves the test at the first pattern that compiles, since there is then no error to compare.
    ASSERT_FALSE(re.ok()) << c.pattern;
    EXPECT_EQ(re.error(), c.error) << c.pattern;
  }
}

TEST(LabelRegex, BoundsThePatternAndWhatItCompilesTo) {
  // The limit is inclusive: 8192 bytes compile and one more is refused. Plain letters are used so
  // that length is the only thing that could be wrong.
  EXPECT_TRUE(LabelRegex::compile(std::string(kMaxPatternBytes, 'a')).ok());
  Result<LabelRegex> tooLong = LabelRegex::compile(std::string(kMaxPatternBytes + 1, 'a'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error(), "error parsing regexp: expression too large: longer than 8192 bytes");

  // Each repeat within its count, their product far beyond what a match may visit.
  Result<LabelRegex> huge = LabelRegex::compile("((a{1000}){1000}){1000}");
  // Written out, this is 1000 * 1000 * 1000, a billion copies of a, from a pattern of only a few
  // bytes. Neither the length limit nor the limit on a single count catches it, so the expanded
  // size needs a bound of its own.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "error parsing regexp: expression too large: `((a{1000}){1000}){1000}`");

  // The parentheses balance and the 2002 bytes are well under the length limit, so depth is the
  // only ground for refusal. Only the start of the error is compared.
  Result<LabelRegex> deep = LabelRegex::compile(std::string(1001, '(') + std::string(1001, ')'));
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(deep.error().starts_with("error parsing regexp: expression nests too deeply"))
      << deep.error();
  // The accepted side of the depth limit. Depth 1000 itself is not tested, so these two checks
  // leave the exact edge open.
  EXPECT_TRUE(LabelRegex::compile(std::string(999, '(') + std::string(999, ')')).ok());
}

// Patterns that make a backtracking matcher take exponential time finish here: the whole node
// id is read once per instruction at most.
TEST(LabelRegex, NestedQuantifiersOverLongValuesDoNotBacktrack) {
  // There is no b in this value, so the patterns that end in b fail only after reading all of it.
  // A backtracking matcher would then retry the ways to split 256 letters among the nested groups,
  // about 2 to the power of 255 for (a+)+.
  const std::string as(256, 'a');
  EXPECT_FALSE(matches("(a+)+b", as));
  EXPECT_FALSE(matches("(a|a)*b", as));
  EXPECT_FALSE(matches("(a*)*(a*)*(a*)*b", as));
  // The same nesting without the b matches, which shows that the failures above come from the
  // missing letter and not from the length of the value.
  EXPECT_TRUE(matches("(a+)+", as));
  // Twenty rounds each need an a and the value has 19, so the match fails by one. Each .* can stop
  // at many places, which again multiplies the work for a matcher that backtracks.
  EXPECT_FALSE(matches("(.*a){20}", std::string(19, 'a') + std::string(200, 'b')));
}

}  // namespace
}  // namespace nodeagent::silences

/*
 * Takes a silence's label matcher through its steps: parseMatcherText reads the text form,
 * CompiledMatcher::compile checks name, value and expression, matches() decides against an alert's
 * labels, and matcherText writes the matcher back as text. A Matcher is given here as name, value,
 * whether the value is an expression, and whether it must match (false negates it). Parsing is the
 * looser step: job:x is read as a name there but refused by compile, so a parsed matcher can still
 * fail to compile.
 */
#include "alerts/label_matcher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace nodeagent::silences {
namespace {

// A stale alert of node rack-3 in group "rack", as the evaluator labels it.
const std::array<Label, 5> kAlert = {{{"alertname", "NodeStale"},
                                      {"node_id", "rack-3"},
                                      {"rule", "stale"},
                                      {"severity", "critical"},
                                      {"group", "rack"}}};

// A matcher that does not compile is recorded as a failure and then counts as no match, so the
// empty result is never dereferenced. Rows that expect false therefore cannot pass silently on a
// compile error.
bool matches(const Matcher& m, std::span<const Label> labels = kAlert) {
  Result<CompiledMatcher> c = CompiledMatcher::compile(m);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return c.ok() && c->matches(labels);
}

TEST(CompiledMatcher, MatchesEachLabelByEqualityOrExpressionAndTheirNegations) {
  // Negation is applied after the comparison. For severity with warning|info negated, the value
  // critical fits neither word, so the matcher matches. The same holds for a missing label: its
  // empty value does not fit .+, and negated that is a match.
  const struct {
    Matcher matcher;
    bool match;
  } cases[] = {
      {{"alertname", "NodeStale", false, true}, true},
      {{"node_id", "rack-3", false, true}, true},
      {{"node_id", "rack", false, true}, false},
      {{"rule", "stale", false, true}, true},
      {{"severity", "critical", false, true}, true},
      {{"group", "rack", false, true}, true},
      {{"group", "dc", false, true}, false},
      {{"node_id", "rack-3", false, false}, false},
      {{"node_id", "rack-4", false, false}, true},
      {{"node_id", "rack-.*", true, true}, true},
      // Anchored: a part of the value is not a match.
      {{"node_id", "rack", true, true}, false},
      {{"node_id", "ack-3", true, true}, false},
      {{"node_id", "rack-.*", true, false}, false},
      {{"severity", "warning|info", true, false}, true},
      {{"rule", "stale|height_stalled", true, true}, true},
      // A label the alert lacks reads as the empty value.
      {{"instance", "x", false, true}, false},
      {{"instance", "", false, true}, true},
      {{"instance", "x", false, false}, true},
      {{"instance", ".*", true, true}, true},
      {{"instance", ".+", true, false}, true},
      // Values compare byte for byte: no case folding, no trimming.
      {{"node_id", "RACK-3", false, true}, false},
      {{"node_id", "rack-3 ", false, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.matcher), c.match) << matcherText(c.matcher);
}

TEST(CompiledMatcher, RefusesBadNamesValuesAndExpressions) {
  // The two broken expressions fail at different points. "(rack" is wrong by itself, so the error
  // quotes it bare. "a\Qb" is valid alone, since an open \Q runs to the end, but once wrapped the
  // quote swallows the closing )$ and leaves the group open.
  const struct {
    Matcher matcher;
    std::string error;
  } cases[] = {
      {{"", "x", false, true}, "invalid label name \"\""},
      {{"node-id", "x", false, true}, "invalid label name \"node-id\""},
      {{"1st", "x", false, true}, "invalid label name \"1st\""},
      {{"job:x", "x", false, true}, "invalid label name \"job:x\""},
      {{"node_id", "\xff", false, true}, "invalid label value \"\\xff\""},
      {{"node_id", "a\\Qb", true, true},
       "invalid regular expression \"a\\\\Qb\": wrapped as Alertmanager matches it: error "
       "parsing regexp: missing closing ): `^(?:a\\Qb)$`"},
      {{"node_id", "(rack", true, true},
       "invalid regular expression \"(rack\": error parsing regexp: missing closing ): `(rack`"},
  };
  for (const auto& c : cases) {
    Result<CompiledMatcher> m = CompiledMatcher::compile(c.matcher);
    ASSERT_FALSE(m.ok()) << c.error;
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(ParseMatcherText, ReadsWhatAmtoolSends) {
  const struct {
    std::string text;
    Matcher matcher;
  } cases[] = {
      {"node_id=rack-3", {"node_id", "rack-3", false, true}},
      {"node_id!=rack-3", {"node_id", "rack-3", false, false}},
      {"rule=~s.*", {"rule", "s.*", true, true}},
      {"severity!~crit|warn", {"severity", "crit|warn", true, false}},
      {"  node_id  =  rack-3  ", {"node_id", "rack-3", false, true}},
      {"node_id=\"rack 3\"", {"node_id", "rack 3", false, true}},
      {"node_id=\"a\\\"b\\\\c\\nd\"", {"node_id", "a\"b\\c\nd", false, true}},
      // A backslash before anything else stays, as does one at the end.
      {"node_id=a\\.b", {"node_id", "a\\.b", false, true}},
      {"node_id=a\\", {"node_id", "a\\", false, true}},
      {"node_id=", {"node_id", "", false, true}},
      {"node_id=\"\"", {"node_id", "", false, true}},
      {"node_id==x", {"node_id", "=x", false, true}},
      {"job:x=y", {"job:x", "y", false, true}},
  };
  for (const auto& c : cases) {
    Result<Matcher> m = parseMatcherText(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error();
    EXPECT_EQ(*m, c.matcher) << c.text;
  }
}

TEST(ParseMatcherText, RefusesWhatAlertmanagerRefuses) {
  // Quotes must come as a pair around the whole value, so one at either end alone is refused, as
  // is a bare one inside. The invalid byte appears raw in this error, whereas compile writes it
  // out as \xff.
  const struct {
    std::string text, error;
  } cases[] = {
      {"node_id", "bad matcher format: node_id"},
      {"=x", "bad matcher format: =x"},
      {"1a=x", "bad matcher format: 1a=x"},
      {"node_id~x", "bad matcher format: node_id~x"},
      {"node_id=\"x", "matcher value contains unescaped double quote: \"x"},
      {"node_id=x\"", "matcher value contains unescaped double quote: x\""},
      {"node_id=\"a\"b\"", "matcher value contains unescaped double quote: \"a\"b\""},
      {"node_id=\xff", "matcher value not valid UTF-8: \xff"},
  };
  for (const auto& c : cases) {
    Result<Matcher> m = parseMatcherText(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error(), c.error);
  }
}

// The value is quoted and its inner quotes escaped even where the parser would take it bare, so
// a"b comes out in a form that parseMatcherText can read back.
TEST(MatcherText, WritesEachOperatorWithAQuotedValue) {
  EXPECT_EQ(matcherText({"node_id", "rack-3", false, true}), "node_id=\"rack-3\"");
  EXPECT_EQ(matcherText({"node_id", "rack-3", false, false}), "node_id!=\"rack-3\"");
  EXPECT_EQ(matcherText({"rule", "s.*", true, true}), "rule=~\"s.*\"");
  EXPECT_EQ(matcherText({"rule", "a\"b", true, false}), "rule!~\"a\\\"b\"");
}

}  // namespace
}  // namespace nodeagent::silences

// The alert rules file: what each line sets, and the line-numbered errors an operator sees.

#include "alerts/rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/temp_dir.hpp"

namespace nodeagent::collector {
namespace {

using ::testing::HasSubstr;
// Rule durations are plain nanosecond counts, so every expected value here is a multiple of this
// constant, or a literal such as 500'000'000 for 500ms.
constexpr Nanos kSecond = store::kNanosPerSecond;

// A default-constructed AlertRules has to be usable as it is, because no parser runs in this test.
// A changed default shows up here first, and the help text and the README must then change with
// it.
TEST(AlertRules, DefaultsHoldWithoutAFile) {
  const AlertRules r;
  EXPECT_EQ(r[Rule::stale].forDuration, 60 * kSecond);
  EXPECT_EQ(r[Rule::heightStalled].after, 60 * kSecond);
  EXPECT_EQ(r[Rule::heightStalled].forDuration, 120 * kSecond);
  EXPECT_EQ(r[Rule::fetchErrors].threshold, 3);
  EXPECT_EQ(r[Rule::fetchErrors].forDuration, 0);
  EXPECT_EQ(r[Rule::lag].threshold, 10);
  EXPECT_EQ(r[Rule::disk].threshold, 90);
  EXPECT_EQ(r[Rule::memory].forDuration, 300 * kSecond);
  EXPECT_EQ(r[Rule::stale].severity, "critical");
  EXPECT_EQ(r[Rule::lag].severity, "warning");
  EXPECT_EQ(r.evaluationInterval, 5 * kSecond);
  for (const auto& s : r.rules) {
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.keepFiringFor, 60 * kSecond);
  }
  // The lease: four evaluation intervals, at least 10 s.
  EXPECT_EQ(r.lease(), 20 * kSecond);
  // The default interval of 5 s gives 4 x 5 = 20 s, above the minimum. With 1 s the product is
  // only 4 s, so the 10 s minimum takes over.
  AlertRules quick;
  quick.evaluationInterval = kSecond;
  EXPECT_EQ(quick.lease(), 10 * kSecond);
}

// All lines go through a single parse, which also shows that blank lines, whole-line and trailing
// comments, leading blanks and a missing space around the equals sign do not disturb their
// neighbours.
TEST(AlertRules, EachLineSetsOneSetting) {
  const auto parsed = parseAlertRules(
      "# short windows for a test fleet\n"
      "\n"
      "stale for = 2s\n"
      "  height_stalled   after=30s   # trailing comment\n"
      "height_stalled for = 0s\n"
      "fetch_errors cycles = 5\n"
      "lag blocks = 64\n"
      "disk percent = 95.5\n"
      "memory enabled = no\n"
      "duplicate severity = page-me_now\n"
      "evaluation interval = 500ms\n"
      "evaluation lease = 30s\n"
      "stale keep_firing_for = 0s\n"
      "fetch_errors keep_firing_for = 5m\n"
      "alertmanager resend = 30s\n"
      "delivery retry_for = 1h\n"
      "lag blocks = 65\n");  // the later line wins
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const AlertRules& r = *parsed;
  EXPECT_EQ(r[Rule::stale].forDuration, 2 * kSecond);
  EXPECT_EQ(r[Rule::heightStalled].after, 30 * kSecond);
  EXPECT_EQ(r[Rule::heightStalled].forDuration, 0);
  EXPECT_EQ(r[Rule::fetchErrors].threshold, 5);
  EXPECT_EQ(r[Rule::lag].threshold, 65);
  // 95.5 has an exact binary form, so plain equality is enough for this fractional threshold.
  EXPECT_EQ(r[Rule::disk].threshold, 95.5);
  EXPECT_FALSE(r[Rule::memory].enabled);
  EXPECT_EQ(r[Rule::duplicate].severity, "page-me_now");
  EXPECT_EQ(r.evaluationInterval, 500'000'000);
  // A lease given in the file replaces the derived one. Four intervals of 500ms would give 2 s,
  // raised to 10 s, so the 30 s can only come from the line itself.
  EXPECT_EQ(r.lease(), 30 * kSecond);
  EXPECT_EQ(r[Rule::stale].keepFiringFor, 0);
  EXPECT_EQ(r[Rule::fetchErrors].keepFiringFor, 300 * kSecond);
  // The two keep_firing_for lines name other rules, so disk must still have its 60 s. This catches
  // a parser that writes the setting to every rule.
  EXPECT_EQ(r[Rule::disk].keepFiringFor, 60 * kSecond);
  EXPECT_EQ(r.alertmanagerResend, 30 * kSecond);
  EXPECT_EQ(r.deliveryRetryFor, 3600 * kSecond);
  // Untouched settings keep their defaults.
  EXPECT_EQ(r[Rule::disk].forDuration, 300 * kSecond);
}

// Each text must be refused, and its error must contain the given part. Some rows leave out the
// line prefix or the tail of the message because the comparison is a substring search, not an
// equality.
TEST(AlertRules, BadLinesNameTheirLineAndWhy) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stale for 1m", "line 1: want RULE KEY = VALUE, got \"stale for 1m\""},
      {"\n\nstale = 1m", "line 3: want RULE KEY = VALUE, got \"stale = 1m\""},
      {"stale for too = 1m", "line 1: want RULE KEY = VALUE"},
      {"stail for = 1m", "line 1: unknown rule \"stail\""},
      {"stale within = 1m", "line 1: unknown key \"within\" for rule stale"},
      {"stale percent = 50", "line 1: unknown key \"percent\" for rule stale"},
      {"disk blocks = 5", "line 1: unknown key \"blocks\" for rule disk"},
      {"lag after = 1m", "line 1: unknown key \"after\" for rule lag"},
      {"stale for =", "line 1: no value for stale for"},
      {"stale for = soon", "invalid value \"soon\" for stale for"},
      {"stale for = -1s", "invalid value \"-1s\" for stale for"},
      {"height_stalled after = 0s", "invalid value \"0s\" for height_stalled after"},
      {"fetch_errors cycles = 0", "invalid value \"0\" for fetch_errors cycles"},
      {"fetch_errors cycles = 2.5", "invalid value \"2.5\" for fetch_errors cycles"},
      {"lag blocks = -3", "invalid value \"-3\" for lag blocks"},
      {"disk percent = 101", "invalid value \"101\" for disk percent"},
      {"memory percent = 0", "invalid value \"0\" for memory percent"},
      {"memory percent = 1e2", "invalid value \"1e2\" for memory percent"},
      {"disk enabled = maybe", "invalid value \"maybe\" for disk enabled: want yes or no"},
      {"stale severity = two words", "invalid value \"two words\" for stale severity"},
      {"stale severity = p@ge", "invalid value \"p@ge\" for stale severity"},
      {"evaluation interval = 0s", "invalid value \"0s\" for evaluation interval"},
      {"evaluation interval = 2h", "invalid value \"2h\" for evaluation interval"},
      {"evaluation every = 5s", "unknown rule \"evaluation\""},
      {"disk keep_firing_for = soon", "invalid value \"soon\" for disk keep_firing_for"},
      {"disk keep_firing_for = -1s", "invalid value \"-1s\" for disk keep_firing_for"},
      {"evaluation lease = 0s", "invalid value \"0s\" for evaluation lease"},
      {"evaluation lease = 15s\nevaluation interval = 10s",
       "line 1: evaluation lease 15s is shorter than two evaluation intervals (20s)"},
  };
  for (const Case& c : cases) {
    // The result has to be checked for failure before its error is read, so a text that is wrongly
    // accepted stops the test and prints that text.
    const auto parsed = parseAlertRules(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_THAT(parsed.error(), HasSubstr(c.error)) << c.text;
  }
}

// The parser's message is checked in full here, with the path in front of it. The mistake sits on
// the second line, after a valid one, so the count of lines in a real file is tested too.
TEST(AlertRules, TheFileIsReadAndItsErrorsNameIt) {
  test::TempDir dir;
  const std::string path = (dir.path() / "rules").string();
  // The stream is a temporary that is closed at the end of the statement, so the text is on disk
  // before the file is loaded. Opening the same path again further down truncates it, which
  // removes the bad line.
  std::ofstream(path) << "stale for = 5s\nlag blocks = x\n";
  const auto bad = loadAlertRules(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "alert rules \"" + path +
                             "\" line 2: invalid value \"x\" for lag blocks: want a whole number "
                             "of blocks from 1 to 1000000000");
  std::ofstream(path) << "stale for = 5s\n";
  const auto good = loadAlertRules(path);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ((*good)[Rule::stale].forDuration, 5 * kSecond);
  // A file that cannot be opened is an error of its own and does not fall back to the defaults.
  EXPECT_THAT(loadAlertRules(path + ".missing").error(), HasSubstr("cannot read alert rules"));
}

// "SETTING = VALUE  # comment" lines of a defaults block, by setting.
std::map<std::string, std::pair<std::string, std::string>> defaultLines(std::istream& in) {
  // The key is the rule and the setting joined by one space, and the value holds the default first
  // and the comment second, which is empty when the line has none.
  std::map<std::string, std::pair<std::string, std::string>> out;
  // A line must match as a whole: at least one leading space, a rule name or the literal RULE, a
  // key, a value without blanks, and perhaps a comment. For example "  lag blocks = 10  # text" is
  // stored under "lag blocks" as 10 and "text".
  const std::regex line(R"(^ +([a-z_]+|RULE) ([a-z_]+) += +(\S+)(?: +# +(.*))?$)");
  std::smatch m;
  // Lines of any other form are passed over, so prose around the block does no harm. The match
  // refers into the current line, so its parts are copied out as strings before the next line is
  // read.
  for (std::string text; std::getline(in, text);)
    if (std::regex_match(text, m, line)) out[m[1].str() + " " + m[2].str()] = {m[3], m[4]};
  return out;
}

// What `node-collector -h` tells of the rules file is what the README tells: the same defaults,
// and the same fate of a notice that could not be delivered in time (the delivery counts it as
// failed; "dropped" is what a full queue does to a new notice).
TEST(AlertRules, TheHelpAndTheReadmeTellTheSameDefaults) {
  std::istringstream help(alertRulesHelp());
  const auto helpLines = defaultLines(help);
  // The source directory is pasted into the path at compile time, so the test finds the README
  // without relying on the directory it is run from.
  std::ifstream readme(NODE_AGENT_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme) << "README.md not found";
  const auto readmeLines = defaultLines(readme);
  // Without this minimum, a change of layout that the pattern no longer matches would leave an
  // empty map, and the loop below would pass without comparing anything.
  ASSERT_GT(helpLines.size(), 15u);
  // The comparison runs from the help to the README: a setting missing from the README fails,
  // while further lines of that form in the README are allowed. Only the default values are
  // compared in this loop, not the comments.
  for (const auto& [setting, help] : helpLines) {
    const auto it = readmeLines.find(setting);
    ASSERT_NE(it, readmeLines.end()) << setting << " is not in the README";
    EXPECT_EQ(help.first, it->second.first) << setting;
  }
  const std::string retry = "delivery retry_for";
  // Presence is asserted first because at() throws on a missing key. This is the one setting whose
  // comment text must also agree word for word.
  ASSERT_TRUE(helpLines.contains(retry) && readmeLines.contains(retry));
  EXPECT_EQ(helpLines.at(retry).second, readmeLines.at(retry).second);
  EXPECT_THAT(helpLines.at(retry).second, HasSubstr("counted as failed"));
}

}  // namespace
}  // namespace nodeagent::collector

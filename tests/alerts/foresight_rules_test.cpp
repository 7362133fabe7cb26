// The rules over the fleet's estimates: disk_filling, height_regressed (at once, standing
// until the height passes its highest or its "for" ends), clock_skew, and the lag rule's
// when_gaining; their settings in the rules file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/engine.hpp"
#include "alerts/rules.hpp"

namespace nodeagent::collector {
namespace {

using Kind = AlertChange::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// All times in these tests are nanosecond counts built from this unit, so a bare number next to
// them would be off by a factor of a billion.
constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kMinute = 60 * kSecond;
constexpr Nanos kHour = 60 * kMinute;
// The origin for the times below. evaluate() is handed its time as an argument, so the tests step
// through hours without sleeping.
constexpr Nanos kT0 = 1'760'000'000 * kSecond;

TEST(ForesightRules, SettingsOfTheRulesFile) {
  const AlertRules defaults;
  EXPECT_EQ(defaults[Rule::diskFilling].window, 6 * kHour);
  EXPECT_EQ(defaults[Rule::diskFilling].within, 24 * kHour);
  EXPECT_EQ(defaults[Rule::diskFilling].forDuration, 10 * kMinute);
  // The threshold field takes its unit from the rule: blocks here, seconds for clock_skew.
  EXPECT_EQ(defaults[Rule::heightRegressed].threshold, 2);
  EXPECT_EQ(defaults[Rule::clockSkew].threshold, 2);
  EXPECT_EQ(defaults[Rule::clockSkew].forDuration, 5 * kMinute);
  EXPECT_FALSE(defaults[Rule::lag].whenGaining);
  EXPECT_EQ(ruleAlertName(Rule::diskFilling), "NodeDiskFilling");
  EXPECT_EQ(ruleAlertName(Rule::heightRegressed), "NodeHeightRegressed");
  EXPECT_EQ(ruleAlertName(Rule::clockSkew), "NodeClockSkew");

  // Each line sets one key of one rule. The 0.5 has an exact binary form, so comparing it with
  // EXPECT_EQ below holds.
  const auto set = parseAlertRules(
      "disk_filling window = 2h\ndisk_filling within = 72h\nheight_regressed blocks = 64\n"
      "height_regressed for = 10m\nclock_skew seconds = 0.5\nlag when_gaining = yes\n");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ((*set)[Rule::diskFilling].window, 2 * kHour);
  EXPECT_EQ((*set)[Rule::diskFilling].within, 72 * kHour);
  EXPECT_EQ((*set)[Rule::heightRegressed].threshold, 64);
  EXPECT_EQ((*set)[Rule::heightRegressed].forDuration, 10 * kMinute);
  EXPECT_EQ((*set)[Rule::clockSkew].threshold, 0.5);
  EXPECT_TRUE((*set)[Rule::lag].whenGaining);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"disk_filling window = 1m",
       "line 1: invalid value \"1m\" for disk_filling window: want a "
       "duration from 4m to 720h, such as 6h"},
      {"disk_filling within = 0s",
       "line 1: invalid value \"0s\" for disk_filling within: want a "
       "positive duration, such as 24h"},
      {"height_regressed blocks = 0",
       "line 1: invalid value \"0\" for height_regressed blocks: "
       "want a whole number of blocks from 1 to 1000000000"},
      {"height_regressed for = 0s",
       "line 1: invalid value \"0s\" for height_regressed for: want "
       "a positive duration, such as 1h"},
      {"clock_skew seconds = -1",
       "line 1: invalid value \"-1\" for clock_skew seconds: want a "
       "number of seconds above 0 and at most 86400, such as 2 or 0.5"},
      {"lag when_gaining = maybe",
       "line 1: invalid value \"maybe\" for lag when_gaining: want yes or no"},
      {"disk within = 1h", "line 1: unknown key \"within\" for rule disk"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    const auto r = parseAlertRules(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
}

// A node that has just reported and whose height has just changed, so a test need only set the
// field its own rule reads. Tests that move the clock by minutes must move receivedAt too, or the
// report they evaluate grows old.
NodeFacts node(std::string id, Nanos at, std::string height = "1000") {
  NodeFacts f;
  f.nodeId = std::move(id);
  f.receivedAt = at;
  f.heightChangedAt = at;
  f.height = std::move(height);
  f.memoryUsage = 40;
  return f;
}

// Keeps the order of the changes, so an ElementsAre over the result checks order and count as well
// as text.
std::vector<std::string> shown(const std::vector<AlertChange>& changes) {
  std::vector<std::string> out;
  for (const AlertChange& c : changes) {
    const char* kind = c.kind == Kind::pending    ? "pending"
                       : c.kind == Kind::firing   ? "firing"
                       : c.kind == Kind::resolved ? "resolved"
                       : c.kind == Kind::cleared  ? "cleared"
                                                  : "other";
    out.push_back(std::string(kind) + " " + c.alert.rule + " " + c.alert.nodeId + ": " +
                  c.alert.summary);
  }
  return out;
}

// One engine lives through a whole test, so each call of at() builds on the pending and firing
// alerts left by the one before. The calls therefore have to go forward in time.
class ForesightEngine : public ::testing::Test {
 protected:
  static AlertRules rules() {
    AlertRules r;
    // With nothing kept firing, an alert resolves in the first evaluation that finds its condition
    // gone, which is what the tests expect.
    for (RuleSettings& s : r.rules) s.keepFiringFor = 0;
    // The tests move receivedAt but leave heightChangedAt at the start, so over their minutes and
    // hours this rule could add changes of its own.
    r[Rule::heightStalled].enabled = false;
    return r;
  }
  std::vector<std::string> at(Nanos now, std::vector<NodeFacts> nodes) {
    auto changes = engine_.evaluate(nodes, now);
    // Plays the part of whoever stores alerts: one that still has id 0 gets the next number,
    // handed back to the engine so that it is not numbered again later. Cleared alerts are left
    // without one.
    for (const AlertChange& c : changes)
      if (c.alert.id == 0 && c.kind != Kind::cleared) engine_.assignId(c.alert, ++lastId_);
    return shown(changes);
  }
  AlertEngine engine_{rules(), 30 * kSecond};
  std::int64_t lastId_ = 0;
};

TEST_F(ForesightEngine, ADiskFullWithinADayFiresAfterItsFor) {
  NodeFacts n = node("n", kT0);
  // Both estimates lie beyond the 24h of within, 30 days and 26 hours, so not even a pending alert
  // starts.
  n.disksFullIn = {{"/", 30 * 24 * kHour}, {"/data", 26 * kHour}};
  EXPECT_THAT(at(kT0, {n}), IsEmpty()) << "beyond 24h";
  // 23h is under the 24h line, so the alert turns pending here, at kT0 + 1 s, and its 10 minutes
  // count from this evaluation.
  n.disksFullIn[1].second = 23 * kHour;
  EXPECT_THAT(at(kT0 + kSecond, {n}),
              ElementsAre("pending disk_filling n: disk \"/data\" full in 23h0m0s at the rate "
                          "of the last 6h0m0s"));
  n.receivedAt = kT0 + 10 * kMinute;
  // The estimate moves while the alert is pending; the firing text shows the new 22h50m, not the
  // 23h it started with. The evaluation falls exactly 10 minutes after the pending one, which is
  // enough to fire.
  n.disksFullIn[1].second = 22 * kHour + 50 * kMinute;
  EXPECT_THAT(at(kT0 + 10 * kMinute + kSecond, {n}),
              ElementsAre("firing disk_filling n: disk \"/data\" full in 22h50m0s at the rate "
                          "of the last 6h0m0s"));
  n.disksFullIn.clear();  // the line turned flat
  n.receivedAt = kT0 + 11 * kMinute;
  EXPECT_THAT(at(kT0 + 11 * kMinute, {n}),
              ElementsAre(::testing::StartsWith("resolved disk_filling n")));
}

TEST_F(ForesightEngine, AHeightGoneBackFiresAtOnceAndStandsForItsFor) {
  NodeFacts n = node("n", kT0, "3");
  // 5000 - 3 = 4997 blocks, far over the default threshold of 2. The first change is already
  // firing, with no pending step before it.
  n.heightDrop = foresight::HeightDrop{5000, 3, kT0};
  EXPECT_THAT(at(kT0, {n}),
              ElementsAre("firing height_regressed n: height went back from 5000 to 3 (4997 "
                          "blocks)"));
  n.receivedAt = kT0 + 59 * kMinute;
  EXPECT_THAT(at(kT0 + 59 * kMinute, {n}), IsEmpty());
  // The drop is still set in the facts, yet the alert ends: 60 minutes after the drop its "for" is
  // over, while at 59 nothing changed.
  n.receivedAt = kT0 + 60 * kMinute;
  EXPECT_THAT(at(kT0 + 60 * kMinute, {n}),
              ElementsAre(::testing::StartsWith("resolved height_regressed n")))
      << "its news is told after an hour";
  // Passing the earlier highest: the fleet no longer lists the drop.
  n.heightDrop = foresight::HeightDrop{9000, 1, kT0 + 61 * kMinute};
  n.receivedAt = kT0 + 61 * kMinute;
  EXPECT_THAT(at(kT0 + 61 * kMinute, {n}), ElementsAre(::testing::StartsWith("firing")));
  // Resolved one minute after the drop, so a drop that is gone ends the alert without waiting for
  // the hour.
  n.heightDrop.reset();
  n.receivedAt = kT0 + 62 * kMinute;
  EXPECT_THAT(at(kT0 + 62 * kMinute, {n}), ElementsAre(::testing::StartsWith("resolved")));
}

TEST_F(ForesightEngine, AClockOffByMoreThanItsSecondsFiresAfterItsFor) {
  NodeFacts n = node("n", kT0);
  n.clockOffset = 2 * kSecond;
  EXPECT_THAT(at(kT0, {n}), IsEmpty()) << "at the line is within it";
  // -30 s less 100 ms is -30.1 s. The sign picks "behind" in the text, and the size alone is held
  // against the 2 seconds.
  n.clockOffset = -30 * kSecond - 100'000'000;
  EXPECT_THAT(at(kT0 + kSecond, {n}),
              ElementsAre("pending clock_skew n: host clock 30.1 s behind the collector's "
                          "(median of the last reports)"));
  n.receivedAt = kT0 + 5 * kMinute + kSecond;
  EXPECT_THAT(at(kT0 + 5 * kMinute + kSecond, {n}), ElementsAre(::testing::StartsWith("firing")));
}

TEST(ForesightLag, ANodeGainingOnItsHeadPagesOnlyWhenTheRuleSaysSo) {
  for (const bool whenGaining : {false, true}) {
    SCOPED_TRACE(whenGaining ? "when_gaining = yes" : "when_gaining = no");
    AlertRules r;
    // No pending phase, so a single evaluation shows which nodes the rule picks.
    r[Rule::lag].forDuration = 0;
    r[Rule::lag].whenGaining = whenGaining;
    r[Rule::heightStalled].enabled = false;
    AlertEngine engine(r, 30 * kSecond);
    NodeFacts head = node("head", kT0, "100000");
    // Both followers are 90000 blocks behind the head and differ only in gaining, so that flag
    // alone explains a different result.
    NodeFacts syncing = node("syncing", kT0, "10000");
    syncing.gaining = true;
    NodeFacts stuck = node("stuck", kT0, "10000");
    std::vector<std::string> fired;
    for (const AlertChange& c : engine.evaluate(std::vector<NodeFacts>{head, syncing, stuck}, kT0))
      fired.push_back(c.alert.rule + " " + c.alert.nodeId);
    if (whenGaining)
      EXPECT_THAT(fired, ElementsAre("lag syncing", "lag stuck"));
    else
      EXPECT_THAT(fired, ElementsAre("lag stuck"));
  }
}

}  // namespace
}  // namespace nodeagent::collector

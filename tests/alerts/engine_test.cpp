// The alerts' state machine on a clock of the test's own: pending, firing after "for",
// resolved when the condition clears, flapping (and the hold that keeps a flapping alert one
// alert), a stale node raising one alert only, and staleness after a start.

#include "alerts/engine.hpp"

#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fleet/fleet.hpp"

namespace nodeagent::collector {
namespace {

using Kind = AlertChange::Kind;
using store::AlertState;

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kT0 = 1'760'000'000 * kSecond;
constexpr Nanos kStaleAfter = 30 * kSecond;

NodeFacts healthy(std::string id, Nanos receivedAt, std::string height = "1000") {
  NodeFacts f;
  f.nodeId = std::move(id);
  f.receivedAt = receivedAt;
  f.heightChangedAt = receivedAt;
  f.height = std::move(height);
  f.memoryUsage = 40;
  f.disks = {{"/", 50, 100, 50}, {"/data", 60, 100, 40}};
  return f;
}

// "kind rule node" for each change, to compare whole rounds at once.
std::vector<std::string> shown(const std::vector<AlertChange>& changes) {
  std::vector<std::string> out;
  for (const AlertChange& c : changes) {
    const char* kind = c.kind == Kind::pending    ? "pending"
                       : c.kind == Kind::firing   ? "firing"
                       : c.kind == Kind::resolved ? "resolved"
                                                  : "cleared";
    out.push_back(std::string(kind) + " " + c.alert.rule + " " + c.alert.nodeId);
  }
  return out;
}

class AlertEngineTest : public ::testing::Test {
 protected:
  AlertEngineTest() : engine_(rules(), kStaleAfter) {}
  static AlertRules rules() {
    AlertRules r;
    r[Rule::stale].forDuration = 20 * kSecond;
    r[Rule::disk].forDuration = 10 * kSecond;
    r[Rule::memory].forDuration = 10 * kSecond;
    // Resolved at once: the hold has its own cases below.
    for (RuleSettings& s : r.rules) s.keepFiringFor = 0;
    return r;
  }
  std::vector<std::string> at(Nanos now, std::vector<NodeFacts> nodes) {
    auto changes = engine_.evaluate(nodes, now);
    // The store gives every new alert its id.
    for (const AlertChange& c : changes)
      if (c.alert.id == 0 && c.kind != Kind::cleared) engine_.assignId(c.alert, ++lastId_);
    last_ = changes;
    return shown(changes);
  }
  AlertEngine engine_;
  std::vector<AlertChange> last_;
  std::int64_t lastId_ = 0;
};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(AlertEngineTest, PendingThenFiringAfterForThenResolved) {
  NodeFacts n = healthy("n1", kT0);
  EXPECT_THAT(at(kT0, {n}), IsEmpty());
  n.disks[1].UsedPercent = 93.25;
  EXPECT_THAT(at(kT0 + 5 * kSecond, {n}), ElementsAre("pending disk n1"));
  EXPECT_EQ(last_[0].alert.state, AlertState::pending);
  EXPECT_EQ(last_[0].alert.startedAt, kT0 + 5 * kSecond);
  EXPECT_EQ(last_[0].alert.summary, "disk \"/data\" 93.2% used");
  EXPECT_EQ(last_[0].alert.value, 93.25);
  EXPECT_THAT(at(kT0 + 14 * kSecond, {n}), IsEmpty());  // 9 s of 10
  EXPECT_THAT(at(kT0 + 15 * kSecond, {n}), ElementsAre("firing disk n1"));
  EXPECT_EQ(last_[0].alert.id, 1);  // the same row moves on
  EXPECT_EQ(last_[0].alert.firedAt, kT0 + 15 * kSecond);
  EXPECT_EQ(engine_.firingCount(), 1);
  EXPECT_THAT(at(kT0 + 20 * kSecond, {n}), IsEmpty());  // still firing: no change
  n.disks[1].UsedPercent = 89;
  EXPECT_THAT(at(kT0 + 25 * kSecond, {n}), ElementsAre("resolved disk n1"));
  EXPECT_EQ(last_[0].alert.id, 1);
  EXPECT_EQ(last_[0].alert.startedAt, kT0 + 5 * kSecond);
  EXPECT_EQ(last_[0].alert.firedAt, kT0 + 15 * kSecond);
  EXPECT_EQ(last_[0].alert.resolvedAt, kT0 + 25 * kSecond);
  EXPECT_EQ(engine_.firingCount(), 0);
  // Another breach is a new alert.
  n.disks[1].UsedPercent = 99;
  EXPECT_THAT(at(kT0 + 30 * kSecond, {n}), ElementsAre("pending disk n1"));
  EXPECT_EQ(last_[0].alert.id, 0);
}

TEST_F(AlertEngineTest, AFlappingConditionNeverFires) {
  NodeFacts n = healthy("n1", kT0);
  for (int i = 0; i < 6; ++i) {
    const Nanos now = kT0 + i * 6 * kSecond;  // over the 10 s "for" in all, never 10 s at once
    n.receivedAt = now;
    n.memoryUsage = i % 2 == 0 ? 95 : 50;
    EXPECT_THAT(at(now, {n}), ElementsAre(i % 2 == 0 ? "pending memory n1" : "cleared memory n1"))
        << i;
  }
  EXPECT_EQ(engine_.firingCount(), 0);
}

TEST_F(AlertEngineTest, AfterAStartStalenessCountsFromTheMomentOfListening) {
  // Stored before a downtime: a pending memory alert, and the firing stale alert of a node that
  // was silent already.
  store::AlertRecord memory;
  memory.id = 1;
  memory.rule = "memory";
  memory.nodeId = "hot";
  memory.startedAt = kT0 - 5 * kSecond;
  store::AlertRecord stale;
  stale.id = 2;
  stale.rule = "stale";
  stale.nodeId = "gone";
  stale.state = AlertState::firing;
  stale.startedAt = kT0 - 10 * kSecond;
  stale.firedAt = kT0;
  engine_.reset({memory, stale});
  const Nanos listening = kT0 + 100 * kSecond;  // down for 100 s, over -stale-after
  engine_.listening(listening);

  NodeFacts hot = healthy("hot", kT0);
  hot.memoryUsage = 95;
  NodeFacts quiet = healthy("quiet", kT0);  // reported before the downtime, not since
  NodeFacts gone = healthy("gone", kT0 - 40 * kSecond);
  // Nothing is stale yet, though every report is older than -stale-after, and nothing else is
  // judged of old reports; the stale alert stays.
  EXPECT_THAT(at(listening + kSecond, {hot, quiet, gone}), IsEmpty());
  // The pending alert's timer carried on meanwhile: at the node's first report it fires, as
  // the same alert.
  hot.receivedAt = hot.heightChangedAt = listening + 2 * kSecond;
  EXPECT_THAT(at(listening + 3 * kSecond, {hot, quiet, gone}), ElementsAre("firing memory hot"));
  EXPECT_EQ(last_[0].alert.id, 1);
  EXPECT_EQ(last_[0].alert.startedAt, kT0 - 5 * kSecond);
  EXPECT_THAT(at(listening + 30 * kSecond, {hot, quiet, gone}), IsEmpty());
  // A node still silent -stale-after since the collector listens is stale.
  EXPECT_THAT(at(listening + 31 * kSecond, {hot, quiet, gone}), ElementsAre("pending stale quiet"));
  EXPECT_EQ(last_[0].alert.summary, "no report for 2m11s");
  EXPECT_EQ(engine_.firingCount(), 2);
}

TEST_F(AlertEngineTest, ZeroForFiresAtOnce) {
  NodeFacts n = healthy("n1", kT0, "fetch error: connection refused\nforged line");
  n.fetchErrorRun = 2;
  EXPECT_THAT(at(kT0, {n}), IsEmpty());
  n.fetchErrorRun = 3;
  EXPECT_THAT(at(kT0 + kSecond, {n}), ElementsAre("firing fetch_errors n1"));
  EXPECT_EQ(last_[0].alert.startedAt, kT0 + kSecond);
  EXPECT_EQ(last_[0].alert.firedAt, kT0 + kSecond);
  EXPECT_EQ(last_[0].alert.summary,
            "height fetch failed in the last 3 reports: \"fetch error: connection refused\\nforged "
            "line\"");
  n.height = "1001";
  n.fetchErrorRun = 0;
  EXPECT_THAT(at(kT0 + 2 * kSecond, {n}), ElementsAre("resolved fetch_errors n1"));
}

TEST_F(AlertEngineTest, AStaleNodeRaisesOnlyItsStaleAlert) {
  NodeFacts n = healthy("n1", kT0);
  n.memoryUsage = 97;
  NodeFacts peer = healthy("n2", kT0);
  EXPECT_THAT(at(kT0, {n, peer}), ElementsAre("pending memory n1"));
  // n1 falls silent after kT0 while its peer keeps reporting ever higher heights: without the
  // stale rule's precedence n1 would also be stalled and lagging.
  std::vector<std::string> all;
  for (Nanos t = kT0 + 5 * kSecond; t <= kT0 + 200 * kSecond; t += 5 * kSecond) {
    peer.receivedAt = peer.heightChangedAt = t;
    peer.height = std::to_string(1000 + (t - kT0) / kSecond);
    for (auto& s : at(t, {n, peer})) all.push_back(s + " @" + std::to_string((t - kT0) / kSecond));
  }
  // Lagging while it still reported. Stale from 35 s (over 30 s silent), firing 20 s later;
  // memory, which fired while the node still reported, stays as it was, and the pending lag
  // ends: nothing shows it lasted.
  EXPECT_THAT(all, ElementsAre("firing memory n1 @10", "pending lag n1 @15", "pending stale n1 @35",
                               "cleared lag n1 @35", "firing stale n1 @55"));
  const auto firing = engine_.firing();
  ASSERT_EQ(firing.size(), 2u);
  EXPECT_EQ(firing[1].rule, "stale");
  EXPECT_EQ(firing[1].summary, "no report for 3m20s");

  // It reports again: stale resolves, and the other rules judge fresh data.
  n.receivedAt = n.heightChangedAt = peer.receivedAt = kT0 + 205 * kSecond;
  n.memoryUsage = 20;
  EXPECT_THAT(at(n.receivedAt, {n, peer}),
              ElementsAre("resolved stale n1", "pending lag n1", "resolved memory n1"));
}

TEST_F(AlertEngineTest, HeightRulesJudgeTheNodeAgainstItsGroup) {
  NodeFacts a = healthy("a", kT0, "100");
  NodeFacts b = healthy("b", kT0, "111");
  NodeFacts c = healthy("c", kT0, "N/A");
  NodeFacts other = healthy("x", kT0, "500");
  other.group = "other";
  EXPECT_THAT(at(kT0, {a, b, c, other}), ElementsAre("pending lag a"));
  EXPECT_EQ(last_[0].alert.summary, "11 blocks behind the highest height 111");
  EXPECT_EQ(last_[0].alert.value, 11);
  // Height unchanged for over a minute while reporting: stalled (after 1m, for 2m).
  std::vector<std::string> all;
  for (Nanos t = kT0 + 30 * kSecond; t <= kT0 + 190 * kSecond; t += 30 * kSecond) {
    a.receivedAt = b.receivedAt = c.receivedAt = other.receivedAt = t;
    b.heightChangedAt = other.heightChangedAt = t;
    b.height = std::to_string(111 + (t - kT0) / kSecond);  // b moves on
    a.height = b.height;                                   // a catches up, then stops
    if (t > kT0 + 30 * kSecond)
      a.height = "141";
    else
      a.heightChangedAt = t;
    for (auto& s : at(t, {a, b, c, other}))
      all.push_back(s + " @" + std::to_string((t - kT0) / kSecond));
  }
  EXPECT_THAT(all, ElementsAre("cleared lag a @30", "pending lag a @60",
                               "pending height_stalled a @90", "firing lag a @120"));
}

TEST_F(AlertEngineTest, DuplicatesAndForgottenNodesAndDisabledRules) {
  NodeFacts n = healthy("dup", kT0);
  n.addresses = {"10.0.0.1", "10.0.0.2"};
  EXPECT_THAT(at(kT0, {n}), ElementsAre("pending duplicate dup"));
  EXPECT_EQ(last_[0].alert.summary, "reports from \"10.0.0.1\", \"10.0.0.2\"");
  n.receivedAt = n.heightChangedAt = kT0 + 60 * kSecond;
  EXPECT_THAT(at(kT0 + 60 * kSecond, {n}), ElementsAre("firing duplicate dup"));
  // The store forgot the node: its alerts end.
  EXPECT_THAT(at(kT0 + 61 * kSecond, {}), ElementsAre("resolved duplicate dup"));

  AlertRules off = rules();
  off[Rule::disk].enabled = false;
  AlertEngine engine(off, kStaleAfter);
  store::AlertRecord open;
  open.id = 7;
  open.rule = "disk";
  open.nodeId = "n1";
  open.state = AlertState::firing;
  open.startedAt = kT0 - 100 * kSecond;
  open.firedAt = kT0 - 50 * kSecond;
  engine.reset({open});
  EXPECT_EQ(engine.firingCount(), 1);
  NodeFacts full = healthy("n1", kT0);
  full.disks[0].UsedPercent = 99;
  // A rule switched off resolves what it had raised.
  EXPECT_THAT(shown(engine.evaluate(std::vector<NodeFacts>{full}, kT0)),
              ElementsAre("resolved disk n1"));
}

// A flapping height fetch, one report every 5 s: E a fetch error, 1 a height. Held for the rule's
// keep_firing_for, a firing alert whose condition returns within it goes on as the same alert,
// without notices: one alert and two notices in all. Its resolution is dated when the
// condition cleared.
TEST(FlappingAlerts, AHeldAlertContinuesWhenItsConditionReturns) {
  const struct {
    std::string name;
    std::string series;
    Nanos keepFiringFor;
    std::vector<std::string> notices;
  } cases[] = {
      {"held by the default",
       "EEE1EEE1EEE1EEE" + std::string(15, '1'),
       AlertRules()[Rule::fetchErrors].keepFiringFor,
       {"firing @2", "resolved @27 (cleared @15)"}},
      {"no hold",
       "EEE1EEE1EEE1EEE1",
       0,
       {"firing @2", "resolved @3 (cleared @3)", "firing @6", "resolved @7 (cleared @7)",
        "firing @10", "resolved @11 (cleared @11)", "firing @14", "resolved @15 (cleared @15)"}},
      {"back after the hold",
       "EEE" + std::string(13, '1') + "EEE" + std::string(15, '1'),
       60 * kSecond,
       {"firing @2", "resolved @15 (cleared @3)", "firing @18", "resolved @31 (cleared @19)"}},
      {"a short hold",
       "EEE11EEE",
       5 * kSecond,
       {"firing @2", "resolved @4 (cleared @3)", "firing @7"}},
  };
  EXPECT_EQ(AlertRules()[Rule::fetchErrors].keepFiringFor, 60 * kSecond);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertRules rules;
    rules[Rule::fetchErrors].keepFiringFor = c.keepFiringFor;
    AlertEngine engine(rules, kStaleAfter);
    std::vector<std::string> notices;
    std::set<Nanos> alerts;
    std::size_t run = 0;
    for (std::size_t i = 0; i < c.series.size(); ++i) {
      const Nanos t = kT0 + static_cast<Nanos>(i) * 5 * kSecond;
      const bool error = c.series[i] == 'E';
      run = error ? run + 1 : 0;
      NodeFacts n = healthy("n1", t, error ? "fetch error:timeout" : std::to_string(1000 + i));
      n.fetchErrorRun = run;
      for (const AlertChange& change : engine.evaluate(std::vector<NodeFacts>{n}, t)) {
        if (change.alert.id == 0) engine.assignId(change.alert, static_cast<std::int64_t>(i) + 1);
        const auto at = [&](Nanos when) { return std::to_string((when - kT0) / (5 * kSecond)); };
        if (change.kind == AlertChange::Kind::firing) notices.push_back("firing @" + at(t));
        if (change.kind == AlertChange::Kind::resolved)
          notices.push_back("resolved @" + at(t) + " (cleared @" + at(*change.alert.resolvedAt) +
                            ")");
        alerts.insert(change.alert.startedAt);
      }
    }
    EXPECT_THAT(notices, ::testing::ElementsAreArray(c.notices));
    // One alert per firing notice: a held alert that continues is the same one.
    EXPECT_EQ(alerts.size(), (c.notices.size() + 1) / 2);
  }
}

// The pages (the fleet's state) and the rules take one height text for a fetch error alike:
// the agent's "fetch error:" and what follows, nothing else.
TEST(FetchErrors, ThePagesAndTheRulesAgreeOnWhatIsOne) {
  const struct {
    std::string height;
    bool fetchError;
  } cases[] = {
      {"fetch error:node did not answer within 30s", true},
      {"fetch error:", true},
      {"fetch error: 503 Service Unavailable\nforged line", true},
      {"fetch errorX", false},
      {"fetch error", false},
      {"fetch errors: none", false},
      {" fetch error:x", false},
      {"Fetch error:x", false},
      {"19876543", false},
      {"N/A", false},
      {"", false},
  };
  AlertRules rules;
  rules[Rule::fetchErrors].threshold = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    Fleet fleet(FleetOptions{});
    NodeStatus s;
    s.NodeID = "n1";
    s.Height = c.height;
    fleet.update(s, kT0);
    std::string out;
    ASSERT_TRUE(fleet.appendNodeJson(out, "n1", kT0));
    EXPECT_EQ(boost::json::parse(out).at("node").at("state") == "fetch_error", c.fetchError);

    AlertEngine engine(rules, kStaleAfter);
    NodeFacts f = healthy("n1", kT0, c.height);
    f.fetchErrorRun = 1;
    const auto changes = engine.evaluate(std::vector<NodeFacts>{f}, kT0);
    EXPECT_EQ(shown(changes) == std::vector<std::string>{"firing fetch_errors n1"}, c.fetchError);
    EXPECT_EQ(isFetchError(c.height), c.fetchError);
  }
}

}  // namespace
}  // namespace nodeagent::collector

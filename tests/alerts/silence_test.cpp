/*
 * Checks a silence's life: its state at an instant, whether its matchers cover an alert, what
 * posting one does to a previous one, how it is ended early, and how a list is filtered and
 * ordered. The time and the new id are arguments, so the tests need no clock and no random source.
 * planPost answers with a plan: the silence to store, whether it counts as created, and optionally
 * the previous one in its ended form. Times in a plan are whole milliseconds, which is why a
 * fractional now is paired with its cut value throughout.
 */
#include "alerts/silence.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace nodeagent::silences {
namespace {

constexpr Nanos kMs = kNanosPerMilli;
constexpr Nanos kS = 1000 * kMs;
constexpr Nanos kH = 3600 * kS;
// 2026-01-01T00:00:00Z and a little: times that are not whole milliseconds.
constexpr Nanos kNow = 1'767'225'600 * kS + 123'456'789;
// kNow with its last 456,789 ns dropped: 123,456,789 becomes 123,000,000.
constexpr Nanos kNowMs = 1'767'225'600 * kS + 123 * kMs;

// The id defaults to "s1", which the in-place and expiry checks look for. Posted silences pass an
// empty id instead, so the id in a plan has to come from planPost's own arguments.
Silence silenceOf(std::vector<Matcher> matchers, Nanos startsAt, Nanos endsAt,
                  std::string id = "s1") {
  Silence s;
  s.id = std::move(id);
  s.matchers = std::move(matchers);
  s.startsAt = startsAt;
  s.endsAt = endsAt;
  s.updatedAt = startsAt;
  s.createdBy = "alice";
  s.comment = "upgrade";
  return s;
}

// The two flags are regex and equality, in that order: {false, true} is =, {true, true} is =~,
// {false, false} is != and {true, false} is !~.
const Matcher kRack3{"node_id", "rack-3", false, true};

TEST(SilenceState, IsPendingBeforeItsStartActiveUntilItsEndThenExpired) {
  const Silence s = silenceOf({kRack3}, 10 * kS, 20 * kS);
  // The active span includes its start and excludes its end: with 10 s to 20 s, the first active
  // nanosecond is 10 s and the last is 20 s minus 1.
  EXPECT_EQ(silenceState(s, 10 * kS - 1), SilenceState::pending);
  EXPECT_EQ(silenceState(s, 10 * kS), SilenceState::active);
  EXPECT_EQ(silenceState(s, 20 * kS - 1), SilenceState::active);
  EXPECT_EQ(silenceState(s, 20 * kS), SilenceState::expired);
  EXPECT_EQ(silenceStateName(SilenceState::active), "active");
  EXPECT_EQ(silenceStateName(SilenceState::pending), "pending");
  EXPECT_EQ(silenceStateName(SilenceState::expired), "expired");
}

TEST(SilenceMatcher, SilencesAnAlertOnlyWhenEveryMatcherHolds) {
  const std::array<Label, 5> stale = {{{"alertname", "NodeStale"},
                                       {"node_id", "rack-3"},
                                       {"rule", "stale"},
                                       {"severity", "critical"},
                                       {"group", "rack"}}};
  const std::array<Label, 5> lag = {{{"alertname", "NodeLag"},
                                     {"node_id", "rack-3"},
                                     {"rule", "lag"},
                                     {"severity", "warning"},
                                     {"group", "rack"}}};
  // Each row gives the expected answer for both alerts, which differ in alertname, rule and
  // severity. In the fourth row both nodes fit "rack-[0-9]+", but "critical" fits "crit.*" and the
  // negation rejects it, so only the warning is silenced.
  const struct {
    std::vector<Matcher> matchers;
    bool stale, lag;
  } cases[] = {
      {{kRack3}, true, true},
      {{kRack3, {"rule", "stale", false, true}}, true, false},
      {{kRack3, {"rule", "stale", false, false}}, false, true},
      {{{"node_id", "rack-[0-9]+", true, true}, {"severity", "crit.*", true, false}}, false, true},
      {{{"group", "rack", false, true}, {"alertname", "Node(Stale|Lag)", true, true}}, true, true},
      {{{"node_id", "rack-4", false, true}}, false, false},
  };
  for (const auto& c : cases) {
    Result<SilenceMatcher> m = SilenceMatcher::compile(silenceOf(c.matchers, 0, kH));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->matches(stale), c.stale) << matcherText(c.matchers.front());
    EXPECT_EQ(m->matches(lag), c.lag) << matcherText(c.matchers.front());
  }
}

TEST(PlanPost, MakesANewSilenceFromNowToMillisecondsWithTheNewId) {
  // The end shows that times are cut, not rounded: .123456789 s plus 500,000 ns is .123956789 s,
  // which rounding would take to .124 but the plan stores as .123.
  Silence posted = silenceOf({kRack3}, kNow - kH, kNow + 2 * kH + 500'000, "");
  Result<PostPlan> plan = planPost(posted, nullptr, kNow, "new-id");
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_TRUE(plan->created);
  EXPECT_FALSE(plan->expire);
  EXPECT_EQ(plan->store.id, "new-id");
  // A start in the past is now; every time is cut to the millisecond.
  EXPECT_EQ(plan->store.startsAt, kNowMs);
  EXPECT_EQ(plan->store.endsAt, kNowMs + 2 * kH);
  EXPECT_EQ(plan->store.updatedAt, kNowMs);
  EXPECT_EQ(plan->store.matchers, posted.matchers);
  EXPECT_EQ(plan->store.createdBy, "alice");
  EXPECT_EQ(plan->store.comment, "upgrade");

  // A start ahead stays: the silence waits as pending.
  posted.startsAt = kNow + kH;
  // Passing no previous silence makes this a creation again, so the second plan gets its own id.
  plan = planPost(posted, nullptr, kNow, "later");
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->store.startsAt, kNowMs + kH);
  EXPECT_EQ(silenceState(plan->store, kNow), SilenceState::pending);
}

TEST(PlanPost, RefusesWhatAlertmanagerRefusesAndWhatIsBeyondTheCaps) {
  // A valid base; each case below changes a copy of it, so a refusal can be traced to that change.
  const Silence good = silenceOf({kRack3}, kNow, kNow + kH, "");
  struct Case {
    std::string error;
    Silence silence;
  };
  std::vector<Case> cases;
  // Takes the expected error and a change to apply to a copy of the base silence, so cases can't
  // affect one another.
  auto with = [&](std::string error, auto change) {
    Silence s = good;
    change(s);
    cases.push_back({std::move(error), std::move(s)});
  };
  // Equal times are refused too: a silence must last longer than zero.
  with("Failed to create silence: start time must be before end time",
       [](Silence& s) { s.endsAt = s.startsAt; });
  // This end also lies before kNow, yet the order of the two times is what is reported, so that
  // check comes before the one for a past end.
  with("Failed to create silence: start time must be before end time",
       [](Silence& s) { s.endsAt = s.startsAt - kS; });
  // Start and end are in the right order here. If the start were raised to now before the checks,
  // it would pass the end and give the wrong message.
  with("Failed to create silence: end time can't be in the past", [](Silence& s) {
    s.startsAt = kNow - 2 * kH;
    s.endsAt = kNow - kH;
  });
  // The times are checked first.
  with("Failed to create silence: end time can't be in the past", [](Silence& s) {
    // An end at the very moment of the call already counts as past.
    s.endsAt = kNow;
    s.startsAt = kNow - kH;
    s.matchers.clear();
  });
  with("silence invalid: at least one matcher required", [](Silence& s) { s.matchers.clear(); });
  // One more than the limit; the cases on length below also go over by a single byte.
  with("silence invalid: more than 32 matchers", [](Silence& s) { s.matchers.assign(33, kRack3); });
  with("silence invalid: invalid label matcher 0: invalid label name \"node-id\"",
       [](Silence& s) { s.matchers[0].name = "node-id"; });
  with(
      "silence invalid: invalid label matcher 1: invalid regular expression \"[a\": error "
      "parsing regexp: missing closing ]: `[a`",
      [](Silence& s) {
        // Added behind a valid matcher, so it is reported as 1: the index counts from 0.
        s.matchers.push_back({"rule", "[a", true, true});
      });
  with("silence invalid: invalid label matcher 0: a label name is longer than 128 bytes",
       [](Silence& s) { s.matchers[0].name = std::string(129, 'n'); });
  with("silence invalid: invalid label matcher 0: a value is longer than 8192 bytes",
       [](Silence& s) { s.matchers[0].value = std::string(8193, 'v'); });
  // Both matchers accept a missing label: ".*" fits the empty string, and "" is not "stale", so !=
  // holds as well. A negated matcher therefore doesn't count as narrowing the silence.
  with("silence invalid: at least one matcher must not match the empty string", [](Silence& s) {
    s.matchers = {{"node_id", ".*", true, true}, {"rule", "stale", false, false}};
  });
  with("silence invalid: createdBy is longer than 256 bytes",
       [](Silence& s) { s.createdBy.assign(257, 'a'); });
  with("silence invalid: comment is longer than 4096 bytes",
       [](Silence& s) { s.comment.assign(4097, 'c'); });
  for (const Case& c : cases) {
    Result<PostPlan> plan = planPost(c.silence, nullptr, kNow, "id");
    ASSERT_FALSE(plan.ok()) << c.error;
    // Compares the whole message, so any change in wording, including the text of a regex error,
    // fails here.
    EXPECT_EQ(plan.error(), c.error);
  }
  // At the caps, all is well.
  Silence full = good;
  // The 32 matchers are identical: duplicates count towards the limit but are not refused.
  full.matchers.assign(32, Matcher{std::string(128, 'n'), std::string(8192, 'v'), false, true});
  full.createdBy.assign(256, 'a');
  full.comment.assign(4096, 'c');
  EXPECT_TRUE(planPost(full, nullptr, kNow, "id").ok());
  // Empty texts are taken, as Alertmanager takes them.
  Silence bare = good;
  bare.createdBy.clear();
  bare.comment.clear();
  EXPECT_TRUE(planPost(bare, nullptr, kNow, "id").ok());
}

TEST(PlanPost, ChangesInPlaceWhatAlertmanagerChangesInPlaceAndReplacesTheRest) {
  const Silence active = silenceOf({kRack3}, kNowMs - kH, kNowMs + kH);
  const Silence pending = silenceOf({kRack3}, kNowMs + kH, kNowMs + 2 * kH);
  const Silence expired = silenceOf({kRack3}, kNowMs - 2 * kH, kNowMs - kH);
  const Matcher other{"node_id", "rack-4", false, true};
  // The posted times are built on kNowMs, so cutting them changes nothing and an unchanged start
  // still equals the previous one. A row with inPlace false expects a new silence under the new
  // id.
  const struct {
    const char* what;
    // A reference, not a copy: the loop below recognises the expired case by comparing addresses,
    // and a copy would send it down the wrong branch.
    const Silence& previous;
    std::vector<Matcher> matchers;
    Nanos startsAt, endsAt;
    bool inPlace;
  } cases[] = {
      {"active, a later end", active, {kRack3}, kNowMs - kH, kNowMs + 3 * kH, true},
      {"active, an earlier end", active, {kRack3}, kNowMs - kH, kNowMs + kS, true},
      {"active, another start", active, {kRack3}, kNowMs - kH / 2, kNowMs + kH, false},
      {"active, other matchers", active, {other}, kNowMs - kH, kNowMs + kH, false},
      {"pending, other times", pending, {kRack3}, kNowMs + 2 * kH, kNowMs + 3 * kH, true},
      {"pending, a start now", pending, {kRack3}, kNowMs, kNowMs + kH, true},
      {"pending, a start past", pending, {kRack3}, kNowMs - kS, kNowMs + kH, false},
      {"pending, other matchers", pending, {other}, kNowMs + kH, kNowMs + 2 * kH, false},
      {"expired", expired, {kRack3}, kNowMs - kH, kNowMs + kH, false},
  };
  for (const auto& c : cases) {
    // The posted silence has no id; which one it updates is told by the pointer passed to planPost
    // alone.
    Silence posted = silenceOf(c.matchers, c.startsAt, c.endsAt, "");
    posted.comment = "longer";
    Result<PostPlan> plan = planPost(posted, &c.previous, kNow, "new-id");
    ASSERT_TRUE(plan.ok()) << c.what << ": " << plan.error();
    // The "a start now" row depends on comparing with the cut time: kNowMs is 456,789 ns before
    // kNow, and measured against kNow itself that start would be past and force a replacement.
    EXPECT_EQ(!plan->created, c.inPlace) << c.what;
    EXPECT_EQ(plan->store.comment, "longer") << c.what;
    EXPECT_EQ(plan->store.updatedAt, kNowMs) << c.what;
    if (c.inPlace) {
      EXPECT_EQ(plan->store.id, "s1") << c.what;
      // In place, the start is stored as posted, even when it is an hour ago, because the active
      // silence keeps its original start.
      EXPECT_EQ(plan->store.startsAt, c.startsAt) << c.what;
      EXPECT_FALSE(plan->expire) << c.what;
      continue;
    }
    EXPECT_EQ(plan->store.id, "new-id") << c.what;
    // A replacement can't start in the past: half an hour ago is raised to kNowMs, while a start
    // one hour ahead stays.
    EXPECT_EQ(plan->store.startsAt, std::max(c.startsAt, kNowMs)) << c.what;
    // What it replaces ends now, unless it had ended already.
    if (&c.previous == &expired) {
      EXPECT_FALSE(plan->expire) << c.what;
    } else {
      ASSERT_TRUE(plan->expire) << c.what;
      EXPECT_EQ(plan->expire->id, "s1") << c.what;
      // Holds for a replaced pending silence as well, whose own times were all in the future.
      EXPECT_EQ(silenceState(*plan->expire, kNowMs), SilenceState::expired) << c.what;
    }
  }
}

TEST(ExpiredAt, EndsAnActiveOneNowAndAPendingOneBeforeItStarts) {
  const Silence active = silenceOf({kRack3}, kNowMs - kH, kNowMs + kH);
  const std::optional<Silence> a = expiredAt(active, kNow);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->startsAt, active.startsAt);
  // Ending early moves the end and leaves the start, so the record still shows how long it was
  // active.
  EXPECT_EQ(a->endsAt, kNowMs);
  EXPECT_EQ(a->updatedAt, kNowMs);
  EXPECT_EQ(silenceState(*a, kNow), SilenceState::expired);

  const std::optional<Silence> p =
      expiredAt(silenceOf({kRack3}, kNowMs + kH, kNowMs + 2 * kH), kNow);
  ASSERT_TRUE(p);
  // Moving just the end would put it before the start an hour ahead. Both become kNowMs, an empty
  // span that is at no instant active.
  EXPECT_EQ(p->startsAt, kNowMs);
  EXPECT_EQ(p->endsAt, kNowMs);
  EXPECT_EQ(silenceState(*p, kNow), SilenceState::expired);

  // One that has already ended gives nothing, so a second call can't move its end to a later time.
  EXPECT_FALSE(expiredAt(*a, kNow + kS));
}

TEST(PassesFilter, AppliesEachFilterToTheSilencesMatcherOfItsName) {
  const Silence s =
      silenceOf({{"node_id", "rack-3", false, true}, {"rule", "stale|lag", true, true}}, 0, kH);
  // For the last row, the silence has no severity matcher, so the value is ""; the empty
  // expression fits it, and !~ turns that into a rejection. With node_id the value is "rack-3",
  // which the empty expression doesn't fit, so the same filter passes.
  const struct {
    Matcher filter;
    bool passes;
  } cases[] = {
      {{"node_id", "rack-3", false, true}, true},
      {{"node_id", "rack-4", false, true}, false},
      {{"node_id", "rack-.*", true, true}, true},
      {{"node_id", "rack-3", false, false}, false},
      // A filter compares with the matcher's text, an expression included.
      {{"rule", "stale|lag", false, true}, true},
      {{"rule", "stale", false, true}, false},
      {{"rule", "stale.*", true, true}, true},
      // No matcher of the name: its value is empty.
      {{"severity", "critical", false, true}, false},
      {{"severity", "critical", false, false}, true},
      {{"severity", ".*", true, true}, true},
      // An empty value passes a silence without (=, =~) or with (!=, !~) a matcher of the name.
      {{"severity", "", false, true}, true},
      {{"node_id", "", false, true}, false},
      {{"node_id", "", false, false}, true},
      {{"node_id", "", true, false}, true},
      {{"severity", "", true, false}, false},
  };
  for (const auto& c : cases) {
    Result<CompiledMatcher> f = CompiledMatcher::compile(c.filter);
    ASSERT_TRUE(f.ok()) << f.error();
    // passesFilter takes a span of compiled filters; this one covers the single filter f without
    // copying it.
    EXPECT_EQ(passesFilter(s, std::span(&*f, 1)), c.passes) << matcherText(c.filter);
  }
  // With no filters there is nothing to fail, so the silence passes.
  EXPECT_TRUE(passesFilter(s, {}));
}

TEST(SortForListing, PutsActiveEndingSoonestThenPendingStartingSoonestThenLatestExpired) {
  // Listed at 10 s, the ends at 5 s and 8 s are expired, the starts at 20 s and 50 s are pending,
  // and the other two are active. Both pending ones end at 60 s, so their order can come only from
  // their starts.
  std::vector<Silence> silences = {
      silenceOf({kRack3}, 0, 5 * kS, "expired-early"),
      silenceOf({kRack3}, 50 * kS, 60 * kS, "pending-late"),
      silenceOf({kRack3}, 0, 40 * kS, "active-late"),
      silenceOf({kRack3}, 0, 8 * kS, "expired-late"),
      silenceOf({kRack3}, 20 * kS, 60 * kS, "pending-soon"),
      silenceOf({kRack3}, 0, 30 * kS, "active-soon"),
  };
  sortForListing(silences, 10 * kS);
  std::vector<std::string> ids;
  for (const Silence& s : silences) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"active-soon", "active-late", "pending-soon",
                                           "pending-late", "expired-late", "expired-early"}));
}

TEST(SilenceIdFrom, WritesAVersion4Uuid) {
  std::array<std::uint8_t, 16> bytes;
  bytes.fill(0xFF);
  // Two fields are fixed whatever the input: the top four bits of byte 6 become 4 (the version)
  // and the top two bits of byte 8 become 10. So 0xFF turns into 4f and bf here, and 0x00 into 40
  // and 80 below.
  EXPECT_EQ(silenceIdFrom(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  bytes.fill(0);
  EXPECT_EQ(silenceIdFrom(bytes), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace nodeagent::silences

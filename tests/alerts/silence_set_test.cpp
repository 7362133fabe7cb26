/*
 * Builds sets of silences for one fixed instant and asks which ids silence a given alert, then
 * turns a silence into its stored row and back. The set is cut down by time once, in activeAt, and
 * silencing takes no time of its own, so a set answers for the instant it was built at. A silence
 * that can't be used is reported by id and the rest still work.
 */
#include "alerts/silence_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodeagent::silences {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr Nanos kS = 1'000'000'000;
constexpr Nanos kNow = 1'767'225'600 * kS;

Silence silenceOf(std::string id, std::vector<Matcher> matchers, Nanos startsAt, Nanos endsAt) {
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

TEST(SilenceSet, NamesTheActiveSilencesMatchingAnAlertByEachOfItsLabels) {
  // The input order is c, a, b while the expected ids are sorted. ElementsAre checks order, so the
  // set can't answer in input order.
  const std::vector<Silence> silences = {
      silenceOf("c-node", {{"node_id", "rack-3", false, true}}, kNow - kS, kNow + kS),
      silenceOf("a-rule", {{"rule", "stale|lag", true, true}}, kNow - kS, kNow + kS),
      silenceOf("b-group", {{"group", "rack", false, true}, {"severity", "critical", false, false}},
                kNow - kS, kNow + kS),
      silenceOf("d-name", {{"alertname", "NodeStale", false, true}}, kNow - kS, kNow + kS),
      silenceOf("e-pending", {{"node_id", ".+", true, true}}, kNow + kS, kNow + 2 * kS),
      silenceOf("f-expired", {{"node_id", ".+", true, true}}, kNow - 2 * kS, kNow),
  };
  const SilenceSet set = SilenceSet::activeAt(silences, kNow);
  const AlertLabels stale{"NodeStale", "rack-3", "stale", "critical", "rack"};
  const AlertLabels disk{"NodeDiskFull", "rack-4", "disk", "warning", "rack"};
  // An empty group keeps b-group off this alert, whose matcher wants "rack".
  const AlertLabels lag{"NodeLag", "rack-3", "lag", "critical", ""};
  const AlertLabels other{"NodeMemory", "edge-1", "memory", "warning", "edge"};
  EXPECT_THAT(set.silencing(stale), ElementsAre("a-rule", "c-node", "d-name"))
      << "the negative matcher on severity keeps b-group off a critical alert";
  EXPECT_THAT(set.silencing(disk), ElementsAre("b-group"));
  EXPECT_THAT(set.silencing(lag), ElementsAre("a-rule", "c-node"));
  // Both would match any node by ".+", so time alone excludes them; f-expired ends exactly at
  // kNow, and that instant is already outside.
  EXPECT_TRUE(set.silencing(other).empty()) << "pending and expired silences silence nothing";
  EXPECT_TRUE(SilenceSet::activeAt(silences, kNow + 10 * kS).empty());
}

TEST(StoredSilence, RoundTripsAndABrokenRowIsLeftOutByName) {
  Silence s =
      silenceOf("2b9a6e0c-0000-4000-8000-000000000001",
                {{"node_id", "rack-\"3\"\n\xc3\xa9", false, true}, {"rule", "st.*", true, false}},
                kNow, kNow + kS);
  // The explicit length of 10 keeps the text after the NUL byte, where a plain literal would stop.
  s.comment = std::string("nul \0 kept", 10);
  const store::StoredSilence row = toStored(s);
  Result<Silence> back = fromStored(row);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);

  store::StoredSilence broken = row;
  // Three keys for a matcher of four fields: the row is refused, not completed with a default.
  broken.matchers = R"([{"name":"node_id","value":"x","isRegex":false}])";
  Result<Silence> refused = fromStored(broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("silence 2b9a6e0c-0000-4000-8000-000000000001: "));

  Silence badRegex = s;
  badRegex.id = "bad";
  badRegex.matchers = {{"node_id", "(", true, true}};
  std::vector<std::string> problems;
  const SilenceSet set = SilenceSet::activeAt(std::vector<Silence>{badRegex, s}, kNow, &problems);
  // The rule "lag" doesn't fit "st.*", so the negated matcher of s holds.
  EXPECT_THAT(set.silencing({"NodeStale", "rack-\"3\"\n\xc3\xa9", "lag", "critical", ""}),
              ElementsAre(s.id));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], HasSubstr("silence bad: "));
}

}  // namespace
}  // namespace nodeagent::silences

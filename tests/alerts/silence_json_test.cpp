/*
 * Checks the JSON side of silences without a server: request bodies are parsed into a silence or a
 * refusal, and silences are written back as response text. Refusals are compared by status and
 * exact body, since clients of Alertmanager's API read both. The written form is also fed back
 * into the parser to show that the two directions agree. The last test covers the filter texts of
 * a listing, which are compiled as a group and fail as a group.
 */
#include "alerts/silence_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodeagent::silences {
namespace {

// Times are nanosecond counts, and these two units keep the expected values readable. The start
// time carries 706 ms so that a parser or writer that drops the fraction fails.
constexpr Nanos kMs = kNanosPerMilli;
constexpr Nanos kS = 1000 * kMs;
// 2026-12-31T08:33:14.706Z
constexpr Nanos kStart = 1'798'705'994 * kS + 706 * kMs;

// Unwraps a body that is expected to parse. A refusal is recorded as a failure together with its
// text, and an empty result is returned, so the calling test runs on. A fatal assertion is not
// possible in a function that returns a value.
PostedSilence posted(const std::string& body) {
  auto p = parsePostableSilence(body);
  if (const auto* r = std::get_if<ApiRefusal>(&p)) {
    ADD_FAILURE() << body << ": " << r->body;
    return {};
  }
  return std::get<PostedSilence>(std::move(p));
}

TEST(ParsePostableSilence, ReadsWhatAmtoolPosts) {
  // amtool 0.25's body for: silence add 'node_id=~rack-.*' 'rule!=stale' 'severity!~crit|warn'
  // --duration=2h --comment=upgrade -a alice
  const PostedSilence p =
      posted(R"({"comment":"upgrade","createdBy":"alice","endsAt":"2026-12-31T10:33:14.706Z",)"
             R"("matchers":[{"isEqual":true,"isRegex":true,"name":"node_id","value":"rack-.*"},)"
             R"({"isEqual":false,"isRegex":false,"name":"rule","value":"stale"},)"
             R"({"isEqual":false,"isRegex":true,"name":"severity","value":"crit|warn"}],)"
             R"("startsAt":"2026-12-31T08:33:14.706Z"})");
  EXPECT_FALSE(p.id);
  const Silence& s = p.silence;
  // The order of the flags differs between the two forms: the JSON has isEqual before isRegex,
  // while a Matcher is built with isRegex first. The three rows use different pairs of flags, so
  // swapped flags would be noticed.
  EXPECT_EQ(s.matchers, (std::vector<Matcher>{{"node_id", "rack-.*", true, true},
                                              {"rule", "stale", false, false},
                                              {"severity", "crit|warn", true, false}}));
  EXPECT_EQ(s.startsAt, kStart);
  EXPECT_EQ(s.endsAt, kStart + 2 * 3600 * kS);
  EXPECT_EQ(s.createdBy, "alice");
  EXPECT_EQ(s.comment, "upgrade");
}

// Also shows that an unknown member is ignored, whatever is nested in it, and that empty texts for
// createdBy and comment are accepted as long as the members are present.
TEST(ParsePostableSilence, TakesAnIdAnOffsetZoneAndALeftOutIsEqual) {
  PostedSilence p =
      posted(R"({"id":"abc","matchers":[{"name":"node_id","value":"a","isRegex":false}],)"
             R"("startsAt":"2026-12-31T09:33:14.706+01:00","endsAt":"2026-12-31T10:00:00Z",)"
             R"("createdBy":"","comment":"","unknown":{"x":[1,2]}})");
  EXPECT_EQ(p.id, "abc");
  // The body has no isEqual, and the matcher must then be a positive one. Reading the absence as
  // false would turn the silence into its opposite.
  EXPECT_TRUE(p.silence.matchers.at(0).isEqual);
  // 09:33:14.706 at +01:00 is 08:33:14.706 UTC, the same instant as in the test before.
  EXPECT_EQ(p.silence.startsAt, kStart);
  // An empty id is a new silence, as in Alertmanager.
  p = posted(R"({"id":"","matchers":[{"name":"n","value":"a","isRegex":false}],)"
             R"("startsAt":"2026-12-31T10:00:00Z","endsAt":"2026-12-31T11:00:00Z",)"
             R"("createdBy":"bob","comment":"c"})");
  EXPECT_FALSE(p.id);
}

// Two kinds of refusal are told apart: 400 for a body that cannot be read or has a member of the
// wrong type, and 422 for one that reads well but lacks a member or has too few or too many
// matchers.
TEST(ParsePostableSilence, RefusesAsAlertmanagersApiDoes) {
  const std::string times = R"("startsAt":"2026-12-31T10:00:00Z","endsAt":"2026-12-31T11:00:00Z")";
  const std::string texts = R"("createdBy":"bob","comment":"c")";
  const std::string matcher = R"({"name":"n","value":"v","isRegex":false})";
  // The rows share these pieces, so each one differs from a valid body in the one place it is
  // about.
  auto body = [&](const std::string& matchers, const std::string& rest) {
    return "{\"matchers\":" + matchers + "," + rest + "}";
  };
  // The reason is pasted into the JSON text unescaped, so a row whose reason contains a quote or a
  // backslash would have to escape it itself.
  auto unreadable = [](const std::string& why) {
    return ApiRefusal{
        400, R"({"code":400,"message":"parsing silence body failed, because )" + why + "\"}"};
  };
  auto missing = [](const std::string& what) {
    return ApiRefusal{422, R"({"code":602,"message":")" + what + " in body is required\"}"};
  };
  // 33 matchers are one more than the 32 allowed, so the row tests the limit right at its edge.
  std::string many = "[";
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + matcher;
  many += "]";
  // An empty body is reported as a missing silence, not as malformed JSON, and a null startsAt or
  // comment counts as missing, not as a wrong type. Positions in the messages start at 0. The year
  // 3000 is refused because a signed 64-bit count of nanoseconds from 1970 reaches only about 292
  // years either way.
  const struct {
    std::string body;
    ApiRefusal refusal;
  } cases[] = {
      {"", missing("silence")},
      {"{", unreadable("malformed JSON: incomplete JSON")},
      {"{]", unreadable("malformed JSON: syntax error")},
      {"{\"x\":[[[[[[[[[]]]]]]]]]}", unreadable("malformed JSON: too deep")},
      {"[]", unreadable("the body must be one JSON object")},
      {"{" + times + "," + texts + "}", missing("matchers")},
      {body("{}", times + "," + texts), unreadable("matchers: want an array")},
      {body("[]", times + "," + texts),
       {422, R"({"code":612,"message":"matchers in body should have at least 1 items"})"}},
      {body(many, times + "," + texts),
       {422, R"({"code":611,"message":"matchers in body should have at most 32 items"})"}},
      {body("[1]", times + "," + texts), unreadable("matchers.0: want an object")},
      {body(R"([)" + matcher + R"(,{"value":"v","isRegex":false}])", times + "," + texts),
       missing("matchers.1.name")},
      {body(R"([{"name":"n","isRegex":false}])", times + "," + texts), missing("matchers.0.value")},
      {body(R"([{"name":"n","value":"v"}])", times + "," + texts), missing("matchers.0.isRegex")},
      {body(R"([{"name":1,"value":"v","isRegex":false}])", times + "," + texts),
       unreadable("matchers.0.name: want a string")},
      {body(R"([{"name":"n","value":"v","isRegex":"no"}])", times + "," + texts),
       unreadable("matchers.0.isRegex: want true or false")},
      {body(R"([{"name":"n","value":"v","isRegex":false,"isEqual":1}])", times + "," + texts),
       unreadable("matchers.0.isEqual: want true or false")},
      {R"({"id":7,"matchers":[)" + matcher + "]," + times + "," + texts + "}",
       unreadable("id: want a string")},
      {body("[" + matcher + "]", R"("endsAt":"2026-12-31T11:00:00Z",)" + texts),
       missing("startsAt")},
      {body("[" + matcher + "]", R"("startsAt":null,"endsAt":"2026-12-31T11:00:00Z",)" + texts),
       missing("startsAt")},
      {body("[" + matcher + "]", R"("startsAt":"2026-12-31T10:00:00Z",)" + texts),
       missing("endsAt")},
      {body("[" + matcher + "]",
            R"("startsAt":"tomorrow","endsAt":"2026-12-31T11:00:00Z",)" + texts),
       unreadable("startsAt: want an RFC 3339 time")},
      {body("[" + matcher + "]",
            R"("startsAt":"2026-12-31T10:00:00Z","endsAt":"3000-01-01T00:00:00Z",)" + texts),
       unreadable("endsAt: want a time from 1678 to 2261")},
      {body("[" + matcher + "]", times + R"(,"comment":"c")"), missing("createdBy")},
      {body("[" + matcher + "]", times + R"(,"createdBy":"b","comment":null)"), missing("comment")},
      {body("[" + matcher + "]", times + R"(,"createdBy":"b","comment":["c"])"),
       unreadable("comment: want a string")},
  };
  for (const auto& c : cases) {
    auto p = parsePostableSilence(c.body);
    // The pointer refers into the parsed result, so that result is kept in a variable for the rest
    // of the pass.
    const ApiRefusal* r = std::get_if<ApiRefusal>(&p);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(*r, c.refusal) << c.body;
  }
  // A plain refusal has a bare JSON string as its body, not an object with code and message.
  EXPECT_EQ(refusal(404, "silence not found"), (ApiRefusal{404, "\"silence not found\""}));
}

TEST(GettableSilences, WritesAlertmanagersShapeWithTheStateAtNow) {
  Silence s;
  s.id = "2b9a6e0c-0000-4000-8000-000000000001";
  s.matchers = {{"node_id", "rack-3", false, true}, {"rule", "<stale>", true, false}};
  s.startsAt = kStart;
  s.endsAt = kStart + 3600 * kS;
  s.updatedAt = kStart;
  s.createdBy = "alice";
  s.comment = "upgrade \"rack\"";
  const std::string one =
      R"({"id":"2b9a6e0c-0000-4000-8000-000000000001","status":{"state":"active"},)"
      R"("updatedAt":"2026-12-31T08:33:14.706Z","comment":"upgrade \"rack\"","createdBy":"alice",)"
      R"("endsAt":"2026-12-31T09:33:14.706Z","matchers":[)"
      R"({"isEqual":true,"isRegex":false,"name":"node_id","value":"rack-3"},)"
      R"({"isEqual":false,"isRegex":true,"name":"rule","value":"\u003cstale\u003e"}],)"
      R"("startsAt":"2026-12-31T08:33:14.706Z"})";
  std::string out;
  // The time asked about equals startsAt, and the state is already active, so the start belongs to
  // the silence.
  appendGettableSilence(out, s, kStart);
  EXPECT_EQ(out, one);

  Silence later = s;
  later.id = "b";
  later.startsAt = kStart + 7200 * kS;
  later.endsAt = kStart + 7201 * kS;
  const std::vector<Silence> both{s, later};
  // The list is written for exactly the endsAt of the first silence, which therefore counts as
  // expired: the end does not belong to it. The second one starts another hour later and is still
  // pending.
  const std::string list = gettableSilences(both, kStart + 3600 * kS);
  EXPECT_NE(
      list.find(R"("id":"2b9a6e0c-0000-4000-8000-000000000001","status":{"state":"expired"})"),
      std::string::npos);
  EXPECT_NE(list.find(R"("id":"b","status":{"state":"pending"})"), std::string::npos);
  // No silences give an empty array, which a client can loop over like any other list.
  EXPECT_EQ(gettableSilences({}, 0), "[]");
  EXPECT_EQ(postedSilenceAnswer("abc"), R"({"silenceID":"abc"})");

  // What is written reads back as the same silence.
  const PostedSilence back = posted(out);
  // The written form has members that a posted one lacks, such as status and updatedAt, and the
  // parser must accept it all the same. The id comes back beside the silence and is checked on its
  // own.
  EXPECT_EQ(back.id, s.id);
  Silence again = back.silence;
  // The test fills in id and updatedAt itself, so the equality below speaks for the matchers,
  // times and texts.
  again.id = s.id;
  again.updatedAt = s.updatedAt;
  EXPECT_EQ(again, s);
}

// The compiled matchers keep the order of the filters. One bad filter fails the whole call even
// when the one before it is good, and the error is about the bad one.
TEST(ParseFilters, CompilesEachFilterAndNamesTheBadOne) {
  const std::vector<std::string> filters{"node_id=rack-3", "rule=~s.*"};
  Result<std::vector<CompiledMatcher>> f = parseFilters(filters);
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ(f->at(1).matcher(), (Matcher{"rule", "s.*", true, true}));

  const std::vector<std::string> bad{"node_id=rack-3", "rule=~(s"};
  f = parseFilters(bad);
  ASSERT_FALSE(f.ok());
  // As Alertmanager says it, of the expression anchored.
  EXPECT_EQ(f.error(), "error parsing regexp: missing closing ): `^(?:(s)$`");
  // A hyphen is not allowed in a label name, and "rack-3" further down has no operator at all.
  // Both get the same message, followed by the filter as it was given.
  const std::vector<std::string> badName{"node-id=x"};
  f = parseFilters(badName);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "bad matcher format: node-id=x");
  const std::vector<std::string> unreadable{"rack-3"};
  f = parseFilters(unreadable);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "bad matcher format: rack-3");
}

}  // namespace
}  // namespace nodeagent::silences

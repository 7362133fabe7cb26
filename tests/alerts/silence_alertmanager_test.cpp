// Silences against a real Alertmanager: for each matcher of a table, the alerts Alertmanager
// counts as silenced are the ones SilenceMatcher silences, and a matcher Alertmanager refuses
// is refused by planPost with Alertmanager's words.

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alerts/silence.hpp"
#include "alerts/silence_json.hpp"
#include "support/alertmanager_process.hpp"
#include "types/json_writer.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::silences {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// node_id values of the probe alerts: ASCII and not, dots, line feeds, braces, case.
const std::vector<std::string> kValues = {
    "rack-3", "old-rack-3", "RACK-3", "rack-30",      "rack-", "a.b", "axb", "n\xc3\xa9",
    "a\nb",   "a b",        "x{2}",   "xx",           "_",     "aaa", "42",  "[x]",
    "\t",     "a-b",        "ab",     "\xef\xbf\xbd", "x",     "é"};

// Splits a nanosecond count into whole seconds and the rest, so 1'500'000'000 becomes 1 s and
// 500'000'000 ns. The result already carries its quotes, so callers paste it into JSON without
// adding any.
std::string timeText(Nanos t) {
  Time time;
  time.unixSeconds = t / 1'000'000'000;
  time.nanos = static_cast<std::int32_t>(t % 1'000'000'000);
  std::string out;
  (void)appendJsonTime(out, time);
  return out;  // quoted
}

// The wall clock is used, not a steady one, because these times are sent to another process that
// compares them with its own clock.
Nanos now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes one matcher as the silences API takes it. Name and value go through the JSON escaper,
// which the backslashes, line feeds and quotes of an expression need, and both flags are written
// out even when false. The closing brace is part of the last piece.
std::string matcherJson(const Matcher& m) {
  std::string out = "{\"name\":";
  appendJsonString(out, m.name);
  out += ",\"value\":";
  appendJsonString(out, m.value);
  out += m.isRegex ? ",\"isRegex\":true" : ",\"isRegex\":false";
  out += m.isEqual ? ",\"isEqual\":true}" : ",\"isEqual\":false}";
  return out;
}

// One fixed set of probe alerts is posted once. Then each matcher of the table is sent to
// Alertmanager as a silence and also given to planPost, and the two must agree on refusal and its
// text, or on the exact set of probes silenced.
TEST(SilencesAgainstAlertmanager, SilenceTheAlertsAndRefuseTheMatchersAlertmanagerDoes) {
  if (!test::alertmanagerInstalled())
    GTEST_SKIP() << "prometheus-alertmanager is not installed (scripts/setup.sh)";
  test::TempDir dir;
  test::AlertmanagerProcess am(dir);
  ASSERT_TRUE(am.ready()) << am.process().drain(2s);

  // A single reading serves all the alerts, so they share their start and end.
  const Nanos start = now();
  std::string alerts = "[";
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    if (i > 0) alerts += ',';
    // The probe label holds the index into kValues. It gives each alert a label set of its own and
    // lets an answer be mapped back to an index without comparing node_id texts. No alert has an
    // instance label, which the instance rows rely on to test an absent label.
    alerts += R"({"labels":{"alertname":"Probe","probe":")" + std::to_string(i) + R"(","node_id":)";
    appendJsonString(alerts, kValues[i]);
    // Starting a minute ago and ending in an hour keeps the alerts active while the whole table is
    // worked through.
    alerts += "},\"startsAt\":" + timeText(start - 60'000'000'000) +
              ",\"endsAt\":" + timeText(start + 3'600'000'000'000) + "}";
  }
  alerts += "]";
  const auto posted = test::exchange(am.port(), "POST", "/api/v2/alerts", alerts,
                                     {"Content-Type: application/json"});
  ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : "no answer");

  // Which probes Alertmanager counts as silenced by ID.
  auto silencedBy = [&](const std::string& id) {
    // On a missing answer the failure is recorded and an empty set is returned, because a fatal
    // assertion cannot be used in a lambda that returns a value.
    std::set<std::size_t> out;
    const auto r = test::exchange(am.port(), "GET", "/api/v2/alerts");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return out;
    const json::value listed = json::parse(r->body);
    for (const json::value& a : listed.as_array()) {
      // An alert lists the IDs of the silences that apply to it, so only a match with the given ID
      // counts, whatever other silences exist.
      for (const json::value& s : a.at("status").at("silencedBy").as_array())
        if (s.as_string() == id)
          out.insert(std::stoul(std::string(a.at("labels").at("probe").as_string())));
    }
    return out;
  };
  // Alertmanager may list the alerts some time after it has accepted them. The loop polls up to
  // 100 times at 100 ms, about 10 s, and goes on as soon as the number listed equals the number
  // posted.
  for (int i = 0; i < 100; ++i) {
    const auto r = test::exchange(am.port(), "GET", "/api/v2/alerts");
    if (r && r->status == 200 && json::parse(r->body).as_array().size() == kValues.size()) break;
    std::this_thread::sleep_for(100ms);
  }

  // This matcher does not match an empty label. Alertmanager refuses a silence whose matchers all
  // match the empty string, so rows such as instance = "" or node_id=~".*" need it beside them to
  // be accepted at all.
  const Matcher probes{"alertname", "Probe", false, true};
  // The fields are name, value, isRegex and isEqual. A row carries no expected result, since
  // Alertmanager's answer decides which checks apply, and the grouping of the rows has no effect
  // on the run. The final row must stay last, because the loop treats it differently by its
  // position.
  const std::vector<Matcher> cases = {
      {"node_id", "rack-3", false, true},
      {"node_id", "rack-3", false, false},
      {"node_id", "a\nb", false, true},
      {"node_id", "", false, true},
      {"instance", "", false, true},
      {"instance", "x", false, false},
      {"instance", ".*", true, true},
      {"instance", ".+", true, true},
      {"node_id", "rack-.*", true, true},
      {"node_id", "rack-.*", true, false},
      {"node_id", "rack", true, true},
      {"node_id", ".*-3", true, true},
      {"node_id", "(?i)rack-3", true, true},
      {"node_id", "(?i)RACK-[0-9]+", true, true},
      {"node_id", ".", true, true},
      {"node_id", "..", true, true},
      {"node_id", "...", true, true},
      {"node_id", "n.", true, true},
      {"node_id", ".+", true, true},
      {"node_id", "a.b", true, true},
      {"node_id", "(?s)a.b", true, true},
      {"node_id", "a\\.b", true, true},
      {"node_id", "[^a]+", true, true},
      {"node_id", "[^\\n]+", true, true},
      {"node_id", "\\w+", true, true},
      {"node_id", "\\W", true, true},
      {"node_id", "\\d+", true, true},
      {"node_id", "\\s", true, true},
      {"node_id", "\\S+", true, true},
      {"node_id", "[[:alpha:]]+", true, true},
      {"node_id", "[[:^alpha:]]+", true, true},
      {"node_id", "[[:punct:]]+", true, true},
      {"node_id", "x{2}", true, true},
      {"node_id", "x\\{2\\}", true, true},
      {"node_id", "x{2", true, true},
      {"node_id", "x{,2}", true, true},
      {"node_id", "x{1,}", true, true},
      {"node_id", "x{0,1}x", true, true},
      {"node_id", "a|", true, true},
      {"node_id", "|rack-3", true, true},
      {"node_id", "(rack|old-rack)-3", true, true},
      {"node_id", "\\Arack-3\\z", true, true},
      {"node_id", "^rack-3$", true, true},
      {"node_id", "rack-\\d", true, true},
      {"node_id", "rack-\\d+", true, true},
      {"node_id", "rack-\\d*", true, true},
      {"node_id", "a b", true, true},
      {"node_id", "a\\x20b", true, true},
      {"node_id", "n\\x{e9}", true, true},
      {"node_id", "\\x{FFFD}", true, true},
      {"node_id", "\\[x\\]", true, true},
      {"node_id", "[\\[\\]x]+", true, true},
      {"node_id", "[]x[]+", true, true},
      {"node_id", "\\t", true, true},
      {"node_id", "\\Q[x]\\E", true, true},
      {"node_id", "x\\Q[x]", true, true},
      {"node_id", "x\\Q[x]", true, false},
      {"node_id", "(?m)^a$\\n^b$", true, true},
      {"node_id", "a$\\n^b", true, true},
      {"node_id", "\\ba\\b.*", true, true},
      {"node_id", "a\\B.*", true, true},
      {"node_id", "(a*)*", true, true},
      {"node_id", "((a|x){1,3})", true, true},
      {"node_id", "[a-c-]+", true, true},
      {"node_id", "a\\nb", true, true},
      {"node_id", "(?U)x+", true, true},
      {"node_id", "(?P<x>a)b", true, true},
      {"node_id", "a+?b?", true, true},
      {"node_id", "\\101+", true, true},
      {"node_id", "\\_", true, true},
      // Refused, with Go's texts.
      {"node_id", "(a", true, true},
      {"node_id", "a)", true, true},
      {"node_id", "[a", true, true},
      {"node_id", "[]", true, true},
      {"node_id", "*a", true, true},
      {"node_id", "a**", true, true},
      {"node_id", "a+*", true, true},
      {"node_id", "a{2}{3}", true, true},
      {"node_id", "a{2}*", true, true},
      {"node_id", "{2}", true, true},
      {"node_id", "a|*", true, true},
      {"node_id", "a{1001}", true, true},
      {"node_id", "a{3,2}", true, true},
      {"node_id", "[z-a]", true, true},
      {"node_id", "[[:foo:]]", true, true},
      {"node_id", "\\1", true, true},
      {"node_id", "\\8", true, true},
      {"node_id", "\\y", true, true},
      {"node_id", "\\Z", true, true},
      {"node_id", "\\C", true, true},
      {"node_id", "\\xZ1", true, true},
      {"node_id", "\\x{110000}", true, true},
      {"node_id", "[\\b]", true, true},
      {"node_id", "a\\", true, true},
      {"node_id", "(?=a)", true, true},
      {"node_id", "(?<=a)", true, true},
      {"node_id", "(?<n>a)", true, true},
      {"node_id", "(?x)a", true, true},
      {"node_id", "(?)a", true, true},
      {"node_id", "(?i-)a", true, true},
      {"node_id", "(?-)a", true, true},
      {"node_id", "(?i", true, true},
      {"node_id", "(?i)(?-i:a)", true, true},
      {"node_id", "(?P<>a)", true, true},
      {"node_id", "(?P=n)", true, true},
      {"node_id", "a(?P<n", true, true},
      {"node_id", "(?P<", true, true},
      {"node_id", "(?P<n>", true, true},
      {"node-id", "a", false, true},
      {"node_id", ".*", true, true},
  };
  for (const Matcher& m : cases) {
    const std::string shown = matcherText(m);
    // The same reading is the silence's start and the time handed to planPost, so our verdict does
    // not depend on how long the request to Alertmanager takes.
    const Nanos t = now();
    Silence s;
    // The probes' own matcher beside each, but for the last case: a silence whose every
    // matcher matches the empty label.
    s.matchers = {probes, m};
    // The last row is recognised by its address, so the loop has to iterate by reference; with a
    // copy the comparison would never hold. Alone, node_id=~".*" matches the empty label and has
    // to be refused by both sides.
    if (&m == &cases.back()) s.matchers = {m};
    s.startsAt = t;
    s.endsAt = t + 3'600'000'000'000;
    s.createdBy = "test";
    s.comment = "probe";
    std::string body = "{\"matchers\":[";
    for (std::size_t i = 0; i < s.matchers.size(); ++i)
      body += (i ? "," : "") + matcherJson(s.matchers[i]);
    body += "],\"startsAt\":" + timeText(s.startsAt) + ",\"endsAt\":" + timeText(s.endsAt) +
            R"(,"createdBy":"test","comment":"probe"})";
    const auto reply = test::exchange(am.port(), "POST", "/api/v2/silences", body,
                                      {"Content-Type: application/json"});
    ASSERT_TRUE(reply) << shown;
    // Our verdict is taken on the same silence that was just posted, before either answer is
    // examined, so the branches below can compare the two.
    Result<PostPlan> ours = planPost(s, nullptr, t, "probe-id");
    // An open \Q quotes everything up to the end. Wrapped as ^(?:x\Q[x])$, the closing parenthesis
    // becomes plain text and the group is never closed. The row with \Q[x]\E ends its quote and
    // takes the ordinary path. This branch must come first, because here Alertmanager answers 200
    // while planPost refuses, which the checks below would report as a mismatch.
    if (m.value.find("\\Q") != std::string::npos && !ours.ok() &&
        ours.error().find("wrapped as Alertmanager matches it") != std::string::npos) {
      // Taken by Alertmanager, which then silences nothing with it (nor, while it lasts, with
      // any other silence): refused here.
      ASSERT_EQ(reply->status, 200) << shown << ": " << reply->body;
      const std::string id(json::parse(reply->body).at("silenceID").as_string());
      // The set is empty for the plain matcher and for its negated twin alike, so the negated one
      // does not silence everything else.
      EXPECT_EQ(silencedBy(id), std::set<std::size_t>{}) << shown;
      // The silence has to be expired before the next row: as long as it lasts, other silences
      // have no effect either, and the later comparisons would all see empty sets.
      const auto expired = test::exchange(am.port(), "DELETE", "/api/v2/silence/" + id);
      EXPECT_TRUE(expired && expired->status == 200) << shown;
      continue;
    }
    if (reply->status != 200) {
      ASSERT_FALSE(ours.ok()) << shown << ": Alertmanager refuses it: " << reply->body;
      // Alertmanager's refusal is a JSON string. Both sides are compared as JSON values, so a
      // different spelling of the same escape does not count as a difference, while the text
      // itself must be equal.
      EXPECT_EQ(json::value(json::string(ours.error())), json::parse(reply->body)) << shown;
      continue;
    }
    ASSERT_TRUE(ours.ok()) << shown << ": " << ours.error();
    const std::string id(json::parse(reply->body).at("silenceID").as_string());
    // The matcher is compiled from the silence that the plan would store, not from the one built
    // above, so a change made by planPost on the way would show in the result.
    Result<SilenceMatcher> matcher = SilenceMatcher::compile(ours->store);
    ASSERT_TRUE(matcher.ok()) << matcher.error();
    std::set<std::size_t> silenced;
    for (std::size_t i = 0; i < kValues.size(); ++i) {
      const std::string probe = std::to_string(i);
      // These are the labels the probe was posted with. Leaving one out, or adding instance, would
      // make the two sides judge different alerts.
      const std::array<Label, 3> labels = {
          {{"alertname", "Probe"}, {"probe", probe}, {"node_id", kValues[i]}}};
      if (matcher->matches(labels)) silenced.insert(i);
    }
    // Whole sets are compared, so a probe too many fails just as one too few. For
    // node_id=~"rack-.*" the set is {0, 3, 4}, that is rack-3, rack-30 and rack-; old-rack-3 is
    // out because the expression is anchored, and RACK-3 because of its case.
    EXPECT_EQ(silenced, silencedBy(id)) << shown;
    // Each accepted silence is expired before the next one is posted, so they do not pile up over
    // the table.
    const auto expired = test::exchange(am.port(), "DELETE", "/api/v2/silence/" + id);
    EXPECT_TRUE(expired && expired->status == 200) << shown;
  }
}

}  // namespace
}  // namespace nodeagent::silences

// GET /api/alerts through the built collector: rows as the pages read them, the filters, and
// the refusals (a bad query, another method, a missing credential). Also the command line of
// alerting: a bad rules file or destination URL stops the start, naming the problem without
// the password.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <fstream>
#include <thread>

#include "store/alert_store.hpp"
#include "support/collector_process.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::CollectorProcess;
using test::TempDir;
using ::testing::HasSubstr;

constexpr store::Nanos kSecond = store::kNanosPerSecond;

// Rows written beside the collector, as its evaluator would.
void seed(const std::string& db, store::Nanos now) {
  auto reports = store::openStore(db);  // migrates
  ASSERT_TRUE(reports.ok()) << reports.error();
  auto alerts = store::openAlertStore(db);
  ASSERT_TRUE(alerts.ok()) << alerts.error();
  auto add = [&](std::string rule, std::string node, store::AlertState state, store::Nanos start,
                 std::optional<store::Nanos> resolved) {
    store::AlertRecord a;
    a.rule = std::move(rule);
    a.nodeId = std::move(node);
    a.state = state;
    a.startedAt = start;
    if (state != store::AlertState::pending) a.firedAt = start + 60 * kSecond;
    a.resolvedAt = resolved;
    a.summary = "summary " + a.rule;
    ASSERT_TRUE((*alerts)->save(a).ok());
  };
  const store::Nanos day = 86400 * kSecond;
  add("disk", "n/1", store::AlertState::resolved, now - 3 * day, now - 2 * day);
  add("stale", "n/1", store::AlertState::resolved, now - 3600 * kSecond, now - 1800 * kSecond);
  add("stale", "n 2", store::AlertState::firing, now - 600 * kSecond, std::nullopt);
  add("lag", "n/1", store::AlertState::pending, now - 60 * kSecond, std::nullopt);
}

std::vector<std::string> rows(const std::string& body) {
  std::vector<std::string> out;
  const auto doc = boost::json::parse(body);
  for (const auto& a : doc.at("alerts").as_array())
    out.push_back(std::string(a.at("rule").as_string()) + " " +
                  std::string(a.at("node_id").as_string()) + " " +
                  std::string(a.at("state").as_string()));
  return out;
}

store::Nanos wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(AlertApi, ListsFiltersAndRefuses) {
  TempDir dir;
  // One evaluation, at the start: the rows seeded after it stay as they are (their nodes have
  // no reports, and an evaluator would end their alerts).
  const std::string rules = (dir.path() / "rules").string();
  std::ofstream(rules) << "evaluation interval = 1h\n";
  CollectorProcess collector(dir, {"-alert-rules", rules});
  const std::string evaluated = "Alert evaluation: this collector evaluates";
  if (collector.process().output().find(evaluated) == std::string::npos) {
    ASSERT_TRUE(collector.process().waitForLine(std::regex(evaluated)));
  }
  seed(collector.db(), wallNow());

  const auto all = collector.request("GET", "/api/alerts");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.header("content-type"), "application/json");
  // Newest start first; the resolved alert of two days ago is left out.
  EXPECT_THAT(rows(all.body),
              ::testing::ElementsAre("lag n/1 pending", "stale n 2 firing", "stale n/1 resolved"));
  const auto doc = boost::json::parse(all.body);
  EXPECT_EQ(doc.at("firing"), 1);
  const auto& pending = doc.at("alerts").at(0).as_object();
  EXPECT_TRUE(pending.at("fired_at").is_null());
  EXPECT_TRUE(pending.at("resolved_at").is_null());
  EXPECT_EQ(pending.at("summary"), "summary lag");
  EXPECT_THAT(std::string(pending.at("started_at").as_string()), ::testing::EndsWith("Z"));

  EXPECT_THAT(rows(collector.request("GET", "/api/alerts?node_id=n%2F1").body),
              ::testing::ElementsAre("lag n/1 pending", "stale n/1 resolved"));
  EXPECT_THAT(rows(collector.request("GET", "/api/alerts?state=firing").body),
              ::testing::ElementsAre("stale n 2 firing"));
  EXPECT_THAT(rows(collector.request("GET", "/api/alerts?state=resolved&since=0").body),
              ::testing::ElementsAre("stale n/1 resolved", "disk n/1 resolved"));
  EXPECT_EQ(rows(collector.request("GET", "/api/alerts?limit=1").body).size(), 1u);

  for (const char* bad : {"/api/alerts?state=on", "/api/alerts?since=yesterday",
                          "/api/alerts?limit=0", "/api/alerts?node_id=%zz"})
    EXPECT_EQ(collector.request("GET", bad).status, 400) << bad;
  EXPECT_EQ(collector.request("GET", "/api/alerts?state=on").body,
            "bad state \"on\": want pending, firing or resolved\n");
  const auto post = collector.request("POST", "/api/alerts", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST(AlertApi, NeedsTheCredentialsOfTheRest) {
  TempDir dir;
  if (std::system(
          ("htpasswd -B -c -b '" + (dir.path() / "users").string() + "' pages 'pw' >/dev/null 2>&1")
              .c_str()) != 0)
    GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  CollectorProcess collector(dir, {"-auth-file", (dir.path() / "users").string()});
  EXPECT_EQ(collector.request("GET", "/api/alerts").status, 401);
  EXPECT_EQ(
      collector.request("GET", "/api/alerts", {}, {"Authorization: Basic cGFnZXM6cHc="}).status,
      200);
}

TEST(AlertApi, BadAlertingSettingsStopTheStart) {
  TempDir dir;
  const std::string rules = (dir.path() / "rules").string();
  std::ofstream(rules) << "# ours\nstale for = 1m\nstale within = 2m\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-alert-rules", rules},
       1,
       "Failed to start: alert rules \"" + rules +
           "\" line 3: unknown key \"within\" for rule stale"},
      {{"-alert-rules", rules + ".missing"}, 1, "cannot read alert rules"},
      {{"-webhook", "ftp://u:topsecret@host/x"},
       2,
       "invalid value \"ftp://u:***@host/x\" for flag -webhook: want an http:// or https:// URL"},
      {{"-alertmanager", "http://ok:9093", "-alertmanager", "http://u:topsecret@:9093"},
       2,
       "for flag -alertmanager: want a host"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-db",
                                     (dir.path() / "c.db").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess p(NODE_COLLECTOR_BINARY, args, {"TZ=UTC"}, dir.str());
    const auto status = p.waitExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << p.drain();
    const std::string out = p.drain();
    EXPECT_THAT(out, HasSubstr(c.message));
    EXPECT_EQ(out.find("topsecret"), std::string::npos) << out;
  }
}

// SIGHUP reads the rules file again: a good file applies from the next round, a broken one keeps
// the rules in force and says why, and the collector goes on either way.
TEST(AlertApi, SighupReadsTheRulesFileAgain) {
  TempDir dir;
  const std::string rules = (dir.path() / "rules").string();
  const std::string base =
      "evaluation interval = 1s\nmemory for = 0s\nmemory keep_firing_for = 0s\n";
  std::ofstream(rules) << base << "memory percent = 95\n";
  CollectorProcess collector(dir, {"-alert-rules", rules});
  // 41.87 % of memory in use: under 95, over 40.
  ASSERT_EQ(collector.request("POST", "/api/report", test::bodyOf(test::sampleStatus("n1"))).status,
            200);
  auto memoryAlerts = [&] {
    const auto reply = collector.request("GET", "/api/alerts?state=firing");
    return reply.body.find("\"rule\":\"memory\"") != std::string::npos;
  };
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(memoryAlerts());

  std::ofstream(rules) << base << "memory percent = 40\n";
  collector.process().signal(SIGHUP);
  ASSERT_TRUE(collector.process().waitForLine(std::regex("Alert rules reloaded from .*rules")))
      << collector.process().output();
  bool fired = false;
  for (int i = 0; i < 50 && !fired; ++i) {
    // The node keeps reporting, so that only the memory rule can change.
    collector.request("POST", "/api/report", test::bodyOf(test::sampleStatus("n1")));
    fired = memoryAlerts();
    if (!fired) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(fired) << collector.process().output();

  std::ofstream(rules) << "memory percent = lots\n";
  collector.process().signal(SIGHUP);
  const auto kept = collector.process().waitForLine(
      std::regex("Alert rules not reloaded, the rules in force stay: .*"));
  ASSERT_TRUE(kept) << collector.process().output();
  EXPECT_THAT(kept->str(), HasSubstr("line 1"));
  collector.request("POST", "/api/report", test::bodyOf(test::sampleStatus("n1")));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(memoryAlerts()) << "the rules in force were lost with the broken file";

  collector.process().signal(SIGTERM);
  const auto end = collector.process().waitExit();
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0);
}

}  // namespace
}  // namespace nodeagent::collector

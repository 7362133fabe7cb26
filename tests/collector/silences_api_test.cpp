// Silences through the built collector. Debian's amtool adds, queries (with its filters) and
// expires a silence against it as against Alertmanager, with Basic credentials from its URL;
// each change is logged with its user and counted. On both engines: a silenced alert's firing
// notice is held back and delivered once when the silence ends, a resolution while silenced
// sends nothing, /api/alerts names the silence, and the silences outlive a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_support.hpp"
#include "support/basic_auth.hpp"
#include "support/collector_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback.hpp"
#include "support/sample_status.hpp"
#include "types/json_writer.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using store::Nanos;
using store::test::Engine;
using store::test::TestDatabase;
using test::CollectorProcess;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;
using test::TempDir;
using ::testing::HasSubstr;

const std::string kAmtool = "/usr/bin/amtool";

using test::waitUntil;

struct AmtoolRun {
  int status = -1;
  std::string output;
};

// amtool ARGS against URL, bounded to 20 s; its exit status and what it wrote.
AmtoolRun amtool(const std::string& url, const std::string& args) {
  AmtoolRun run;
  const std::string command =
      "timeout 20 " + kAmtool + " --alertmanager.url=" + url + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> queriedIds(const std::string& url, const std::string& args) {
  const AmtoolRun r = amtool(url, "silence query -q " + args);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < r.output.size()) {
    const std::size_t nl = r.output.find('\n', at);
    const std::string line = r.output.substr(at, nl - at);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

TEST(SilencesWithAmtool, AddQueryAndExpireAsAgainstAlertmanager) {
  if (access(kAmtool.c_str(), X_OK) != 0)
    GTEST_SKIP() << "amtool is not installed (prometheus-alertmanager, scripts/setup.sh)";
  TempDir dir;
  if (!test::htpasswd(dir, "-B -c", "alice", "pw 1"))
    GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  CollectorProcess collector(dir, {"-auth-file", (dir.path() / "users").string()});
  ASSERT_NE(collector.port(), 0);
  const std::string url = "http://alice:pw%201@127.0.0.1:" + std::to_string(collector.port());
  const std::string anonymous = collector.url();

  const AmtoolRun added =
      amtool(url, "silence add node_id=rack-3 --duration=2h --comment=upgrade --author=alice");
  ASSERT_EQ(added.status, 0) << added.output << collector.process().drain(1s);
  const std::string id = trimmed(added.output);
  EXPECT_EQ(id.size(), 36u) << id;
  const AmtoolRun regex = amtool(url,
                                 "silence add 'node_id=~rack-.*' 'rule!=disk' --duration=1h "
                                 "--comment='all racks'");
  ASSERT_EQ(regex.status, 0) << regex.output;
  const std::string second = trimmed(regex.output);

  const AmtoolRun asJson = amtool(url, "-o json silence query");
  ASSERT_EQ(asJson.status, 0) << asJson.output;
  const json::array listed = json::parse(asJson.output).as_array();
  ASSERT_EQ(listed.size(), 2u);
  const json::object& first = listed[1].as_object();  // the one ending last comes last
  EXPECT_EQ(first.at("id"), id.c_str());
  EXPECT_EQ(first.at("status").at("state"), "active");
  EXPECT_EQ(first.at("createdBy"), "alice");
  EXPECT_EQ(first.at("comment"), "upgrade");
  EXPECT_EQ(first.at("matchers").as_array().size(), 1u);

  EXPECT_THAT(queriedIds(url, ""), ::testing::ElementsAre(second, id));
  EXPECT_THAT(queriedIds(url, "node_id=rack-3"), ::testing::ElementsAre(id));
  EXPECT_THAT(queriedIds(url, "'node_id=~rack.*'"), ::testing::ElementsAre(second, id))
      << "a filter applies to the matcher's value";
  EXPECT_THAT(queriedIds(url, "rule=stale"), ::testing::IsEmpty());
  EXPECT_THAT(queriedIds(url, "rule=disk"), ::testing::ElementsAre(second))
      << "as in Alertmanager, a filter reads the value of the silence's matcher of that name "
         "whatever its operator";
  EXPECT_NE(amtool(anonymous, "silence query").status, 0) << "credentials are needed";

  const AmtoolRun expired = amtool(url, "silence expire " + id);
  EXPECT_EQ(expired.status, 0) << expired.output;
  EXPECT_THAT(queriedIds(url, ""), ::testing::ElementsAre(second));
  EXPECT_THAT(queriedIds(url, "--expired"), ::testing::ElementsAre(id));
  EXPECT_NE(amtool(url, "silence expire 2b9a6e0c-0000-4000-8000-000000000001").status, 0);

  const std::string log = collector.process().drain(1s);
  EXPECT_THAT(log, HasSubstr("Change by \"alice\" from 127.0.0.1: silenced {node_id=\"rack-3\"}"));
  EXPECT_THAT(log, HasSubstr("(silence " + id + "): \"upgrade\""));
  EXPECT_THAT(log, HasSubstr("Change by \"alice\" from 127.0.0.1: expired silence " + id));
  const auto metrics =
      collector.request("GET", "/metrics", {}, {test::basic("alice", "pw 1")}).body;
  EXPECT_THAT(metrics, HasSubstr("nodeagent_collector_changes_total{action=\"silence\"} 2"));
  EXPECT_THAT(metrics, HasSubstr("nodeagent_collector_changes_total{action=\"expire\"} 1"));
}

std::string timeText(Nanos t) {
  std::string out;
  appendJsonTimeOrNull(out, t);
  return out;  // quoted
}

// POSTs a silence of MATCHERS (a JSON array) from now on for FOR; its id.
std::string silence(CollectorProcess& c, const std::string& matchers,
                    std::chrono::milliseconds lasts, std::chrono::milliseconds startsIn = 0ms) {
  const Nanos now = wallNow();
  const std::string body = "{\"matchers\":" + matchers +
                           ",\"startsAt\":" + timeText(now + startsIn.count() * 1'000'000) +
                           ",\"endsAt\":" + timeText(now + (startsIn + lasts).count() * 1'000'000) +
                           ",\"createdBy\":\"test\",\"comment\":\"planned\"}";
  const auto r = c.request("POST", "/api/v2/silences", body, {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return {};
  return std::string(json::parse(r.body).at("silenceID").as_string());
}

void report(CollectorProcess& c, const std::string& nodeId) {
  const auto r = c.request("POST", "/api/report", test::bodyOf(test::sampleStatus(nodeId)));
  EXPECT_EQ(r.status, 200) << r.body;
}

// The webhook's notices of NODE_ID's stale alert, as their states.
std::vector<std::string> staleNotices(const FakeHttpServer& hook, const std::string& nodeId) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : hook.requests()) {
    const json::object n = json::parse(r.body).as_object();
    if (n.at("node_id") == nodeId.c_str() && n.at("rule") == "stale")
      out.emplace_back(n.at("state").as_string());
  }
  return out;
}

// The silenced_by of NODE_ID's stale alert in /api/alerts.
std::vector<std::string> silencedBy(CollectorProcess& c, const std::string& nodeId) {
  std::vector<std::string> out;
  const auto r = c.request("GET", "/api/alerts?node_id=" + nodeId);
  if (r.status != 200) return {"(no answer)"};
  const json::value doc = json::parse(r.body);
  for (const json::value& a : doc.at("alerts").as_array()) {
    if (a.at("rule") != "stale" || a.at("state") == "resolved") continue;
    for (const json::value& id : a.at("silenced_by").as_array()) out.emplace_back(id.as_string());
  }
  return out;
}

class SilencedNoticesTest : public ::testing::TestWithParam<Engine> {};

TEST_P(SilencedNoticesTest, AFiringHeldBackIsSentOnceAfterTheSilenceAndKeptAcrossARestart) {
  TestDatabase db(GetParam());
  if (db.location().empty()) GTEST_SKIP() << store::test::postgresServer().unavailable;
  TempDir dir;
  FakeHttpServer hook([](const RecordedRequest&) { return Reply::status(200); });
  const std::string rules = (dir.path() / "rules").string();
  std::ofstream(rules) << "stale for = 0s\nevaluation interval = 200ms\ndisk enabled = no\n"
                          "height_stalled enabled = no\nmemory enabled = no\n";
  const std::vector<std::string> args = {"-db",      db.location(),       "-stale-after",
                                         "1s",       "-alert-rules",      rules,
                                         "-webhook", hook.url() + "/hook"};
  auto collector = std::make_unique<CollectorProcess>(dir, args);
  ASSERT_NE(collector->port(), 0);

  // Held until its silence ends; never heard of, as it resolves while silenced; and two nodes
  // a silence does not hold: a pending one's, and one its negative matcher lets through.
  const std::string held =
      silence(*collector,
              R"([{"name":"node_id","value":"held|quiet","isRegex":true},)"
              R"({"name":"severity","value":"info","isRegex":false,"isEqual":false}])",
              8s);
  const std::string quietToo =
      silence(*collector, R"([{"name":"node_id","value":"quiet","isRegex":false}])", 1h);
  silence(*collector, R"([{"name":"node_id","value":"later","isRegex":false}])", 1h, 1h);
  for (const char* id : {"held", "quiet", "later", "free"}) report(*collector, id);

  ASSERT_TRUE(waitUntil([&] {
    return staleNotices(hook, "free") == std::vector<std::string>{"firing"} &&
           staleNotices(hook, "later") == std::vector<std::string>{"firing"};
  })) << collector->process().drain(1s);
  EXPECT_TRUE(
      waitUntil([&] { return silencedBy(*collector, "held") == std::vector<std::string>{held}; }));
  std::vector<std::string> both{held, quietToo};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(silencedBy(*collector, "quiet"), both);
  EXPECT_TRUE(silencedBy(*collector, "free").empty());
  EXPECT_TRUE(staleNotices(hook, "held").empty()) << "held back while silenced";
  report(*collector, "quiet");  // resolves while silenced

  // A restart keeps the silences and what is held back.
  collector->process().signal(SIGTERM);
  ASSERT_TRUE(collector->process().waitExit(40s));
  collector = std::make_unique<CollectorProcess>(dir, args);
  ASSERT_NE(collector->port(), 0);
  const auto listed = collector->request("GET", "/api/v2/silences");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json::parse(listed.body).as_array().size(), 3u) << listed.body;

  EXPECT_TRUE(waitUntil(
      [&] { return staleNotices(hook, "held") == std::vector<std::string>{"firing"}; }, 40s))
      << "delivered once the silence ended" << collector->process().drain(1s);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(staleNotices(hook, "held"), std::vector<std::string>{"firing"}) << "exactly once";
  EXPECT_TRUE(staleNotices(hook, "quiet").empty()) << "a resolution while silenced sends nothing";
  EXPECT_TRUE(silencedBy(*collector, "held").empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, SilencedNoticesTest,
                         ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return store::test::engineName(info.param); });

}  // namespace
}  // namespace nodeagent::collector

// Alerts end to end: a built agent reports a real anvil node's height to the built collector,
// which sends to a real Prometheus Alertmanager and to a webhook receiver in this test. The agent
// stops: the node's stale alert fires in both, once. It starts again: the alert resolves in
// both, once. Alertmanager's own notifications (to a second receiver here) show that it took
// both transitions, and no credential of the destination URLs reaches the collector's log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/alertmanager_process.hpp"
#include "support/collector_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using nodeagent::test::FakeHttpServer;
using nodeagent::test::RecordedRequest;
using nodeagent::test::Reply;
using test::ChildProcess;
using test::CollectorProcess;
using test::TempDir;

const std::string kAnvil =
    NODE_AGENT_SOURCE_DIR "/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";

std::optional<test::HttpReply> get(std::uint16_t port, const std::string& target) {
  return test::exchange(port, "GET", target, {}, {});
}

std::unique_ptr<ChildProcess> startAgent(const std::string& server, std::uint16_t nodePort) {
  // The public address lookup goes to a closed port on this machine.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  return std::make_unique<ChildProcess>(
      NODE_AGENT_BINARY,
      std::vector<std::string>{"-name-tag", "alerted", "-interval", "500ms", "-server", server,
                               "-local-rpc", "http://127.0.0.1:" + std::to_string(nodePort)},
      std::vector<std::string>{"TZ=UTC", "PUBLIC_IP_URL=" + nowhere + "/?format=text",
                               "NO_PROXY=127.0.0.1"});
}

// The stale alerts Alertmanager lists for the node, as "state" texts.
std::vector<std::string> alertmanagerStates(std::uint16_t port) {
  std::vector<std::string> out;
  const auto reply = get(port, "/api/v2/alerts?filter=node_id%3D%22alerted%22");
  if (!reply || reply->status != 200) return out;
  const boost::json::value alerts = boost::json::parse(reply->body);
  for (const auto& a : alerts.as_array()) {
    if (a.at("labels").at("alertname") != "NodeStale") continue;
    out.emplace_back(a.at("status").at("state").as_string());
  }
  return out;
}

TEST(AlertsEndToEnd, AStoppedAgentFiresAndItsReturnResolvesOnceEverywhere) {
  if (access(kAnvil.c_str(), X_OK) != 0)
    GTEST_SKIP() << "anvil is not installed (scripts/setup.sh)";
  if (!test::alertmanagerInstalled())
    GTEST_SKIP() << "prometheus-alertmanager is not installed (scripts/setup.sh)";
  TempDir dir;

  const std::uint16_t nodePort = test::freeLoopbackPort();
  ChildProcess anvil(
      kAnvil, {"--host", "127.0.0.1", "--port", std::to_string(nodePort), "--block-time", "1"}, {},
      dir.str());
  ASSERT_TRUE(test::waitUntil([&] { return test::loopbackAccepts(nodePort); }))
      << "anvil did not start";

  // Alertmanager passes what it receives on to its own receiver: that shows it took a
  // transition, not only that it answered.
  FakeHttpServer notified([](const RecordedRequest&) { return Reply::status(200); });
  test::AlertmanagerProcess am(dir, notified.url() + "/am");
  ASSERT_TRUE(am.ready()) << am.process().drain(2s);
  const std::uint16_t amPort = am.port();

  FakeHttpServer hook([](const RecordedRequest&) { return Reply::status(200); });
  const std::string rules = (dir.path() / "rules").string();
  // Short windows, resolved without a hold; the host's own disk and memory are no business of
  // this test.
  std::ofstream(rules) << "stale for = 1s\nstale keep_firing_for = 0s\nevaluation interval = "
                          "250ms\nalertmanager resend = 1s\ndisk enabled = no\nmemory enabled = "
                          "no\n";
  CollectorProcess collector(
      dir, {"-stale-after", "2s", "-alert-rules", rules, "-alertmanager",
            "http://am-user:am-secret@127.0.0.1:" + std::to_string(amPort), "-webhook",
            "http://hook-user:hook-secret@127.0.0.1:" + std::to_string(hook.port()) + "/hook"});

  auto agent = startAgent(collector.url(), nodePort);
  ASSERT_TRUE(test::waitUntil([&] {
    return collector.request("GET", "/api/nodes").body.find("\"alerted\"") != std::string::npos;
  })) << agent->output();

  // The agent stops: stale after 2 s, firing 1 s later.
  agent.reset();
  ASSERT_TRUE(hook.waitForRequests(1, 30s)) << collector.process().output();
  auto first = boost::json::parse(hook.requests()[0].body).as_object();
  EXPECT_EQ(first.at("state"), "firing");
  EXPECT_EQ(first.at("rule"), "stale");
  EXPECT_EQ(first.at("node_id"), "alerted");
  EXPECT_TRUE(test::waitUntil([&] {
    return alertmanagerStates(amPort) == std::vector<std::string>{"active"};
  })) << am.process().output();
  ASSERT_TRUE(notified.waitForRequests(1, 30s));
  EXPECT_EQ(boost::json::parse(notified.requests()[0].body).at("status"), "firing");
  const auto firingList = boost::json::parse(collector.request("GET", "/api/alerts").body);
  EXPECT_EQ(firingList.at("firing"), 1);
  EXPECT_EQ(firingList.at("alerts").at(0).at("state"), "firing");
  EXPECT_TRUE(firingList.at("alerts").at(0).at("resolved_at").is_null());

  // Back again: resolved in both.
  agent = startAgent(collector.url(), nodePort);
  ASSERT_TRUE(hook.waitForRequests(2, 30s)) << collector.process().output();
  auto second = boost::json::parse(hook.requests()[1].body).as_object();
  EXPECT_EQ(second.at("state"), "resolved");
  EXPECT_EQ(second.at("started_at"), first.at("started_at"));
  EXPECT_EQ(second.at("fired_at"), first.at("fired_at"));
  EXPECT_NE(second.at("id"), first.at("id"));
  EXPECT_TRUE(test::waitUntil([&] { return alertmanagerStates(amPort).empty(); }));
  EXPECT_TRUE(test::waitUntil([&] {
    const auto requests = notified.requests();
    return !requests.empty() && boost::json::parse(requests.back().body).at("status") == "resolved";
  }));

  // Several evaluations and resends later, each transition reached the webhook once.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(hook.requests().size(), 2u);
  const auto list =
      boost::json::parse(collector.request("GET", "/api/alerts?node_id=alerted").body);
  EXPECT_EQ(list.at("firing"), 0);
  ASSERT_EQ(list.at("alerts").as_array().size(), 1u);
  const auto& row = list.at("alerts").at(0);
  EXPECT_EQ(row.at("state"), "resolved");
  EXPECT_EQ(row.at("started_at"), first.at("started_at"));
  EXPECT_EQ(row.at("resolved_at"), second.at("resolved_at"));
  const std::string metrics = collector.request("GET", "/metrics").body;
  EXPECT_NE(metrics.find("nodeagent_collector_alerts_firing 0\n"), std::string::npos);

  agent.reset();
  collector.process().signal(SIGTERM);
  const auto status = collector.process().waitExit(40s);
  ASSERT_TRUE(status);
  const std::string log = collector.process().drain();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
  EXPECT_NE(log.find("Alert firing: stale on \"alerted\""), std::string::npos) << log;
  EXPECT_EQ(log.find("am-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("hook-secret"), std::string::npos) << log;
}

// Thousands of nodes go silent at once: every one of their alerts reaches Alertmanager, through
// the transitions and the resends alike (a resend is one batch of what fires at that moment,
// whatever the number), and no notice is dropped.
TEST(AlertsEndToEnd, EveryFiringAlertReachesAlertmanagerWhateverTheirNumber) {
  if (!test::alertmanagerInstalled())
    GTEST_SKIP() << "prometheus-alertmanager is not installed (scripts/setup.sh)";
  constexpr int kNodes = 5000;
  TempDir dir;
  test::AlertmanagerProcess am(dir, "");
  ASSERT_TRUE(am.ready()) << am.process().drain(2s);
  const std::string rules = (dir.path() / "rules").string();
  std::ofstream(rules) << "stale for = 0s\nevaluation interval = 250ms\nalertmanager resend = 1s\n";
  CollectorProcess collector(dir, {"-stale-after", "2s", "-alert-rules", rules, "-alertmanager",
                                   "http://127.0.0.1:" + std::to_string(am.port())});
  ASSERT_NE(collector.port(), 0);
  // A line per transition: read on, so that the collector never waits for its log's pipe.
  std::atomic<bool> done{false};
  std::thread log([&] {
    while (!done) collector.process().readLine(200ms);
  });

  // One report each, on a few kept-alive connections.
  std::vector<std::thread> senders;
  std::atomic<int> stored{0};
  for (int t = 0; t < 10; ++t)
    senders.emplace_back([&, t] {
      test::HttpConnection c(collector.port());
      for (int i = t; i < kNodes; i += 10) {
        const std::string body = test::bodyOf(test::sampleStatus("silent-" + std::to_string(i)));
        if (!c.send(test::httpRequest("POST", "/api/report", body))) return;
        const auto reply = c.read(10s);
        if (reply && reply->status == 200) ++stored;
      }
    });
  for (auto& s : senders) s.join();
  if (stored != kNodes) {
    done = true;
    log.join();
    FAIL() << stored << " of " << kNodes << " reports stored";
  }

  const auto silent = std::chrono::steady_clock::now();
  std::size_t active = 0;
  const bool all = test::waitUntil(
      [&] {
        const auto reply = get(am.port(), "/api/v2/alerts?filter=alertname%3D%22NodeStale%22");
        if (!reply || reply->status != 200) return false;
        active = 0;
        boost::system::error_code error;
        const auto alerts = boost::json::parse(reply->body, error);
        if (error || !alerts.is_array()) return false;
        for (const auto& a : alerts.as_array())
          if (a.at("status").at("state") == "active") ++active;
        return active == kNodes;
      },
      90s);
  std::printf("%zu alerts active in Alertmanager %.1f s after the last report\n", active,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - silent).count());
  const std::string metrics = collector.request("GET", "/metrics").body;
  done = true;
  log.join();
  EXPECT_TRUE(all) << active << " of " << kNodes << " alerts in Alertmanager";
  EXPECT_NE(metrics.find("nodeagent_collector_alerts_firing 5000\n"), std::string::npos);
  EXPECT_NE(metrics.find("outcome=\"dropped\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("outcome=\"failed\"} 0\n"), std::string::npos) << metrics;
}

}  // namespace
}  // namespace nodeagent::collector

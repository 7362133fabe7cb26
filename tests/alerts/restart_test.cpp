// Alerts across a stop and a start of the built collector on one SQLite database: a collector
// that was down cannot tell a silent node from its own absence, so a downtime longer than
// -stale-after raises nothing for nodes that report again once it listens, and a pending
// alert's timer carries on from the store; a transition not yet delivered at the stop is
// delivered after the start, or given up (logged and counted) once its retry time ran out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/collector_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::CollectorProcess;
using test::FakeHttpServer;
using test::HttpConnection;
using test::RecordedRequest;
using test::Reply;
using test::TempDir;

// Agents of the test: every PERIOD one report per node to 127.0.0.1:PORT, whether or not a
// collector listens there, until destroyed.
class Reporters {
 public:
  Reporters(std::uint16_t port, std::vector<NodeStatus> nodes, std::chrono::milliseconds period)
      : thread_([this, port, nodes = std::move(nodes), period] {
          while (!stopping_) {
            HttpConnection c(port);
            for (const NodeStatus& n : nodes)
              if (!c.connected() ||
                  !c.send(test::httpRequest("POST", "/api/report", test::bodyOf(n))) || !c.read(2s))
                break;
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Reporters() {
    stopping_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::vector<json::object> documents(const FakeHttpServer& hook) {
  std::vector<json::object> out;
  for (const RecordedRequest& r : hook.requests()) out.push_back(json::parse(r.body).as_object());
  return out;
}

std::string rulesFile(const TempDir& dir, const std::string& text) {
  const std::string path = (dir.path() / "rules").string();
  std::ofstream(path) << text;
  return path;
}

void stop(CollectorProcess& collector) {
  collector.process().signal(SIGTERM);
  const auto status = collector.process().waitExit(40s);
  ASSERT_TRUE(status) << collector.process().output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << collector.process().drain();
}

TEST(AlertsAcrossARestart, ADowntimeMakesNoNodeStaleAndPendingTimersResume) {
  TempDir dir;
  FakeHttpServer hook([](const RecordedRequest&) { return Reply::status(200); });
  // Stale at once after 3 s without a report; high memory fires after 8 s.
  const std::string rules = rulesFile(dir,
                                      "stale for = 0s\nmemory for = 8s\nevaluation interval = "
                                      "200ms\ndisk enabled = no\nheight_stalled enabled = no\n");
  const std::string port = std::to_string(test::freeLoopbackPort());
  const std::vector<std::string> args = {"-listen",  "127.0.0.1:" + port, "-stale-after",
                                         "3s",       "-alert-rules",      rules,
                                         "-webhook", hook.url() + "/hook"};
  std::vector<NodeStatus> fleet;
  for (int i = 0; i < 20; ++i) fleet.push_back(test::sampleStatus("healthy-" + std::to_string(i)));
  fleet.front().NodeID = "hot";
  fleet.front().MemoryUsage = 95;
  Reporters agents(static_cast<std::uint16_t>(std::stoi(port)), fleet, 500ms);

  auto first = std::make_unique<CollectorProcess>(dir, args);
  ASSERT_NE(first->port(), 0);
  std::string startedAt;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto list =
            json::parse(first->request("GET", "/api/alerts?node_id=hot&state=pending").body);
        const auto& alerts = list.at("alerts").as_array();
        if (!alerts.empty()) startedAt = std::string(alerts[0].at("started_at").as_string());
        return !alerts.empty();
      },
      20s, 100ms));
  stop(*first);
  first.reset();
  // Down for longer than -stale-after: the agents' reports find no one meanwhile.
  std::this_thread::sleep_for(5s);

  CollectorProcess second(dir, args);
  ASSERT_NE(second.port(), 0);
  // The memory alert that was pending fires once its 8 s since it began have passed, as the
  // same alert.
  ASSERT_TRUE(hook.waitForRequests(1, 30s)) << second.process().output();
  // Nodes that report again within -stale-after of the start never turn stale.
  std::this_thread::sleep_for(5s);
  const auto sent = documents(hook);
  ASSERT_EQ(sent.size(), 1u) << second.process().output();
  EXPECT_EQ(sent[0].at("rule"), "memory");
  EXPECT_EQ(sent[0].at("node_id"), "hot");
  EXPECT_EQ(sent[0].at("state"), "firing");
  EXPECT_EQ(sent[0].at("started_at").as_string(), startedAt);
  const auto all = json::parse(second.request("GET", "/api/alerts?since=0").body);
  for (const auto& a : all.at("alerts").as_array())
    EXPECT_NE(a.at("rule"), "stale") << json::serialize(a);
  stop(second);
}

// A notice still being retried when the collector stops is kept in the store: the next start
// delivers it, or gives it up when its retry time ran out meanwhile, with a log line and the
// count in /metrics.
TEST(AlertsAcrossARestart, ANoticeNotYetDeliveredAtTheStopIsDeliveredOrGivenUpAfterTheStart) {
  struct Case {
    std::string name;
    std::string retryFor;
    std::chrono::seconds downtime;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"within its retry time", "10m", 0s, true},
      {"after its retry time", "5s", 6s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::atomic<bool> up{false};
    FakeHttpServer hook(
        [&](const RecordedRequest&) { return up ? Reply::status(200) : Reply::status(503); });
    const std::string rules = rulesFile(
        dir,
        "stale for = 0s\nevaluation interval = 200ms\ndelivery retry_for = " + c.retryFor + "\n");
    const std::vector<std::string> args = {"-stale-after", "1s",       "-alert-rules",
                                           rules,          "-webhook", hook.url() + "/hook"};
    auto first = std::make_unique<CollectorProcess>(dir, args);
    ASSERT_EQ(
        first->request("POST", "/api/report", test::bodyOf(test::sampleStatus("gone"))).status,
        200);
    ASSERT_TRUE(first->process().waitForLine(std::regex("Alert firing: stale on \"gone\""), 20s));
    ASSERT_TRUE(hook.waitForRequests(1, 20s));  // refused: it waits for its next attempt
    const std::string id(json::parse(hook.requests()[0].body).at("id").as_string());
    stop(*first);
    first.reset();
    std::this_thread::sleep_for(c.downtime);

    up = true;
    const std::size_t before = hook.requests().size();
    CollectorProcess second(dir, args);
    ASSERT_NE(second.port(), 0);
    if (c.delivered) {
      ASSERT_TRUE(hook.waitForRequests(before + 1, 20s)) << second.process().output();
      const auto doc = json::parse(hook.requests()[before].body);
      EXPECT_EQ(doc.at("id").as_string(),
                id);  // the same transition, which a receiver may drop as a repeat
      EXPECT_EQ(doc.at("state"), "firing");
      EXPECT_EQ(doc.at("node_id"), "gone");
    } else {
      EXPECT_TRUE(second.process().waitForLine(
          std::regex("gave up on 1 notice .*stale on \"gone\".*retry time of 5s ran out"), 20s))
          << second.process().output();
      EXPECT_THAT(second.request("GET", "/metrics").body,
                  ::testing::HasSubstr("outcome=\"failed\"} 1\n"));
    }
    // Once only, whatever comes later.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(hook.requests().size(), before + (c.delivered ? 1 : 0)) << second.process().output();
    stop(second);
  }
}

}  // namespace
}  // namespace nodeagent::collector

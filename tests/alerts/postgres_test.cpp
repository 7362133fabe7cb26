// Two collectors on one PostgreSQL database: one evaluates (it holds the evaluator lock), and it
// judges reports the other one received, from the store. Each transition reaches the webhook
// once; when the evaluator goes, the other takes over without sending anything twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/collector_process.hpp"
#include "support/fake_http_server.hpp"
#include "types/report_body.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using nodeagent::test::FakeHttpServer;
using nodeagent::test::RecordedRequest;
using nodeagent::test::Reply;
using test::CollectorProcess;
using test::TempDir;

// A private PostgreSQL server (the store tests' script) for this test alone.
class PrivatePostgres {
 public:
  explicit PrivatePostgres(const TempDir& dir) : dir_((dir.path() / "pg").string()) {
    const std::string start = "bash '" NODE_AGENT_SOURCE_DIR
                              "/tests/store/postgres_fixture.sh' start '" +
                              dir_ + "' >/dev/null 2>&1";
    if (std::system(start.c_str()) != 0) return;
    std::ifstream in(dir_ + "/url");
    std::getline(in, url_);
  }
  ~PrivatePostgres() {
    const std::string stop = "bash '" NODE_AGENT_SOURCE_DIR
                             "/tests/store/postgres_fixture.sh' stop '" +
                             dir_ + "' >/dev/null 2>&1";
    (void)std::system(stop.c_str());
  }
  // Empty when no server could start (PostgreSQL not installed).
  const std::string& url() const { return url_; }

 private:
  std::string dir_;
  std::string url_;
};

std::string reportBody(const std::string& nodeId) {
  NodeStatus s;
  s.NodeID = nodeId;
  s.MemoryTotal = 1000;
  s.MemoryFree = 500;
  s.MemoryUsage = 50;
  s.DiskInfos = {{"/", 10, 100, 90}};
  s.PrivateIP = "10.1.2.3";
  s.PublicIP = "unknown";
  s.Height = "100";
  s.Timestamp = Time{1760000000, 0, 0};
  auto body = encodeReportBody(s);
  return body ? *body : std::string();
}

TEST(AlertsOnPostgres, TwoCollectorsDeliverEachTransitionOnce) {
  TempDir dir;
  PrivatePostgres postgres(dir);
  if (postgres.url().empty()) GTEST_SKIP() << "no PostgreSQL server (PostgreSQL 15 not installed?)";
  const std::string db = postgres.url() + "postgres";

  FakeHttpServer hook([](const RecordedRequest&) { return Reply::status(200); });
  const std::string rules = (dir.path() / "rules").string();
  std::ofstream(rules)
      << "stale for = 500ms\nstale keep_firing_for = 0s\nevaluation interval = 200ms\n"
         "disk enabled = no\nmemory enabled = no\nheight_stalled enabled = no\n";
  const std::vector<std::string> args = {
      "-db", db, "-stale-after", "1s", "-alert-rules", rules, "-webhook", hook.url() + "/hook"};
  auto first = std::make_unique<CollectorProcess>(dir, args);
  ASSERT_TRUE(
      first->process().waitForLine(std::regex("Alert evaluation: this collector evaluates"), 20s))
      << first->process().output();
  CollectorProcess second(dir, args);

  // Reports reach the collector that does not evaluate; the evaluator judges them all the same.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(second.request("POST", "/api/report", reportBody("pg-node")).status, 200);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(hook.waitForRequests(1, 20s)) << first->process().output();
  EXPECT_EQ(boost::json::parse(hook.requests()[0].body).at("state"), "firing");
  // Both collectors show the store's alerts.
  for (CollectorProcess* c : {first.get(), &second}) {
    const auto list = boost::json::parse(c->request("GET", "/api/alerts").body);
    EXPECT_EQ(list.at("firing"), 1);
  }

  // The evaluator dies; the other takes its lock over and carries on from the stored alerts.
  first->process().signal(SIGKILL);
  ASSERT_TRUE(first->process().waitExit());
  first.reset();
  ASSERT_TRUE(second.process().waitForLine(
      std::regex("Alert evaluation: this collector evaluates \\(1 open"), 20s))
      << second.process().output();
  EXPECT_EQ(second.request("POST", "/api/report", reportBody("pg-node")).status, 200);
  ASSERT_TRUE(hook.waitForRequests(2, 20s)) << second.process().output();
  const auto resolved = boost::json::parse(hook.requests()[1].body);
  EXPECT_EQ(resolved.at("state"), "resolved");
  EXPECT_EQ(resolved.at("started_at"),
            boost::json::parse(hook.requests()[0].body).at("started_at"));
  // Silent again after that one report: a new alert fires, once.
  ASSERT_TRUE(hook.waitForRequests(3, 20s));
  const auto again = boost::json::parse(hook.requests()[2].body);
  EXPECT_EQ(again.at("state"), "firing");
  EXPECT_NE(again.at("started_at"), resolved.at("started_at"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(hook.requests().size(), 3u);
}

}  // namespace
}  // namespace nodeagent::collector

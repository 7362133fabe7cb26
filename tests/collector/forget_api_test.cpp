// Forgetting a node through the built collector, on both engines: DELETE /api/nodes/{node_id}
// takes it out of the fleet view, /metrics and the alerts at once (its stale alert resolves,
// and the resolution reaches the webhook once), on a second collector of the same database
// within its merge; its history is kept or deleted; it may come back as a new node; the change
// is logged with its user and counted. -forget-after forgets a silent node by itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_support.hpp"
#include "support/collector_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using store::test::Engine;
using store::test::TestDatabase;
using test::CollectorProcess;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

using test::waitUntil;

std::string rulesFile(const TempDir& dir) {
  const std::string path = (dir.path() / "rules").string();
  std::ofstream(path) << "stale for = 0s\nevaluation interval = 200ms\ndisk enabled = no\n"
                         "height_stalled enabled = no\nmemory enabled = no\n";
  return path;
}

void report(CollectorProcess& c, const std::string& nodeId) {
  const auto r = c.request("POST", "/api/report", test::bodyOf(test::sampleStatus(nodeId)));
  EXPECT_EQ(r.status, 200) << r.body;
}

std::vector<std::string> fleetIds(CollectorProcess& c) {
  std::vector<std::string> out;
  const auto r = c.request("GET", "/api/nodes");
  if (r.status != 200) return out;
  const json::value doc = json::parse(r.body);
  for (const json::value& n : doc.at("nodes").as_array())
    out.emplace_back(n.at("node_id").as_string());
  return out;
}

// The webhook's notices for NODE_ID's stale alert, as their states.
std::vector<std::string> staleNotices(const FakeHttpServer& hook, const std::string& nodeId) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : hook.requests()) {
    const json::object n = json::parse(r.body).as_object();
    if (n.at("node_id") == nodeId.c_str() && n.at("rule") == "stale")
      out.emplace_back(n.at("state").as_string());
  }
  return out;
}

std::string count(const TestDatabase& db, const std::string& table, const std::string& nodeId) {
  return db.query("SELECT count(*) FROM " + table + " t JOIN nodes n ON n.id = t.node WHERE " +
                  "n.node_id = '" + nodeId + "'");
}

class ForgetTest : public ::testing::TestWithParam<Engine> {};

TEST_P(ForgetTest, AForgottenNodeLeavesEveryViewItsAlertResolvesAndItMayComeBack) {
  TestDatabase db(GetParam());
  if (db.location().empty()) GTEST_SKIP() << store::test::postgresServer().unavailable;
  TempDir dir;
  FakeHttpServer hook([](const RecordedRequest&) { return Reply::status(200); });
  const std::vector<std::string> common = {"-db", db.location(), "-stale-after", "1s"};
  std::vector<std::string> args = common;
  for (const std::string& a :
       {std::string("-alert-rules"), rulesFile(dir), std::string("-webhook"), hook.url() + "/hook"})
    args.push_back(a);
  CollectorProcess collector(dir, args);
  ASSERT_NE(collector.port(), 0);
  TempDir otherDir;
  std::unique_ptr<CollectorProcess> other;  // a second collector on the shared database
  if (GetParam() == Engine::postgres) {
    other = std::make_unique<CollectorProcess>(otherDir, common);
    ASSERT_NE(other->port(), 0);
  }

  report(collector, "gone");
  report(collector, "purged");
  std::atomic<bool> stop{false};
  std::thread kept([&] {
    while (!stop) {
      report(collector, "kept");
      std::this_thread::sleep_for(200ms);
    }
  });
  ASSERT_TRUE(waitUntil([&] {
    return staleNotices(hook, "gone") == std::vector<std::string>{"firing"};
  })) << collector.process().drain();
  if (other) {
    ASSERT_TRUE(waitUntil([&] { return fleetIds(*other).size() == 3; }));
  }

  auto forgotten = collector.request("DELETE", "/api/nodes/gone");
  EXPECT_EQ(forgotten.status, 204) << forgotten.body;
  EXPECT_TRUE(forgotten.body.empty());
  EXPECT_THAT(fleetIds(collector), Not(::testing::Contains("gone"))) << "at once on this collector";
  EXPECT_THAT(collector.request("GET", "/metrics").body, Not(HasSubstr("node_id=\"gone\"")));
  EXPECT_EQ(collector.request("GET", "/api/nodes/gone").status, 404);
  EXPECT_EQ(collector.request("DELETE", "/api/nodes/gone").status, 404) << "forgotten already";
  EXPECT_EQ(collector.request("DELETE", "/api/nodes/never-seen").status, 404);
  if (other) {
    EXPECT_TRUE(waitUntil([&] { return fleetIds(*other).size() == 2; }, 15s))
        << "the other collector's merge drops it";
  }
  EXPECT_TRUE(waitUntil([&] {
    return staleNotices(hook, "gone") == std::vector<std::string>{"firing", "resolved"};
  })) << "its open alert resolves, delivered as any resolution";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(staleNotices(hook, "gone"), (std::vector<std::string>{"firing", "resolved"}));
  EXPECT_NE(count(db, "reports", "gone"), "0") << "its history is kept";

  auto purged = collector.request("DELETE", "/api/nodes/purged?history=delete");
  EXPECT_EQ(purged.status, 204) << purged.body;
  EXPECT_EQ(count(db, "reports", "purged"), "0");
  EXPECT_EQ(collector.request("DELETE", "/api/nodes/kept?history=later").status, 400);

  // Reporting again, it is a node anew.
  const auto before = collector.request("GET", "/api/alerts?node_id=gone").body;
  report(collector, "gone");
  const auto back = collector.request("GET", "/api/nodes/gone");
  ASSERT_EQ(back.status, 200);
  const json::object node = json::parse(back.body).at("node").as_object();
  EXPECT_EQ(node.at("first_seen"), node.at("received_at")) << back.body;

  const std::string log = collector.process().drain(1s);
  EXPECT_THAT(log, HasSubstr("Change by \"anonymous\" from 127.0.0.1: forgot node \"gone\", its "
                             "history kept for the retention"));
  EXPECT_THAT(log, HasSubstr("forgot node \"purged\" and deleted its history"));
  EXPECT_THAT(collector.request("GET", "/metrics").body,
              HasSubstr("nodeagent_collector_changes_total{action=\"forget\"} 2"));
  stop = true;
  kept.join();
  (void)before;
}

TEST_P(ForgetTest, ASilentNodeIsForgottenAfterForgetAfter) {
  TestDatabase db(GetParam());
  if (db.location().empty()) GTEST_SKIP() << store::test::postgresServer().unavailable;
  TempDir dir;
  CollectorProcess collector(dir,
                             {"-db", db.location(), "-stale-after", "1s", "-forget-after", "2s"});
  ASSERT_NE(collector.port(), 0);
  report(collector, "rented");
  EXPECT_THAT(fleetIds(collector), ::testing::ElementsAre("rented"));
  EXPECT_TRUE(waitUntil([&] { return fleetIds(collector).empty(); }, 40s));
  EXPECT_THAT(collector.process().drain(1s),
              HasSubstr("Forgot node \"rented\": no report for 2s (-forget-after)"));
  report(collector, "rented");
  EXPECT_THAT(fleetIds(collector), ::testing::ElementsAre("rented")) << "back as a new node";
}

INSTANTIATE_TEST_SUITE_P(Engines, ForgetTest, ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return store::test::engineName(info.param); });

TEST(ForgetNode, ABrowserMustSayItIsThePageAndAnotherSiteIsRefused) {
  TempDir dir;
  CollectorProcess collector(dir, {});
  ASSERT_NE(collector.port(), 0);
  report(collector, "n1");
  const std::string host = "127.0.0.1";
  auto crossSite =
      collector.request("DELETE", "/api/nodes/n1", {}, {"Origin: http://evil.example"});
  EXPECT_EQ(crossSite.status, 403) << crossSite.body;
  auto noHeader = collector.request("DELETE", "/api/nodes/n1", {},
                                    {"Origin: http://" + host, "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(noHeader.status, 403);
  EXPECT_THAT(noHeader.body, HasSubstr("X-Requested-By"));
  EXPECT_THAT(fleetIds(collector), ::testing::ElementsAre("n1"));
  auto page = collector.request(
      "DELETE", "/api/nodes/n1", {},
      {"Origin: http://" + host, "Sec-Fetch-Site: same-origin", "X-Requested-By: page"});
  EXPECT_EQ(page.status, 204) << page.body;
  auto get = collector.request("GET", "/api/nodes");
  EXPECT_EQ(collector.request("PUT", "/api/nodes/n1").status, 405);
}

}  // namespace
}  // namespace nodeagent::collector

// The built collector on each store engine (an SQLite file, a database on the private PostgreSQL
// server the test run starts): what it acknowledges is stored whole, a store that refuses a
// write gets 503 and recovers without a restart, and the read API and the next collector see
// the same reports.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "store/report_store.hpp"
#include "store/store_test_support.hpp"
#include "support/collector_process.hpp"
#include "support/private_postgres.hpp"
#include "support/report_load.hpp"
#include "support/store_audit.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using store::test::Engine;
using store::test::TestDatabase;
using test::CollectorProcess;
using test::TempDir;

class CollectorEngines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::postgres && store::test::postgresServer().baseUrl.empty())
      GTEST_SKIP() << store::test::postgresServer().unavailable;
    db_ = std::make_unique<TestDatabase>(GetParam());
  }

  std::unique_ptr<CollectorProcess> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-db", db_->location()});
    return std::make_unique<CollectorProcess>(dir_, args);
  }

  // A statement that makes every report insert fail, and the one that undoes it.
  std::string refuseReports() const {
    if (GetParam() == Engine::sqlite)
      return "CREATE TRIGGER refuse BEFORE INSERT ON reports "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END";
    // The partitioned table is locked first, as a writer's insert locks it before its
    // partitions: a trigger made partition by partition would deadlock with a batch.
    return "BEGIN; LOCK TABLE reports IN ACCESS EXCLUSIVE MODE; "
           "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$; "
           "CREATE TRIGGER refuse BEFORE INSERT ON reports FOR EACH ROW EXECUTE FUNCTION refuse(); "
           "COMMIT";
  }
  std::string acceptReports() const {
    return GetParam() == Engine::sqlite ? "DROP TRIGGER refuse"
                                        : "BEGIN; LOCK TABLE reports IN ACCESS EXCLUSIVE MODE; "
                                          "DROP TRIGGER refuse ON reports; DROP FUNCTION refuse(); "
                                          "COMMIT";
  }

  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
};

std::string heightOf(CollectorProcess& collector, const std::string& node) {
  const json::value fleet = json::parse(collector.request("GET", "/api/nodes").body);
  for (const auto& n : fleet.at("nodes").as_array())
    if (n.at("node_id").as_string() == node) return std::string(n.at("height").as_string());
  return "(absent)";
}

TEST_P(CollectorEngines, EveryAcknowledgedReportIsStoredWholeAndRebuildsTheFleet) {
  auto collector = start();
  // Texts any bytes may reach: a NUL, quotes, a non-ASCII letter; an unknown member and blanks
  // in the body, kept as received.
  NodeStatus odd = test::loadStatus(std::string("odd\0\"\xC3\xA9", 7), 7);
  std::string body = *encodeReportBody(odd);
  body.insert(1, " \"agent_version\" : \"9.9\" ,");
  ASSERT_EQ(collector->request("POST", "/api/report", body).status, 200);
  EXPECT_EQ(collector->request("POST", "/api/report", "{\"node_id\":\"half\"").status, 400);

  // Eight clients at once, as fast as the collector answers.
  test::ReportLoad load(collector->port(), 8, "burst");
  ASSERT_TRUE(load.waitFor(200, 400, 60s));
  load.stop();
  const auto tally = load.tally();
  EXPECT_EQ(tally.unavailable + tally.other + tally.noAnswer, 0u);
  EXPECT_EQ(test::auditStore(db_->location(), load), tally.ok);

  auto store = store::openStore(db_->location());
  ASSERT_TRUE(store) << store.error();
  auto oddReports = (*store)->reports(odd.NodeID, 0, std::numeric_limits<store::Nanos>::max(), 10);
  ASSERT_TRUE(oddReports) << oddReports.error();
  ASSERT_EQ(oddReports->size(), 1u);
  EXPECT_EQ((*oddReports)[0].body, body);
  EXPECT_EQ((*oddReports)[0].status.NodeID, odd.NodeID);
  auto latest = (*store)->latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->size(), 9u) << "the malformed report left a trace";
  store->reset();

  // The next collector on the same database shows each node at its last stored height.
  collector->process().signal(SIGTERM);
  ASSERT_TRUE(collector->process().waitExit());
  auto next = start();
  for (const auto& [node, heights] : load.acknowledged())
    EXPECT_EQ(heightOf(*next, node), std::to_string(*heights.rbegin()));
  EXPECT_EQ(heightOf(*next, odd.NodeID), "7");
}

TEST_P(CollectorEngines, AStoreThatCannotWriteGets503UntilItWritesAgain) {
  auto collector = start();
  auto post = [&](std::uint64_t height) {
    return collector->request("POST", "/api/report", test::loadBody("n", height));
  };
  ASSERT_EQ(post(1).status, 200);

  db_->query(refuseReports());
  const auto refused = post(2);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "the store cannot write now; report again later\n");
  EXPECT_EQ(post(3).status, 503);
  EXPECT_TRUE(
      collector->process().waitForLine(std::regex("Store cannot write: .*refused by the test")))
      << collector->process().output();
  // The fleet keeps the last stored report; what was refused never shows.
  EXPECT_EQ(heightOf(*collector, "n"), "1");
  EXPECT_EQ(collector->request("GET", "/healthz").status, 200);
  const auto metrics = collector->request("GET", "/metrics").body;
  EXPECT_NE(
      metrics.find("nodeagent_collector_reports_rejected_total{reason=\"store_unavailable\"} 2\n"),
      std::string::npos)
      << metrics;

  db_->query(acceptReports());
  EXPECT_EQ(post(4).status, 200);
  EXPECT_TRUE(collector->process().waitForLine(std::regex("Store writes again")));
  EXPECT_EQ(heightOf(*collector, "n"), "4");
  // One line when the failure starts, one when it ends: not one per refused report.
  collector->process().signal(SIGTERM);
  ASSERT_TRUE(collector->process().waitExit());
  const std::string log = collector->process().drain();
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Store cannot write"), 1u) << log;
  EXPECT_EQ(count("Store writes again"), 1u) << log;
  EXPECT_EQ(test::auditStore(db_->location(), {{"n", 4}}, {{"n", {1, 4}}}), 2u);
}

TEST_P(CollectorEngines, TheReadApiServesTheStoredHistory) {
  auto collector = start();
  for (std::uint64_t h = 1; h <= 5; ++h)
    ASSERT_EQ(collector->request("POST", "/api/report", test::loadBody("reader", h)).status, 200);

  const auto reply =
      collector->request("GET", "/api/nodes/reader/reports?from=0&resolution=raw&points=3");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::value h = json::parse(reply.body);
  const auto& points = h.at("points").as_array();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].at("height").as_string(), "1");
  EXPECT_EQ(points[2].at("height_number").as_int64(), 3);
  EXPECT_FALSE(h.at("next").is_null()) << "two more reports are left for the next page";
  const auto& disks = h.at("disks").as_array();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].at("path").as_string(), "/");
  EXPECT_EQ(disks[1].at("points").as_array()[1].at("free"),
            json::parse(R"({"min":2,"mean":2,"max":2})"));

  // The next page starts where this one stopped.
  const auto rest =
      json::parse(collector
                      ->request("GET", "/api/nodes/reader/reports?resolution=raw&from=" +
                                           std::string(h.at("next").as_string()))
                      .body);
  EXPECT_EQ(rest.at("points").as_array().size(), 2u);
  EXPECT_EQ(rest.at("points").as_array()[0].at("height").as_string(), "4");

  // Roll-ups of minutes not yet rolled up: none, and no error.
  const auto rolled =
      collector->request("GET", "/api/nodes/reader/reports?from=0&resolution=rollup");
  EXPECT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(collector->request("GET", "/api/nodes/nobody/reports").status, 404);
  EXPECT_NE(collector->request("GET", "/metrics")
                .body.find("nodeagent_node_height{node_id=\"reader\"} 5\n"),
            std::string::npos);
}

// Every height of 64 bits is a number from the report to the store (above 2^63-1 as the signed
// column's reinterpretation), to the fleet view (a JSON number exact in the text) and to /metrics,
// also for a collector that rebuilds its fleet from the store; one digit more stays text only.
TEST_P(CollectorEngines, EveryHeightOf64BitsIsANumberInTheStoreTheApiAndMetrics) {
  struct Case {
    std::string height;
    const char* number;  // as written in JSON and /metrics; null: no number
  };
  const std::vector<Case> cases = {
      {"0", "0"},
      {"9007199254740993", "9007199254740993"},          // 2^53+1: a double can't hold it
      {"9223372036854775807", "9223372036854775807"},    // 2^63-1
      {"9223372036854775808", "9223372036854775808"},    // 2^63: negative in a BIGINT
      {"18446744073709551615", "18446744073709551615"},  // 2^64-1
      {"18446744073709551616", nullptr},                 // 2^64
      {"99999999999999999999", nullptr},
      {"000000000000000000001", nullptr},  // 21 digits, though small
  };
  auto check = [&](CollectorProcess& collector, const char* when) {
    const std::string fleet = collector.request("GET", "/api/nodes").body;
    const std::string metrics = collector.request("GET", "/metrics").body;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(when) + ": height " + cases[i].height);
      const std::string id = "h" + std::to_string(i);
      const std::string number = cases[i].number ? cases[i].number : "null";
      EXPECT_NE(fleet.find("\"node_id\":\"" + id + "\""), std::string::npos);
      const std::size_t at = fleet.find("\"node_id\":\"" + id + "\"");
      EXPECT_NE(fleet.find("\"height_number\":" + number + ",", at), std::string::npos);
      EXPECT_EQ(fleet.find("\"height_number\":" + number + ",", at),
                fleet.find("\"height_number\":", at));
      const bool sampled = metrics.find("nodeagent_node_height{node_id=\"" + id + "\"} " + number +
                                        "\n") != std::string::npos;
      EXPECT_EQ(sampled, cases[i].number != nullptr) << "the node's height sample";
      const auto points =
          json::parse(
              collector.request("GET", "/api/nodes/" + id + "/reports?from=0&resolution=raw").body)
              .at("points")
              .as_array();
      ASSERT_EQ(points.size(), 1u);
      EXPECT_EQ(points[0].at("height").as_string(), cases[i].height);
      EXPECT_EQ(json::serialize(points[0].at("height_number")), number) << "as stored";
    }
  };
  {
    auto collector = start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      NodeStatus s = test::loadStatus("h" + std::to_string(i), 1);
      s.Height = cases[i].height;
      ASSERT_EQ(collector->request("POST", "/api/report", *encodeReportBody(s)).status, 200);
    }
    check(*collector, "as received");
  }
  auto again = start();
  check(*again, "rebuilt from the store");
}

// Collectors behind one address share one PostgreSQL database, each receiving part of the fleet:
// every one of them shows the whole fleet, and the latest report wins.
TEST(SharedPostgres, EveryCollectorShowsTheReportsTheOthersStored) {
  if (store::test::postgresServer().baseUrl.empty())
    GTEST_SKIP() << store::test::postgresServer().unavailable;
  TestDatabase db(Engine::postgres);
  TempDir dir;
  CollectorProcess a(dir, {"-db", db.location()});
  CollectorProcess b(dir, {"-db", db.location()});
  ASSERT_EQ(a.request("POST", "/api/report", test::loadBody("via-a", 10)).status, 200);
  ASSERT_EQ(b.request("POST", "/api/report", test::loadBody("via-b", 20)).status, 200);
  ASSERT_EQ(a.request("POST", "/api/report", test::loadBody("moved", 1)).status, 200);
  ASSERT_EQ(b.request("POST", "/api/report", test::loadBody("moved", 2)).status, 200);

  auto shows = [](CollectorProcess& c, const std::map<std::string, std::string>& want) {
    for (int i = 0; i < 150; ++i) {  // up to 15 s: the view is read again every 5 s
      bool all = true;
      for (const auto& [node, height] : want) all = all && heightOf(c, node) == height;
      if (all) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const std::map<std::string, std::string> fleet{{"via-a", "10"}, {"via-b", "20"}, {"moved", "2"}};
  EXPECT_TRUE(shows(a, fleet)) << a.request("GET", "/api/nodes").body;
  EXPECT_TRUE(shows(b, fleet)) << b.request("GET", "/api/nodes").body;
  EXPECT_NE(a.request("GET", "/metrics").body.find("nodeagent_node_height{node_id=\"via-b\"} 20\n"),
            std::string::npos);
}

// A server that lets no connection in without its password: the collector reaches it with both
// of its stores (reports and alerts) by libpq's own ways, none of which puts the password on
// the command line; a password in the URL works too, with one warning at start.
TEST(PostgresPassword, ReachesAServerThatNeedsOneByLibpqsWaysAndWarnsOfOneInTheUrl) {
  const std::string password = "pw-7f/x";
  test::PrivatePostgres server(password);
  if (server.url().empty()) GTEST_SKIP() << server.unavailable();
  const std::string url = server.url() + "postgres";  // postgres://postgres@127.0.0.1:PORT/postgres
  const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
  TempDir dir;
  const std::string passfile = (dir.path() / "pgpass").string();
  std::ofstream(passfile) << "127.0.0.1:" << port << ":*:postgres:" << password << "\n";
  std::filesystem::permissions(passfile, std::filesystem::perms::owner_read);  // else ignored
  const std::string services = (dir.path() / "services").string();
  std::ofstream(services) << "[fleet]\nhost=127.0.0.1\nport=" << port
                          << "\nuser=postgres\ndbname=postgres\npassword=" << password << "\n";
  const std::string warning = "Warning: the -db URL carries a password";

  struct Case {
    std::string way;
    std::string db;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"passfile", url, {"PGPASSFILE=" + passfile}},
      {"environment", url, {"PGPASSWORD=" + password}},
      {"service file", "postgresql:///?service=fleet", {"PGSERVICEFILE=" + services}},
      {"URL", "postgres://postgres:pw-7f%2Fx@127.0.0.1:" + port + "/postgres", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.way);
    CollectorProcess collector(dir, {"-db", c.db}, c.env);
    ASSERT_NE(collector.port(), 0);
    EXPECT_EQ(collector.request("POST", "/api/report", test::loadBody("n", i)).status, 200);
    EXPECT_EQ(collector.request("GET", "/readyz").status, 200);
    EXPECT_TRUE(collector.process().output().find("Alert evaluation: this collector evaluates") !=
                    std::string::npos ||
                collector.process().waitForLine(std::regex("Alert evaluation: this collector")));
    EXPECT_EQ(collector.request("GET", "/api/alerts").status, 200);
    collector.process().signal(SIGTERM);
    ASSERT_TRUE(collector.process().waitExit(40s));
    const std::string& log = collector.process().drain();
    std::size_t warnings = 0;
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
      ++warnings;
    EXPECT_EQ(warnings, c.way == "URL" ? 1u : 0u) << log;
    EXPECT_EQ(log.find("pw-7f"), std::string::npos) << log;
  }

  // With none of them the start fails, saying why.
  test::ChildProcess bare(NODE_COLLECTOR_BINARY, {"-listen", "127.0.0.1:0", "-db", url});
  const auto status = bare.waitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(bare.drain().find("no password supplied"), std::string::npos) << bare.output();
}

INSTANTIATE_TEST_SUITE_P(Engines, CollectorEngines,
                         ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return store::test::engineName(info.param); });

}  // namespace
}  // namespace nodeagent::collector

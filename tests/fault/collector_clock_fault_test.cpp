// The built collector with a wrong clock (libfaketime): two collectors on one PostgreSQL
// database, one ten minutes ahead, stamp, roll up and delete by the database's clock and the
// fast one says so; a report stamped while the clock was a day ahead keeps no node current once
// the clock is set right.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_support.hpp"
#include "support/collector_process.hpp"
#include "support/report_load.hpp"

namespace nodeagent::fault {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using store::test::Engine;
using store::test::TestDatabase;
using test::CollectorProcess;
using test::TempDir;

constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The environment of a collector whose wall clock is OFFSET off ("+10m", "+1d"); its monotonic
// clock stays true.
std::vector<std::string> shiftedClock(const std::string& offset) {
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME=" + offset,
                                  "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  if (NODE_AGENT_SANITIZED) {
    // The sanitizer's runtime then is not the first library loaded, which it accepts if told.
    const char* options = std::getenv("ASAN_OPTIONS");
    env.push_back("ASAN_OPTIONS=" + std::string(options ? options : "") +
                  (options && *options ? ":" : "") + "verify_asan_link_order=0");
  }
  return env;
}

void post(CollectorProcess& collector, const std::string& node, std::uint64_t height) {
  const auto reply = collector.request("POST", "/api/report", test::loadBody(node, height));
  ASSERT_EQ(reply.status, 200) << node << ": " << reply.body;
}

// NODE in the collector's fleet view.
json::object nodeIn(CollectorProcess& collector, const std::string& node) {
  const auto reply = collector.request("GET", "/api/nodes");
  if (reply.status != 200) return {};
  const json::value fleet = json::parse(reply.body);
  for (const auto& n : fleet.at("nodes").as_array())
    if (n.at("node_id").as_string() == node) return n.as_object();
  return {};
}

// The value of a sample of /metrics without labels but NAME's, or nothing.
std::optional<double> metric(CollectorProcess& collector, const std::string& sample) {
  const std::string body = collector.request("GET", "/metrics").body;
  const std::size_t at = body.find("\n" + sample + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(body.substr(at + sample.size() + 2));
}

// Whether the collector logged a line matching PATTERN, so far or within TIMEOUT.
bool logged(CollectorProcess& collector, const std::regex& pattern,
            std::chrono::seconds timeout = 20s) {
  if (std::regex_search(collector.process().output(), pattern)) return true;
  return collector.process().waitForLine(pattern, timeout).has_value();
}

bool running(CollectorProcess& collector) { return !collector.process().waitExit(0s).has_value(); }

std::string skipReason() {
  if (access(kFaketime, R_OK) != 0)
    return std::string("libfaketime is not installed (") + kFaketime + ")";
  return {};
}

TEST(CollectorClockFault, CollectorsSharingPostgresStampRollUpAndDeleteByTheDatabasesClock) {
  if (const std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  TestDatabase db(Engine::postgres);
  if (db.location().empty()) GTEST_SKIP() << store::test::postgresServer().unavailable;
  TempDir rightDir, fastDir;
  const std::vector<std::string> args = {"-db", db.location(), "-raw-retention", "1m"};
  CollectorProcess right(rightDir, args);
  ASSERT_NE(right.port(), 0);
  CollectorProcess fast(fastDir, args, shiftedClock("+10m"));
  ASSERT_NE(fast.port(), 0);

  // The fast collector says so, in its log, /readyz and /metrics; the other does not.
  EXPECT_TRUE(logged(fast, std::regex(R"(Clock: this host's clock is 6\d\d\.\d s ahead of the )"
                                      R"(database's; the collector follows the database's)")))
      << fast.process().output();
  const auto ready = fast.request("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_TRUE(std::regex_search(ready.body, std::regex("clock: this host's clock is 6\\d\\d")))
      << ready.body;
  EXPECT_NEAR(metric(fast, "nodeagent_collector_clock_offset_seconds").value_or(0), -600, 5);
  EXPECT_NEAR(metric(right, "nodeagent_collector_clock_offset_seconds").value_or(99), 0, 2);
  EXPECT_EQ(right.request("GET", "/readyz").body, "ready\n");
  EXPECT_EQ(right.process().output().find("Clock:"), std::string::npos);

  for (int i = 0; i < 200; ++i) post(right, "right-" + std::to_string(i % 20), i);
  for (int i = 0; i < 20; ++i) post(fast, "fast-" + std::to_string(i % 5), i);
  // Every arrival is stamped by the database's clock, whichever collector took it.
  const auto databaseNow = std::stoll(db.query(
      "SELECT CAST(extract(epoch FROM clock_timestamp()) * 1000000000 AS bigint)"));
  const auto newest = std::stoll(db.query("SELECT max(received_at) FROM reports"));
  const auto oldest = std::stoll(db.query("SELECT min(received_at) FROM reports"));
  EXPECT_LE(newest, databaseNow + 2'000'000'000LL);
  EXPECT_GE(oldest, databaseNow - 120'000'000'000LL);

  // Both collectors run maintenance every 10 s, each step by whichever takes the lock: none of
  // these reports is older than the raw window, nor its minute due for a roll-up.
  std::this_thread::sleep_for(25s);
  EXPECT_EQ(db.query("SELECT count(*) FROM reports"), "220");
  EXPECT_EQ(db.query("SELECT count(*) FROM rollups"), "0");

  // The fast collector's fleet view holds the other's reports as just received.
  const json::object node = nodeIn(fast, "right-0");
  ASSERT_FALSE(node.empty());
  EXPECT_FALSE(node.at("stale").as_bool());
  const double since = node.at("seconds_since_report").to_number<double>();
  EXPECT_GE(since, 0);
  EXPECT_LT(since, 30);
  EXPECT_TRUE(running(fast));
}

TEST(CollectorClockFault, AReportStampedByAClockSinceSetBackKeepsNoNodeCurrent) {
  if (const std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string rules = (dir.path() / "rules").string();
  std::ofstream(rules) << "stale for = 0s\nstale keep_firing_for = 0s\nevaluation interval = 1s\n";
  const std::vector<std::string> args = {"-stale-after", "3s", "-alert-rules", rules};
  {
    CollectorProcess ahead(dir, args, shiftedClock("+1d"));
    ASSERT_NE(ahead.port(), 0);
    post(ahead, "silent", 100);
    post(ahead, "talker", 100);
    ahead.process().signal(SIGTERM);
    ASSERT_TRUE(ahead.process().waitExit(40s));
  }

  // The clock is right again: the silent node's latest report is a day ahead of it.
  CollectorProcess set(dir, args);
  ASSERT_NE(set.port(), 0);
  const json::object silent = nodeIn(set, "silent");
  ASSERT_FALSE(silent.empty());
  EXPECT_TRUE(silent.at("stale").as_bool());
  EXPECT_EQ(silent.at("state").as_string(), "stale");
  EXPECT_LT(silent.at("seconds_since_report").to_number<double>(), -86000)
      << "shown as it was stamped";
  const std::string metrics = set.request("GET", "/metrics").body;
  EXPECT_NE(metrics.find("nodeagent_node_stale{node_id=\"silent\"} 1\n"), std::string::npos);

  // A node that reports again has its new report as its latest, however far ahead the old one.
  post(set, "talker", 101);
  const json::object talker = nodeIn(set, "talker");
  ASSERT_FALSE(talker.empty());
  EXPECT_EQ(talker.at("height").as_string(), "101");
  EXPECT_FALSE(talker.at("stale").as_bool());
  EXPECT_GE(talker.at("seconds_since_report").to_number<double>(), 0);
  EXPECT_GE(talker.at("seconds_since_height_change").to_number<double>(), 0);

  // The alerts judge the same: the silent node's stale alert fires.
  EXPECT_TRUE(logged(set, std::regex(R"(Alert firing: stale on "silent": latest report )"
                                     R"(stamped 23h59m\d+s ahead of the collector's clock)"),
                     15s))
      << set.process().output();
  std::this_thread::sleep_for(2s);
  const auto firing = json::parse(set.request("GET", "/api/alerts?state=firing").body);
  std::vector<std::string> nodes;
  for (const auto& a : firing.at("alerts").as_array())
    nodes.push_back(std::string(a.at("node_id").as_string()));
  EXPECT_EQ(nodes, std::vector<std::string>{"silent"}) << json::serialize(firing);
}

}  // namespace
}  // namespace nodeagent::fault

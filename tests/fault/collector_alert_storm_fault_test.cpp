// A rack going dark: a thousand nodes of the built collector's store fall silent together and
// go stale in one evaluation round. The log gets one line of counts for the round, not a line
// per alert, while the store and /api/alerts hold every one of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "store/report_store.hpp"
#include "support/collector_process.hpp"
#include "support/sample_status.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::fault {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::CollectorProcess;
using test::TempDir;

// COUNT nodes whose one report arrived a minute ago, written into DB before a collector opens
// it: staleness counts from when the collector listens, so they all go stale in its round that
// comes -stale-after later.
void seedSilentNodes(const std::string& db, int count) {
  auto opened = store::openStore(db);
  ASSERT_TRUE(opened) << opened.error();
  const store::Nanos at = wallNow() - 60 * store::kNanosPerSecond;
  std::vector<store::Report> batch;
  for (int i = 0; i < count; ++i) {
    NodeStatus s = test::sampleStatus("rack-" + std::to_string(i));
    batch.push_back(store::Report{s, test::bodyOf(s), at});
  }
  auto stored = (*opened)->append(batch);
  ASSERT_TRUE(stored) << stored.error();
}

TEST(CollectorAlertStorm, AThousandNodesGoingStaleLogOneSummaryLineAndListEveryAlert) {
  TempDir dir;
  constexpr int kNodes = 1000;
  seedSilentNodes((dir.path() / "collector.db").string(), kNodes);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string rules = (dir.path() / "rules").string();
  std::ofstream(rules) << "stale for = 0s\nevaluation interval = 200ms\nheight_stalled enabled = "
                          "no\nduplicate enabled = no\n";
  CollectorProcess collector(dir, {"-stale-after", "2s", "-alert-rules", rules});
  ASSERT_NE(collector.port(), 0);

  const auto summary = collector.process().waitForLine(
      std::regex(R"(Alerts: ([\d,]+) firing \(stale ([\d,]+)\) in one round)"), 30s);
  ASSERT_TRUE(summary) << collector.process().output();
  EXPECT_EQ((*summary)[1].str(), "1,000");
  EXPECT_EQ((*summary)[2].str(), "1,000");
  // Some rounds later: still no line for any one of them.
  collector.process().drain(1500ms);
  EXPECT_EQ(collector.process().output().find("Alert firing:"), std::string::npos)
      << collector.process().output().substr(0, 4000);

  const auto reply = collector.request("GET", "/api/alerts?state=firing&limit=10000");
  ASSERT_EQ(reply.status, 200);
  const json::value list = json::parse(reply.body);
  EXPECT_EQ(list.at("firing").as_int64(), kNodes);
  const json::array& alerts = list.at("alerts").as_array();
  ASSERT_EQ(alerts.size(), static_cast<std::size_t>(kNodes));
  std::vector<bool> seen(kNodes);
  for (const json::value& a : alerts) {
    EXPECT_EQ(a.at("rule"), "stale");
    const std::string id(a.at("node_id").as_string());
    seen.at(static_cast<std::size_t>(std::stoi(id.substr(5)))) = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kNodes);
}

}  // namespace
}  // namespace nodeagent::fault

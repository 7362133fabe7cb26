// GET /api/availability's window and documents: JSON, and CSV for a spreadsheet.

#include "collector/availability_api.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/collector_process.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

constexpr store::Nanos kMinute = store::kNanosPerMinute;
constexpr store::Nanos kDay = 1440 * kMinute;
constexpr store::Nanos kNow = 29'000'000 * kMinute + 30 * store::kNanosPerSecond;

TEST(AvailabilityApi, Windows) {
  struct Row {
    std::string query;  // window=...; empty: no parameter
    std::optional<store::Nanos> window;
  };
  const std::vector<Row> rows = {
      {"", 7 * kDay},        {"7d", 7 * kDay},      {"14d", 14 * kDay},    {"24h", kDay},
      {"90m", 90 * kMinute}, {"1m", kMinute},       {"15d", std::nullopt}, {"30s", std::nullopt},
      {"d", std::nullopt},   {"x7d", std::nullopt}, {"-1h", std::nullopt}, {"9999d", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    std::vector<std::pair<std::string, std::string>> q;
    if (!r.query.empty()) q.emplace_back("window", r.query);
    const auto got = readAvailabilityWindow(q, 14 * kDay);
    ASSERT_EQ(got.ok(), r.window.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(*got, *r.window);
    } else {
      EXPECT_EQ(got.error(), "bad window \"" + r.query +
                                 "\": want 1m to 336h0m0s (the roll-up retention), such as 24h, 7d "
                                 "or 30d");
    }
  }
}

TEST(AvailabilityApi, JsonAndCsv) {
  const store::Nanos from = kNow - kDay;
  const std::vector<store::ReportedMinutes> nodes = {
      {"a", kNow - 30 * kDay, 1440},
      {"b,\"quoted\"", kNow - 12 * 60 * kMinute, 360},  // first seen half a day ago
      {"=cmd", kNow - 10 * store::kNanosPerSecond, 0},  // no whole minute yet
  };
  const auto doc = boost::json::parse(availabilityJson(nodes, from, kNow, kDay, kNow));
  EXPECT_EQ(doc.at("window_seconds"), 86400);
  const auto& list = doc.at("nodes").as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("availability").to_number<double>(), 1.0);
  EXPECT_EQ(list[1].at("minutes").as_int64(), 720);
  EXPECT_EQ(list[1].at("availability").to_number<double>(), 0.5);
  EXPECT_TRUE(list[2].at("availability").is_null());

  const std::string csv = availabilityCsv(nodes, from, kNow);
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "node_id,first_seen,minutes,minutes_reported,availability");
  EXPECT_NE(csv.find("\r\n\"a\","), std::string::npos) << csv;
  EXPECT_NE(csv.find(",1440,1440,1.00000\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n\"b,\"\"quoted\"\"\","), std::string::npos) << csv;
  EXPECT_NE(csv.find(",720,360,0.50000\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n\"'=cmd\","), std::string::npos) << "no formula for a spreadsheet";
  EXPECT_NE(csv.find(",0,0,\r\n"), std::string::npos) << csv;
}

// The resource of the built collector: JSON by default, CSV when asked, 400 for a bad window.
TEST(AvailabilityApi, TheCollectorAnswersEveryNode) {
  test::TempDir dir;
  test::CollectorProcess collector(dir);
  for (const std::string id : {"b", "a"})
    ASSERT_EQ(collector.request("POST", "/api/report", test::bodyOf(test::sampleStatus(id))).status,
              200);
  const auto json = collector.request("GET", "/api/availability?window=24h");
  ASSERT_EQ(json.status, 200) << json.body;
  EXPECT_EQ(json.header("content-type"), "application/json");
  const auto doc = boost::json::parse(json.body);
  EXPECT_EQ(doc.at("window_seconds"), 86400);
  ASSERT_EQ(doc.at("nodes").as_array().size(), 2u);
  EXPECT_EQ(doc.at("nodes").at(0).at("node_id"), "a");
  // First seen this minute: no whole minute of it yet.
  EXPECT_TRUE(doc.at("nodes").at(0).at("availability").is_null());

  const auto csv = collector.request("GET", "/api/availability", {}, {"Accept: text/csv"});
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.body.substr(0, csv.body.find("\r\n")),
            "node_id,first_seen,minutes,minutes_reported,availability");
  EXPECT_NE(csv.body.find("\r\n\"a\","), std::string::npos) << csv.body;
  EXPECT_NE(csv.body.find("\r\n\"b\","), std::string::npos) << csv.body;

  const auto bad = collector.request("GET", "/api/availability?window=1y");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "bad window \"1y\": want 1m to 336h0m0s (the roll-up retention), such as 24h, 7d or "
            "30d\n");
}

}  // namespace
}  // namespace nodeagent::collector

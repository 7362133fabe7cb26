// GET /api/fleet on the built collector: a page of the fleet over HTTP, and the 400 a bad
// parameter gets, naming it.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/collector_process.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

namespace json = boost::json;
using test::bodyOf;
using test::CollectorProcess;
using test::sampleStatus;
using test::TempDir;

std::vector<std::string> ids(const json::value& answer) {
  std::vector<std::string> out;
  for (const auto& n : answer.at("nodes").as_array()) out.emplace_back(n.at("node_id").as_string());
  return out;
}

TEST(FleetQueryApi, AnswersAPageOfTheFleetSortedAndFiltered) {
  TempDir dir;
  CollectorProcess collector(dir);
  for (const char* id : {"rack-b", "rack-a", "edge-1", "rack-c"}) {
    auto s = sampleStatus(id);
    s.CPUUsage = id[0] == 'e' ? 90 : 10;
    ASSERT_EQ(collector.request("POST", "/api/report", bodyOf(s)).status, 200);
  }
  struct Case {
    std::string target;
    std::vector<std::string> rows;
    std::int64_t matched;
  } cases[] = {
      // Worst first: all current and level, so the height that stood longest comes first.
      {"/api/fleet", {"rack-b", "rack-a", "edge-1", "rack-c"}, 4},
      {"/api/fleet?sort=node_id&order=desc&limit=2", {"rack-c", "rack-b"}, 4},
      {"/api/fleet?sort=node_id&order=desc&limit=2&offset=2", {"rack-a", "edge-1"}, 4},
      {"/api/fleet?sort=cpu&order=desc&limit=1", {"edge-1"}, 4},
      {"/api/fleet?filter=RACK-&sort=node_id&offset=1", {"rack-b", "rack-c"}, 3},
      {"/api/fleet?filter=%20rack-%20&state=current,stale", {"rack-b", "rack-a", "rack-c"}, 3},
      {"/api/fleet?state=stale", {}, 0},
      {"/api/fleet?offset=9", {}, 4},
      // What the query does not know is left alone: a cache breaker, say.
      {"/api/fleet?_=1767225600&limit=1000", {"rack-b", "rack-a", "edge-1", "rack-c"}, 4},
  };
  for (const Case& c : cases) {
    const auto reply = collector.request("GET", c.target);
    ASSERT_EQ(reply.status, 200) << c.target << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.target;
    EXPECT_EQ(reply.header("cache-control"), "no-store") << c.target;
    const auto answer = json::parse(reply.body);
    EXPECT_EQ(ids(answer), c.rows) << c.target;
    EXPECT_EQ(answer.at("matched").as_int64(), c.matched) << c.target;
    EXPECT_EQ(answer.at("totals").at("nodes").as_int64(), 4) << c.target;
    EXPECT_EQ(answer.at("totals").at("current").as_int64(), 4) << c.target;
  }
}

TEST(FleetQueryApi, RefusesABadParameterNamingIt) {
  TempDir dir;
  CollectorProcess collector(dir);
  const std::string longFilter(257, 'x');
  struct Case {
    std::string query, answer;
  } cases[] = {
      {"sort=nope",
       "sort: want one of worst, node_id, state, height, lag, since_change, cpu, memory, disk, "
       "full_in, availability, "
       "private_ip, public_ip, received\n"},
      {"sort=", "sort: want one of"},
      {"order=up", "order: want asc or desc\n"},
      {"limit=0", "limit: want a whole number from 1 to 1000\n"},
      {"limit=1001", "limit: want a whole number from 1 to 1000\n"},
      {"limit=-1", "limit: want a whole number from 1 to 1000\n"},
      {"limit=10x", "limit: want a whole number"},
      {"limit=", "limit: want a whole number"},
      {"offset=99999999999999999999", "offset: want a whole number from 0 to 1000000000\n"},
      {"offset=1e3", "offset: want a whole number"},
      {"state=dead", "state: want current, stalled, fetch_error or stale, comma-separated\n"},
      {"state=stale,", "state: want current"},
      {"filter=" + longFilter, "filter: longer than 256 bytes\n"},
      {"sort=cpu&sort=memory", "sort: given more than once\n"},
  };
  for (const Case& c : cases) {
    const auto reply = collector.request("GET", "/api/fleet?" + c.query);
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_EQ(reply.body.substr(0, c.answer.size()), c.answer) << c.query;
  }
}

}  // namespace
}  // namespace nodeagent::collector

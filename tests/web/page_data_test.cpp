// What the web pages rely on, read from the built collector: each node's state and the fleet's
// totals, one node's view, the latest report as stored, and every page's files being served
// with their types and the policy that keeps report text from running as script.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "support/collector_process.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::CollectorProcess;
using test::TempDir;

// Used as a node id, so that report, JSON answer and URL path each have to carry quotes, angle
// brackets, an ampersand and a slash unchanged.
const std::string kHostile = "<script>alert(1)</script>\"&/x";

std::string reportBody(const std::string& nodeId, const std::string& height) {
  return test::bodyOf(test::sampleStatus(nodeId, height));
}

void post(CollectorProcess& c, const std::string& nodeId, const std::string& height) {
  const auto reply = c.request("POST", "/api/report", reportBody(nodeId, height));
  // A failed assertion returns from this helper only; the calling test goes on with its next step.
  ASSERT_EQ(reply.status, 200) << reply.body;
}

// Percent-encodes each byte except letters, digits and '-', so that a slash in an id isn't read as
// a path separator: '/' is 0x2f, giving hex[2] and hex[15], so %2F.
std::string encoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum doesn't accept negative values and the shifts below must give
  // indexes from 0 to 15.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST(WebPages, EachNodeHasItsStateAndTheFleetItsTotals) {
  // Declared before the collector and so destroyed after it: the directory outlives the object
  // that was given it.
  TempDir dir;
  // Not moving after two stale periods: 2 s here.
  CollectorProcess c(dir, {"-stale-after", "1s"});
  // Posted once, before the loop: at least 2.6 s old when the fleet is read, past the 1 s stale
  // limit.
  post(c, "silent", "7");
  std::int64_t height = 100;
  // Longer than the 2 s after which an unchanged height counts as stalled, while a round about
  // every 250 ms keeps the other five nodes within the 1 s stale limit.
  const auto until = std::chrono::steady_clock::now() + 2600ms;
  while (std::chrono::steady_clock::now() < until) {
    // The first round sends 100 here and, after the increment, 101 for the hostile id; both rise
    // by one each round, so neither stalls.
    post(c, "moving", std::to_string(height++));
    post(c, "stuck", "50");
    post(c, "no-rpc", "N/A");
    post(c, "erring", "fetch error:connection refused");
    post(c, kHostile, std::to_string(height));
    std::this_thread::sleep_for(250ms);
  }
  const auto reply = c.request("GET", "/api/nodes");
  ASSERT_EQ(reply.status, 200);
  const json::value fleet = json::parse(reply.body);
  std::map<std::string, std::string> states;
  for (const auto& n : fleet.at("nodes").as_array())
    states[std::string(n.at("node_id").as_string())] = n.at("state").as_string().c_str();
  // "erring" repeats its text just as "stuck" repeats its height, yet its state is fetch_error and
  // not stalled.
  const std::map<std::string, std::string> want = {
      {"silent", "stale"},       {"moving", "current"},
      {"stuck", "stalled"},      {"no-rpc", "current"},  // no node: no height to stand still
      {"erring", "fetch_error"}, {kHostile, "current"}};
  EXPECT_EQ(states, want);
  // "moving", "no-rpc" and the hostile id are the three current nodes; with one in each other
  // state that makes 3 + 1 + 1 + 1 = 6.
  EXPECT_EQ(fleet.at("totals"),
            json::parse(R"({"nodes":6,"current":3,"stale":1,"stalled":1,"fetch_error":1})"));
  EXPECT_EQ(fleet.at("stalled_after_seconds").to_number<double>(), 2.0);

  // A stale node stays stale whatever its height says.
  std::this_thread::sleep_for(1200ms);
  // Nothing was posted since the loop ended, so after 1.2 s all six nodes are past the 1 s limit,
  // the stalled and erring ones included.
  const json::value later = json::parse(c.request("GET", "/api/nodes").body);
  EXPECT_EQ(later.at("totals").at("stale").as_int64(), 6);
}

TEST(WebPages, OneNodesViewAndItsLatestReportAsSent) {
  TempDir dir;
  CollectorProcess c(dir);
  post(c, kHostile, "1");
  post(c, kHostile, "2");
  const std::string latestBody = reportBody(kHostile, "3");
  ASSERT_EQ(c.request("POST", "/api/report", latestBody).status, 200);

  const auto one = c.request("GET", "/api/nodes/" + encoded(kHostile));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.header("content-type"), "application/json");
  const json::value node = json::parse(one.body).at("node");
  // The directory is new and one id was posted, so index 0 is that node.
  const json::value inFleet = json::parse(c.request("GET", "/api/nodes").body).at("nodes").at(0);
  // The same object as in the fleet view, but for the clock's seconds.
  for (const char* key : {"node_id", "state", "height", "height_number", "received_at",
                          "first_seen", "disk_infos", "private_ips"})
    EXPECT_EQ(node.at(key), inFleet.at(key)) << key;
  EXPECT_EQ(node.at("node_id").as_string(), kHostile);
  EXPECT_EQ(node.at("height").as_string(), "3");

  const auto latest = c.request("GET", "/api/nodes/" + encoded(kHostile) + "/latest");
  ASSERT_EQ(latest.status, 200);
  EXPECT_EQ(latest.body, latestBody);
  EXPECT_EQ(latest.header("content-type"), "application/json");
  // Keeps a browser from guessing that JSON with markup in its node id is HTML.
  EXPECT_EQ(latest.header("x-content-type-options"), "nosniff");

  for (const std::string target : {"/api/nodes/nobody", "/api/nodes/nobody/latest"})
    EXPECT_EQ(c.request("GET", target).status, 404) << target;
  // In "%zz" no hex digits follow the percent sign and in "%4" only one does; a malformed escape
  // gives 400, where a well-formed unknown id gives 404.
  for (const std::string target : {"/api/nodes/%zz", "/api/nodes/%4/latest"})
    EXPECT_EQ(c.request("GET", target).status, 400) << target;
  EXPECT_EQ(c.request("POST", "/api/nodes/" + encoded(kHostile) + "/latest").status, 405);
}

TEST(WebPages, ABrowserPostingForAnotherSiteIsRefusedAndAgentsAreNot) {
  TempDir dir;
  CollectorProcess c(dir);
  const std::string body = reportBody("forged", "1");
  const std::string host = "127.0.0.1";  // as the test client names it in Host
  // Either header alone is enough to refuse a post. "same-site" is refused like "cross-site", and
  // the Origin "null", which browsers send for opaque origins, matches no host.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 200},  // an agent: neither header
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Sec-Fetch-Site: same-site"}, 403},
      {{"Sec-Fetch-Site: same-origin", "Origin: http://" + host}, 200},
      {{"Origin: http://evil.example"}, 403},
      {{"Origin: null"}, 403},
      {{"Origin: http://" + host}, 200},
  };
  for (const Case& k : cases) {
    const auto reply = c.request("POST", "/api/report", body, k.headers);
    EXPECT_EQ(reply.status, k.status) << (k.headers.empty() ? "" : k.headers[0]) << reply.body;
  }
  // Reading stays open to any page's links: nothing changes by it.
  EXPECT_EQ(c.request("GET", "/", "", {"Sec-Fetch-Site: cross-site"}).status, 200);
}

TEST(WebPages, EveryPageNamesOnlyServedFilesUnderAPolicyThatForbidsInlineScript) {
  TempDir dir;
  CollectorProcess c(dir);
  static const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  // Counts references over both pages, a file named by both twice. The minimum checked at the end
  // keeps the test from passing when the pattern matches nothing.
  std::size_t assets = 0;
  for (const std::string page : {"/", "/node?id=x"}) {
    const auto reply = c.request("GET", page);
    ASSERT_EQ(reply.status, 200) << page;
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    const std::string policy = reply.header("content-security-policy");
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    // Rules out 'unsafe-inline' and 'unsafe-eval' alike; either would loosen the script rule.
    EXPECT_EQ(policy.find("unsafe-"), std::string::npos) << policy;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.body.find("<script>"), std::string::npos) << "inline script in " << page;
    EXPECT_EQ(reply.body.find("{{"), std::string::npos) << "an unknown file named in " << page;
    for (std::sregex_iterator it(reply.body.begin(), reply.body.end(), reference), end; it != end;
         ++it) {
      const std::string target = (*it)[1];
      if (target == "/") continue;  // the node page's link back
      ++assets;
      const auto file = c.request("GET", target);
      EXPECT_EQ(file.status, 200) << page << " names " << target;
      // 31536000 s is 365 days, during which a browser needn't ask again, so changed content needs
      // a new URL; the page naming it is no-cache and gets revalidated.
      EXPECT_EQ(file.header("cache-control"), "private, max-age=31536000, immutable") << target;
      EXPECT_FALSE(file.header("content-security-policy").empty()) << target;
      const std::string type = file.header("content-type");
      if (target.ends_with(".js"))
        EXPECT_EQ(type, "text/javascript; charset=utf-8") << target;
      else if (target.ends_with(".css"))
        EXPECT_EQ(type, "text/css; charset=utf-8") << target;
      else if (target.ends_with(".svg"))
        EXPECT_EQ(type, "image/svg+xml") << target;
      else
        ADD_FAILURE() << "unexpected kind of file: " << target;
      EXPECT_FALSE(file.body.empty()) << target;
    }
  }
  EXPECT_GE(assets, 8u);  // both pages' scripts and styles, uPlot's two files, the icon
  EXPECT_EQ(c.request("GET", "/assets/0123456789abcdef/fleet.js").status, 404);
  EXPECT_EQ(c.request("GET", "/fleet.html").status, 404);
  EXPECT_EQ(c.request("DELETE", "/").status, 405);
}

}  // namespace
}  // namespace nodeagent::collector

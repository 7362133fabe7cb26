// The route table as a client meets it, on the built collector: which path takes which methods,
// which answers carry the pages' safety headers, what a bad escape or an unknown path gets, and
// which paths are open to anyone.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/basic_auth.hpp"
#include "support/collector_process.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using test::basic;
using test::CollectorProcess;
using test::htpasswd;
using test::HttpConnection;
using test::httpRequest;
using test::TempDir;

TEST(CollectorHttp, AnswersEveryMethodAndPath) {
  TempDir dir;
  CollectorProcess collector(dir);
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
    std::string body;
  } cases[] = {
      {"GET", "/api/report", 405, "POST", "method not allowed; use POST\n"},
      {"PUT", "/api/report", 405, "POST", "method not allowed; use POST\n"},
      {"POST", "/api/nodes", 405, "GET, HEAD", "method not allowed; use GET, HEAD\n"},
      {"DELETE", "/metrics", 405, "GET, HEAD", "method not allowed; use GET, HEAD\n"},
      {"GET", "/index.html", 404, "", "not found\n"},
      {"GET", "/api/report/", 404, "", "not found\n"},
      {"GET", "/api/nodes/", 404, "", "not found\n"},
      {"GET", "/api/nodes/a/b/reports", 404, "", "not found\n"},
      {"GET", "/api/nodes/unknown/reports", 404, "", "no such node\n"},
      {"GET", "/api/nodes/%zz/reports", 400, "", "bad percent escape in the node_id\n"},
      {"GET", "/api/nodes/x/reports?from=yesterday", 400, "",
       "bad from \"yesterday\": want an RFC 3339 time or Unix seconds\n"},
      {"GET", "/api/nodes/x/reports?resolution=daily", 400, "",
       "bad resolution \"daily\": want raw or rollup\n"},
      {"GET", "/api/nodes/x/reports?from=200&to=100", 400, "", "from must be before to\n"},
      {"GET", "/api/nodes/x/reports?to=90000000009", 400, "",
       "bad to \"90000000009\": out of range: want a time from 1678-01-01T00:00:00Z to "
       "2262-01-01T00:00:00Z\n"},
      {"GET", "/healthz", 200, "", "ok\n"},
      {"GET", "/readyz", 200, "", "ready\n"},
  };
  for (const Case& c : cases) {
    const auto reply = collector.request(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.header("allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  // HEAD: the header block alone, with the length the body would have.
  HttpConnection c(collector.port());
  c.send(httpRequest("HEAD", "/healthz"));
  const auto head = c.read(10s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "3");
  // The connection stays usable: nothing followed the header block.
  c.send(httpRequest("GET", "/healthz"));
  const auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok\n");
}

TEST(Routes, EachPathHasItsMethodsAndItsKindOfAnswer) {
  TempDir dir;
  CollectorProcess collector(dir);
  const std::string notFound = "not found\n";
  const std::string noSuchNode = "no such node\n";
  const std::string badNodeId = "bad percent escape in the node_id\n";
  const std::string badQuery = "bad percent escape in the query\n";
  const std::string useGet = "method not allowed; use GET, HEAD\n";
  struct Case {
    std::string method, target;
    int status;
    std::string body;   // empty: not checked
    std::string allow;  // the Allow header
    bool page;          // whether the pages' safety headers come with the answer
  } cases[] = {
      // A bad query escape is refused before the path is looked at, on any path.
      {"GET", "/?%zz", 400, badQuery, "", false},
      {"GET", "/no-such-path?a=%z", 400, badQuery, "", false},
      {"GET", "/healthz?%zz", 400, badQuery, "", false},
      {"GET", "/readyz?x=1", 200, "ready\n", "", false},
      {"OPTIONS", "/healthz", 405, useGet, "GET, HEAD", false},
      {"HEAD", "/api/nodes", 200, "", "", false},
      {"GET", "/api/alerts", 200, "", "", false},
      {"POST", "/api/alerts", 405, useGet, "GET, HEAD", false},
      // One node of the fleet view and its latest report: the node page's own data calls.
      {"GET", "/api/nodes/x", 404, noSuchNode, "", true},
      {"GET", "/api/nodes/latest", 404, noSuchNode, "", true},
      {"GET", "/api/nodes/reports", 404, noSuchNode, "", true},
      {"GET", "/api/nodes/x/latest", 404, noSuchNode, "", true},
      {"GET", "/api/nodes/%zz", 400, badNodeId, "", true},
      {"GET", "/api/nodes/%zz/latest", 400, badNodeId, "", true},
      {"POST", "/api/nodes/x", 405, useGet, "GET, HEAD", true},
      {"PUT", "/api/nodes/x/latest", 405, useGet, "GET, HEAD", true},
      {"GET", "/api/nodes//latest", 404, notFound, "", false},
      {"GET", "/api/nodes/x/b/latest", 404, notFound, "", false},
      // A node's history: the same node_id rules, without the pages' headers.
      {"GET", "/api/nodes/%zz/reports", 400, badNodeId, "", false},
      {"GET", "/api/nodes/a%2Fb/reports", 404, noSuchNode, "", false},
      {"POST", "/api/nodes/x/reports", 405, useGet, "GET, HEAD", false},
      // The pages and their files: only what the build embedded.
      {"GET", "/node?id=x", 200, "", "", true},
      {"POST", "/", 405, useGet, "GET, HEAD", true},
      {"POST", "/node", 405, useGet, "GET, HEAD", true},
      {"GET", "/assets/0123456789abcdef/fleet.js", 404, notFound, "", false},
      {"POST", "/assets/0123456789abcdef/fleet.js", 404, notFound, "", false},
      {"GET", "/assets/", 404, notFound, "", false},
  };
  for (const Case& c : cases) {
    const auto reply = collector.request(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(reply.header("allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(!reply.header("content-security-policy").empty(), c.page)
        << c.method << " " << c.target;
    EXPECT_EQ(reply.header("x-frame-options"), c.page ? "DENY" : "") << c.method << " " << c.target;
  }
}

TEST(Routes, OnlyTheHealthChecksAreOpenAndOnlyReportsCountAsRejected) {
  TempDir dir;
  if (!htpasswd(dir, "-B -c", "agent", "pw"))
    GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  CollectorProcess collector(dir, {"-auth-file", (dir.path() / "users").string()});
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"GET", "/healthz", {}, 200},
      {"HEAD", "/readyz", {}, 200},
      {"POST", "/healthz", {}, 405},
      // A target whose query does not read names no open path.
      {"GET", "/healthz?%zz", {}, 401},
      {"GET", "/readyz?a=%", {}, 401},
      {"GET", "/healthz?%zz", {basic("agent", "pw")}, 400},
      // A browser posting for another site is refused before anything else, open paths too.
      {"POST", "/healthz", {"Sec-Fetch-Site: cross-site"}, 403},
      {"POST", "/api/report", {"Origin: http://evil.example"}, 403},
      {"POST", "/api/report", {}, 401},
      {"POST", "/api/report?%zz", {}, 401},
      {"GET", "/", {}, 401},
      {"GET", "/assets/0123456789abcdef/fleet.js", {}, 401},
      {"GET", "/api/nodes/x/latest", {}, 401},
  };
  for (const Case& c : cases) {
    const auto reply = collector.request(c.method, c.target, "", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    // Refusals before a resource runs are the collector's own, without the pages' headers.
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(reply.header("content-security-policy"), "") << c.method << " " << c.target;
    }
  }
  // Refused reports: the cross-site post and the one without credentials to /api/report; the
  // one whose query does not read named no resource.
  const auto metrics = collector.request("GET", "/metrics", "", {basic("agent", "pw")}).body;
  EXPECT_NE(metrics.find("nodeagent_collector_reports_rejected_total{reason=\"unauthorized\"} 2\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("nodeagent_collector_requests_refused_total{reason=\"cross_site\"} 2\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("nodeagent_collector_requests_refused_total{reason=\"unauthorized\"} 7\n"),
            std::string::npos)
      << metrics;
}

}  // namespace
}  // namespace nodeagent::collector

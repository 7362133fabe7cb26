// The Host check of the built collector without -auth-file.

#include <gtest/gtest.h>

#include <string>

#include "support/collector_process.hpp"
#include "support/sample_status.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

using test::bodyOf;
using test::CollectorProcess;
using test::HttpConnection;
using test::sampleStatus;
using test::TempDir;

// Without -auth-file, a page of another site whose name resolves to the collector's address (DNS
// rebinding) must not reach it: only a Host that names the collector is served, while the
// health checks answer whatever Host they carry.
TEST(CollectorHttp, WithoutAuthOnlyRequestsForItsOwnNamesAreServed) {
  TempDir dir;
  CollectorProcess collector(
      dir, {"-public-name", "collector.example.net", "-public-name", "Metrics.Example.Org"});
  const std::string port = std::to_string(collector.port());
  struct Case {
    std::string method, target, host;
    int status;
  } cases[] = {
      {"GET", "/api/nodes", "127.0.0.1:" + port, 200},
      {"GET", "/api/nodes", "localhost:" + port, 200},
      {"GET", "/api/nodes", "LocalHost.", 200},
      {"GET", "/api/nodes", "[::1]:" + port, 200},
      {"GET", "/metrics", "192.0.2.7:8080", 200},
      {"GET", "/api/nodes", "[2001:db8::5]", 200},
      {"GET", "/api/nodes", "collector.example.net:" + port, 200},
      {"GET", "/api/nodes", "metrics.example.org", 200},
      {"GET", "/api/nodes", "evil.example:" + port, 421},
      {"GET", "/", "127.0.0.1.nip.io:" + port, 421},
      {"GET", "/metrics", "collector.example.net.evil.example", 421},
      {"GET", "/api/nodes", "localhost:" + port + "@evil.example", 421},
      {"GET", "/api/nodes", "", 200},  // no browser sends an empty Host
      {"POST", "/api/report", "evil.example", 421},
      {"GET", "/healthz", "evil.example", 200},
      {"GET", "/readyz", "evil.example", 200},
  };
  for (const Case& c : cases) {
    HttpConnection connection(collector.port());
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
    const std::string body = c.method == "POST" ? bodyOf(sampleStatus("rebound")) : "";
    if (c.method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    connection.send(request + "\r\n" + body);
    const auto reply = connection.read();
    ASSERT_TRUE(reply) << c.host;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target << " Host: " << c.host;
    if (c.status == 421) {
      EXPECT_EQ(reply->body, "refused: the Host " + quote(c.host) +
                                 " is not a name of this collector (add it with -public-name)\n");
    }
  }
  // HTTP/1.0 without a Host at all: no browser sends that.
  HttpConnection old(collector.port());
  old.send("GET /api/nodes HTTP/1.0\r\n\r\n");
  const auto reply = old.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Nothing from the refused report reached the store.
  EXPECT_EQ(collector.request("GET", "/api/nodes/rebound").status, 404);
  const auto metrics = collector.request("GET", "/metrics").body;
  EXPECT_NE(metrics.find("nodeagent_collector_requests_refused_total{reason=\"unknown_host\"} 5\n"),
            std::string::npos)
      << metrics;
}

}  // namespace
}  // namespace nodeagent::collector

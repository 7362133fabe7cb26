// The built collector's HTTP server at its boundary: the caps on what a client sends (header
// block, body, chunked bodies), kept-alive connections, 100 Continue and HTTP/1.0, slow and
// silent clients, and connections beyond the cap.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/collector_process.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using test::bodyOf;
using test::CollectorProcess;
using test::HttpConnection;
using test::httpRequest;
using test::sampleStatus;
using test::TempDir;

TEST(CollectorLimits, EverySizeAClientControlsIsCapped) {
  TempDir dir;
  CollectorProcess collector(dir, {"-max-body", "4096"});

  // The header block.
  const auto big =
      collector.request("GET", "/healthz", "", {"X-Filler: " + std::string(9000, 'x')});
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(big.body, "request header block larger than 8192 bytes\n");

  // A body announced larger than the cap is refused before it is read.
  {
    HttpConnection c(collector.port());
    ASSERT_TRUE(
        c.send("POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n"));
    const auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "request body larger than 4096 bytes\n");
    EXPECT_EQ(reply->header("connection"), "close");
  }
  // A chunked body is counted as it arrives.
  {
    HttpConnection c(collector.port());
    std::string request =
        "POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; ++i) request += "400\r\n" + std::string(1024, 'a') + "\r\n";
    request += "0\r\n\r\n";
    c.send(request);
    const auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }
  // A chunked body within the cap is a report like any other.
  {
    HttpConnection c(collector.port());
    const std::string body = bodyOf(sampleStatus("chunky"));
    std::string request =
        "POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size() - 10);
    request += std::string(size) + "\r\n" + body.substr(0, body.size() - 10) + "\r\na\r\n" +
               body.substr(body.size() - 10) + "\r\n0\r\n\r\n";
    c.send(request);
    const auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }

  // The record's own caps.
  auto node = sampleStatus(std::string(257, 'n'));
  auto reply = collector.request("POST", "/api/report", bodyOf(node));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "member \"node_id\" is longer than 256 bytes\n");
  node = sampleStatus("disks");
  node.DiskInfos.assign(65, DiskInfo{"/", 1, 2, 3});
  reply = collector.request("POST", "/api/report", bodyOf(node));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "member \"disk_infos\" has more than 64 entries\n");
  const auto metrics = collector.request("GET", "/metrics").body;
  EXPECT_NE(
      metrics.find("nodeagent_collector_reports_rejected_total{reason=\"body_too_large\"} 2\n"),
      std::string::npos);
  EXPECT_NE(metrics.find("nodeagent_collector_reports_rejected_total{reason=\"over_limit\"} 2\n"),
            std::string::npos);
}

TEST(CollectorHttp, KeepsConnectionsAliveAndAnswersAnExpectedContinue) {
  TempDir dir;
  CollectorProcess collector(dir);
  HttpConnection c(collector.port());
  for (int i = 0; i < 3; ++i) {
    const std::string body = bodyOf(sampleStatus("kept", std::to_string(100 + i)));
    ASSERT_TRUE(c.send(httpRequest("POST", "/api/report", body)));
    const auto reply = c.read();
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->header("connection"), "close");
  }
  // A client that waits for "100 Continue" before its body (curl does for large bodies).
  const std::string body = bodyOf(sampleStatus("kept", "200"));
  ASSERT_TRUE(
      c.send("POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send(body));
  const auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // HTTP/1.0 without keep-alive: one answer, then the end of the connection.
  HttpConnection old(collector.port());
  old.send("GET /healthz HTTP/1.0\r\n\r\n");
  const auto answer = old.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(old.closedWithin(2s));
}

// A request is read the same whether it came whole, behind others in one write, or in pieces
// cut anywhere (within the request line, the header block, the body): each gets its answer, in
// order, on the one connection.
TEST(CollectorHttp, ReadsRequestsPipelinedOrCutAnywhere) {
  TempDir dir;
  CollectorProcess collector(dir);
  HttpConnection c(collector.port());
  const std::string report = httpRequest("POST", "/api/report", bodyOf(sampleStatus("cut", "7")));
  ASSERT_TRUE(c.send(report + httpRequest("GET", "/healthz") +
                     httpRequest("POST", "/api/report", "{\"NodeID\": 5}") + report));
  for (const int status : {200, 200, 400, 200}) {
    const auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
  }
  const std::size_t bodyAt = report.find("\r\n\r\n") + 4;
  for (const std::size_t cut : {std::size_t{5}, bodyAt - 30, bodyAt - 1, bodyAt, bodyAt + 40}) {
    ASSERT_TRUE(c.send(report.substr(0, cut)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.send(report.substr(cut)));
    const auto reply = c.read();
    ASSERT_TRUE(reply) << "cut at " << cut;
    EXPECT_EQ(reply->status, 200) << "cut at " << cut;
  }
  const auto node = test::exchange(collector.port(), "GET", "/api/nodes/cut");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->status, 200);
}

TEST(CollectorLimits, SlowAndSilentClientsAreClosedWithoutHoldingAThread) {
  TempDir dir;
  CollectorProcess collector(dir,
                             {"-threads", "1", "-read-timeout", "2s", "-idle-timeout", "1500ms"});
  // Connections that say nothing, and one that trickles its header block.
  std::vector<std::unique_ptr<HttpConnection>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<HttpConnection>(collector.port()));
  HttpConnection trickle(collector.port());
  const std::string request = httpRequest("GET", "/healthz");
  trickle.send(request.substr(0, 5));

  // The one serving thread still answers everyone else, long before any of them times out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(collector.request("GET", "/healthz").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  for (std::size_t i = 5; i < request.size() && i < 12; ++i) {
    std::this_thread::sleep_for(400ms);
    trickle.send(request.substr(i, 1));
  }
  EXPECT_TRUE(trickle.closedWithin(4s)) << "a header block read in pieces over its time limit";
  for (auto& c : silent) EXPECT_TRUE(c->closedWithin(4s));

  // A kept-alive connection outlives a short pause and ends after its idle time.
  HttpConnection idle(collector.port());
  idle.send(httpRequest("GET", "/healthz"));
  ASSERT_TRUE(idle.read());
  std::this_thread::sleep_for(500ms);
  idle.send(httpRequest("GET", "/healthz"));
  ASSERT_TRUE(idle.read()) << "closed before its idle time";
  EXPECT_TRUE(idle.closedWithin(4s));
}

TEST(CollectorLimits, ConnectionsBeyondTheCapAreRefusedAtOnce) {
  TempDir dir;
  CollectorProcess collector(dir, {"-max-connections", "2"});
  // Both slots busy: each connection has begun its header block (an idle one would give way).
  auto first = std::make_unique<HttpConnection>(collector.port());
  HttpConnection second(collector.port());
  ASSERT_TRUE(first->send("GET /healthz HTTP/1.1\r\n"));
  ASSERT_TRUE(second.send("GET /healthz HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);

  HttpConnection third(collector.port());
  const auto refused = third.read(3s);
  ASSERT_TRUE(refused) << "refused without an answer";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "too many connections\n");
  EXPECT_TRUE(third.closedWithin(3s));

  // A closed connection makes room again.
  first.reset();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    const auto reply = test::exchange(collector.port(), "GET", "/healthz");
    served = reply && reply->status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  // So does an idle one: the second, answered, gives way to a new connection while the other
  // slot is busy.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(second.send("\r\n"));
  ASSERT_TRUE(second.read());
  HttpConnection busy(collector.port());
  ASSERT_TRUE(busy.send("GET /healthz HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);
  const auto reply = test::exchange(collector.port(), "GET", "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(second.closedWithin(2s));
}

}  // namespace
}  // namespace nodeagent::collector

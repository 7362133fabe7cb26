// The built collector at its HTTP boundary: bytes in, status lines, headers and texts out, and
// what reaches the store.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "store/report_store.hpp"
#include "support/collector_process.hpp"
#include "support/sample_status.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using test::bodyOf;
using test::CollectorProcess;
using test::HttpConnection;
using test::httpRequest;
using test::sampleStatus;
using test::TempDir;

// Drives a real collector child process over loopback connections and checks both what clients see
// and what is left behind. Except for the command-line test, each test makes a TempDir and then a
// CollectorProcess on it, so the process object is destroyed before its directory. Plain exchanges
// go through collector.request; tests that care about split input, timing or reuse write raw bytes
// on an HttpConnection. Effects are then confirmed from a second source: a separately opened
// store, the /metrics counters, or the log and exit status after SIGTERM. Counter checks expect
// exact totals, so adding a case to a table can change the number expected further down.
TEST(CollectorIngest, AnAcknowledgedReportIsStoredWithTheBytesAsReceived) {
  TempDir dir;
  CollectorProcess collector(dir);
  // A newer agent's body: an unknown member, blanks between tokens.
  std::string body = bodyOf(sampleStatus("n1"));
  // Index 1 is just after the opening brace, so the unknown member comes first and its trailing
  // comma joins it to the original members.
  body.insert(1, "\"agent_version\": \"9.9\" , ");
  const auto reply = collector.request("POST", "/api/report", body);
  EXPECT_EQ(reply.status, 200);

  // A handle of its own, as another process would read it.
  auto store = store::openStore(collector.db());
  ASSERT_TRUE(store) << store.error();
  // The time range runs from 0 to the largest value and the limit is 10, so a report stored twice
  // would show up as size 2 instead of being cut off by the query.
  auto reports = (*store)->reports("n1", 0, std::numeric_limits<store::Nanos>::max(), 10);
  ASSERT_TRUE(reports) << reports.error();
  ASSERT_EQ(reports->size(), 1u);
  // Compared with the edited body, not with a fresh bodyOf: a collector that stored its own
  // re-serialised form would lose the unknown member and the blanks, and fail here.
  EXPECT_EQ((*reports)[0].body, body);
  EXPECT_EQ((*reports)[0].status.MemoryTotal, 8231661568u);
  EXPECT_EQ((*reports)[0].status.DiskInfos, sampleStatus("n1").DiskInfos);
}

TEST(CollectorIngest, BadBodiesGetFourHundredAndOneLineNamingTheMemberAndStoreNothing) {
  TempDir dir;
  CollectorProcess collector(dir);
  std::string good = bodyOf(sampleStatus("bad"));
  // Works on a copy of good, so each case carries exactly one defect. If the sample no longer
  // contains from, find gives npos and std::string::replace throws std::out_of_range, so the test
  // stops instead of posting an undamaged body.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"{", "malformed JSON at byte 1: unexpected end of input, expected a string\n"},
      {replace("\"cpu_usage\":12.5,", ""), "missing member \"cpu_usage\"\n"},
      {replace("\"height\":\"100\"", "\"height\":null"),
       "wrong type for member \"height\": want a string, got null\n"},
      {replace("\"memory_free\":4785623040", "\"memory_free\":-1"),
       "wrong type for member \"memory_free\": want a non-negative integer, got a negative "
       "number\n"},
      {replace("\"timestamp\":\"2025-03-14T09:26:53.58979323+01:00\"",
               "\"timestamp\":\"yesterday\""),
       "wrong type for member \"timestamp\": want an RFC 3339 time, got \"yesterday\"\n"},
  };
  for (const Case& c : cases) {
    const auto reply = collector.request("POST", "/api/report", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.text);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  // Opened only after all five bodies were refused, so an empty latest() covers every one of them,
  // including those that were well-formed JSON with a single bad member.
  auto store = store::openStore(collector.db());
  ASSERT_TRUE(store);
  auto latest = (*store)->latest();
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->empty());
  const auto metrics = collector.request("GET", "/metrics").body;
  // Three cases count as wrong_type: the null height, the negative memory_free and the timestamp
  // "yesterday". The dropped cpu_usage is the one missing_member, and the lone brace belongs to
  // neither counter.
  EXPECT_NE(metrics.find("nodeagent_collector_reports_rejected_total{reason=\"wrong_type\"} 3\n"),
            std::string::npos);
  EXPECT_NE(
      metrics.find("nodeagent_collector_reports_rejected_total{reason=\"missing_member\"} 1\n"),
      std::string::npos);
}

TEST(CollectorLimits, EverySizeAClientControlsIsCapped) {
  TempDir dir;
  // A small body cap keeps the oversized requests short. Every body below that is meant to get
  // past this cap has to stay within 4096 bytes, or it would be answered 413 instead of the status
  // expected.
  CollectorProcess collector(dir, {"-max-body", "4096"});

  // The header block.
  const auto big =
      collector.request("GET", "/healthz", "", {"X-Filler: " + std::string(9000, 'x')});
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(big.body, "request header block larger than 8192 bytes\n");

  // A body announced larger than the cap is refused before it is read.
  {
    // Only the header block is sent, announcing 5000 bytes against a cap of 4096. A collector that
    // waited for the body would never answer, so getting a reply at all shows that the announced
    // length decides. The connection must close, since bytes of an unread body could otherwise be
    // taken for the next request.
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
    // Chunk sizes are hexadecimal: 400 is 1024 bytes. Four chunks make exactly 4096 and would
    // still fit; the fifth brings the total to 5120 and crosses the cap. No Content-Length
    // announces this, so only a running count can notice it.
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
    // The body is cut ten bytes before its end, so neither chunk is valid JSON alone and the
    // collector has to join them. A 300-byte body, for instance, gives a first chunk of 290 bytes,
    // written as 122 in hexadecimal, and a second one of size a, which is ten.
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
  // One entry over the limit of 64. The one-character path and one-digit numbers keep the list
  // short enough for the 4096-byte body cap, so the entry count is what gets refused.
  node.DiskInfos.assign(65, DiskInfo{"/", 1, 2, 3});
  reply = collector.request("POST", "/api/report", bodyOf(node));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "member \"disk_infos\" has more than 64 entries\n");
  const auto metrics = collector.request("GET", "/metrics").body;
  // The two are the announced 5000 bytes and the five chunks. The oversized header block, answered
  // 431, is not counted here. The over_limit pair checked next is the long node_id and the 65
  // disks.
  EXPECT_NE(
      metrics.find("nodeagent_collector_reports_rejected_total{reason=\"body_too_large\"} 2\n"),
      std::string::npos);
  EXPECT_NE(metrics.find("nodeagent_collector_reports_rejected_total{reason=\"over_limit\"} 2\n"),
            std::string::npos);
}

TEST(CollectorHttp, AnswersEveryMethodAndPath) {
  TempDir dir;
  CollectorProcess collector(dir);
  // The table fixes which check wins. Node x has never reported, yet its bad query parameters get
  // 400 and not the 404 of an unknown node, so parameters are judged before the node is looked up.
  // A known path with the wrong method gets 405, while a trailing slash makes the path a different
  // one and gets 404. The value 90000000009 is read as Unix seconds, some 2850 years after 1970,
  // and so falls beyond the accepted range.
  struct Case {
    std::string method, target;
    int status;
    // Expected Allow header; empty where the reply must not name any method, which is every case
    // but the 405 ones.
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
  // The announced length 3 is that of "ok\n", but a reply to HEAD carries no body, so a reader
  // that waited for those three bytes would hang until its timeout.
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

TEST(CollectorHttp, KeepsConnectionsAliveAndAnswersAnExpectedContinue) {
  TempDir dir;
  CollectorProcess collector(dir);
  HttpConnection c(collector.port());
  // All three reports use the same connection, so the second and third succeed only if the
  // collector left it open and read exactly the announced length of the body before.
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
  // The header block goes out alone and the body follows after a 50 ms pause, whether or not the
  // interim reply has arrived by then. What counts is that the read ends with the final 200 and
  // not with the interim 100.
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

TEST(CollectorLimits, SlowAndSilentClientsAreClosedWithoutHoldingAThread) {
  TempDir dir;
  CollectorProcess collector(dir,
                             {"-threads", "1", "-read-timeout", "2s", "-idle-timeout", "1500ms"});
  // Connections that say nothing, and one that trickles its header block.
  std::vector<std::unique_ptr<HttpConnection>> silent;
  // With a single serving thread, one blocking read on any of these three, or on the trickling
  // connection, would stall every other client.
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<HttpConnection>(collector.port()));
  HttpConnection trickle(collector.port());
  const std::string request = httpRequest("GET", "/healthz");
  trickle.send(request.substr(0, 5));

  // The one serving thread still answers everyone else, long before any of them times out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(collector.request("GET", "/healthz").status, 200);
  // The bound equals the idle timeout, the shorter of the two limits. A slower answer could mean
  // that the thread was freed only because a silent connection timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Sends seven more single bytes, 400 ms apart: 2.8 s in all, past the 2 s read timeout although
  // no single gap comes near it. The header block is still incomplete afterwards. The results of
  // send are ignored because the collector may close the connection while the loop is running.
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
  // A third of the 1500 ms idle time, so the second request must still find the connection open.
  // After its answer nothing more is sent, and the close must follow.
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
  // Gives the collector time to read both partial header blocks. If the third connection came
  // earlier, one of the two could still count as idle and be dropped in its favour, and no 503
  // would be seen.
  std::this_thread::sleep_for(200ms);

  HttpConnection third(collector.port());
  // The third client sends nothing, so the 503 has to come on connecting and not in answer to a
  // request.
  const auto refused = third.read(3s);
  ASSERT_TRUE(refused) << "refused without an answer";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "too many connections\n");
  EXPECT_TRUE(third.closedWithin(3s));

  // A closed connection makes room again.
  first.reset();
  bool served = false;
  // The collector notices the closed connection in its own time, so early attempts may be refused
  // or get no reply. Fifty attempts with pauses of 50 ms allow at least 2.5 s before the test
  // gives up.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    const auto reply = test::exchange(collector.port(), "GET", "/healthz");
    served = reply && reply->status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  // So does an idle one: the second, answered, gives way to a new connection while the other
  // slot is busy.
  std::this_thread::sleep_for(200ms);
  // The blank line completes the header block begun earlier. Once answered, this connection
  // changes from busy to idle, which is what makes it the one to give way.
  ASSERT_TRUE(second.send("\r\n"));
  ASSERT_TRUE(second.read());
  HttpConnection busy(collector.port());
  ASSERT_TRUE(busy.send("GET /healthz HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);
  // Both slots are taken again: second is idle and busy is in the middle of its header block. A
  // 200 here is possible only if second was dropped, which the last check confirms from its side.
  const auto reply = test::exchange(collector.port(), "GET", "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(second.closedWithin(2s));
}

// Without -auth-file, a page of another site whose name resolves to the collector's address (DNS
// rebinding) must not reach it: only a Host that names the collector is served, while the
// health checks answer whatever Host they carry.
TEST(CollectorHttp, WithoutAuthOnlyRequestsForItsOwnNamesAreServed) {
  TempDir dir;
  CollectorProcess collector(
      dir, {"-public-name", "collector.example.net", "-public-name", "Metrics.Example.Org"});
  const std::string port = std::to_string(collector.port());
  // Address literals are served whatever address or port they give, since a rebinding page is
  // loaded by name and sends that name as Host. Names are compared without regard to case or a
  // final dot, as "LocalHost." and "metrics.example.org" show. They must match as a whole: a name
  // that merely begins with an accepted one, such as "collector.example.net.evil.example", gets
  // 421.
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
    // The request is put together by hand so that Host holds exactly the text of the case, even
    // when that is empty. Only POST adds a Content-Length and a body; for GET the blank line ends
    // the request.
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
  // Five cases expect 421: four GETs and the POST. The two health checks carry a foreign Host as
  // well but are served, so they must not add to the count.
  EXPECT_NE(metrics.find("nodeagent_collector_requests_refused_total{reason=\"unknown_host\"} 5\n"),
            std::string::npos)
      << metrics;
}

TEST(CollectorProcess, StopsCleanlyOnSigtermAndRefusesAPortInUse) {
  TempDir dir;
  CollectorProcess collector(dir);
  // The single report of this test; the stop message further down must count exactly this one.
  ASSERT_EQ(collector.request("POST", "/api/report", bodyOf(sampleStatus("s1"))).status, 200);

  // A second collector on the same port: one line, status 1, the database untouched.
  TempDir other;
  // Given a database path in a directory of its own, so that the file check below can tell whether
  // this process got as far as creating one. It must not: the port has to be claimed before the
  // database is opened.
  test::ChildProcess second(NODE_COLLECTOR_BINARY,
                            {"-listen", "127.0.0.1:" + std::to_string(collector.port()), "-db",
                             (other.path() / "x.db").string()});
  const auto status = second.waitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  const std::string out = second.drain();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to start: cannot listen on )"
                      R"(127\.0\.0\.1:\d+: address already in use\n)")))
      << out;
  EXPECT_FALSE(std::filesystem::exists(other.path() / "x.db"));

  // A connection kept open and idle does not hold the stop up.
  HttpConnection idle(collector.port());
  idle.send(httpRequest("GET", "/healthz"));
  ASSERT_TRUE(idle.read());
  collector.process().signal(SIGTERM);
  const auto stopped = collector.process().waitExit(10s);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
  // Read after the exit, when the log is complete and includes the closing line with the count.
  const std::string log = collector.process().drain();
  EXPECT_NE(log.find("Stopping on SIGTERM: finishing the requests in progress\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Stopped: 1 reports stored since the start\n"), std::string::npos) << log;
  EXPECT_TRUE(idle.closedWithin(1s));
}

// Reports in flight when the stop signal comes are answered once stored; every one answered 200
// is in the store; the collector ends by itself.
TEST(CollectorProcess, StopFinishesTheReportsInProgress) {
  TempDir dir;
  CollectorProcess collector(dir);
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(collector.port()));
    // A first exchange, so that each connection is open and idle when the burst starts.
    clients.back()->send(httpRequest("GET", "/healthz"));
    ASSERT_TRUE(clients.back()->read());
  }
  // All forty reports are written without waiting for any reply, and the signal follows at once.
  // At that moment some may be stored, some half read and some not yet seen, and the loop below
  // accepts each of these outcomes.
  for (int i = 0; i < kClients; ++i)
    clients[i]->send(
        httpRequest("POST", "/api/report", bodyOf(sampleStatus("burst-" + std::to_string(i)))));
  collector.process().signal(SIGTERM);
  int acknowledged = 0;
  for (auto& c : clients) {
    const auto reply = c->read(5s);
    if (!reply) {
      // Closed before its request was read (the agent reports again), never left hanging.
      EXPECT_TRUE(c->closedWithin(0s)) << "neither answered nor closed";
      continue;
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    // A report stored before the signal was taken is answered as usual; its connection, idle
    // then, is closed by the stop all the same.
    if (reply->header("connection") != "close") {
      EXPECT_TRUE(c->closedWithin(5s)) << "answered before the stop, then left open";
    }
    ++acknowledged;
  }
  const auto stopped = collector.process().waitExit(10s);
  ASSERT_TRUE(stopped) << "still running after the stop signal";
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);

  auto store = store::openStore(collector.db());
  ASSERT_TRUE(store);
  auto latest = (*store)->latest();
  ASSERT_TRUE(latest);
  // Each client reports as a node of its own, burst-0 to burst-39, so latest() has one entry per
  // stored report. The store may hold more than was acknowledged, say 36 against 35, if a reply
  // was lost on the way, but never fewer. The log line must give the store's number, not the
  // client's.
  EXPECT_GE(static_cast<int>(latest->size()), acknowledged);
  EXPECT_NE(collector.process().drain().find("Stopped: " + std::to_string(latest->size()) +
                                             " reports stored"),
            std::string::npos);
}

TEST(CollectorProcess, CommandLineErrorsEndWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    // The whole first line of output, or empty where only its beginning is fixed: the text after
    // "not a regular expression" is left open.
    std::string message;
  } cases[] = {
      {{"-listen", "8080"},
       "invalid value \"8080\" for flag -listen: want HOST:PORT ([ADDRESS]:PORT for IPv6)"},
      {{"-stale-after", "0s"}, "invalid value \"0s\" for flag -stale-after: must be positive"},
      {{"-max-body", "12"},
       "invalid value \"12\" for flag -max-body: must be from 1024 to 1073741824"},
      {{"-threads", "x"}, "invalid value \"x\" for flag -threads: parse error"},
      {{"-group-by", "("}, ""},
      {{"-tls-cert", "c.pem"},
       "invalid value \"c.pem\" for flag -tls-cert: -tls-cert and -tls-key go together"},
      {{"-max-connections-per-address", "0"},
       "invalid value \"0\" for flag -max-connections-per-address: must be from 1 to 1000000"},
      {{"-public-name", "collector.example.net:8080"},
       "invalid value \"collector.example.net:8080\" for flag -public-name: want a host name "
       "(letters, digits, \"-\" and \".\"), without a port"},
      {{"-nope"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    test::ChildProcess p(NODE_COLLECTOR_BINARY, c.args);
    const auto status = p.waitExit();
    ASSERT_TRUE(status);
    // args[0] labels a failure, so every case needs at least one argument.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << c.args[0];
    const std::string out = p.drain();
    const std::string first = out.substr(0, out.find('\n'));
    if (c.message.empty())
      EXPECT_EQ(first.rfind("invalid value \"(\" for flag -group-by: not a regular expression", 0),
                0u)
          << first;
    else
      EXPECT_EQ(first, c.message);
    // The leading newline requires the usage to start on a line after the message, not to replace
    // it.
    EXPECT_NE(out.find("\nUsage of "), std::string::npos);
  }
  // Help that was asked for is a success: the same kind of usage text, but with status 0 instead
  // of 2.
  test::ChildProcess help(NODE_COLLECTOR_BINARY, {"--help"});
  const auto status = help.waitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string usage = help.drain();
  for (const char* line :
       {"  -listen HOST:PORT\n", "  -db FILE\n", "  -auth-file FILE\n", "  -stale-after duration\n",
        "(default \"localhost:8080\")", "(default 30s)", "(default 1048576)"})
    EXPECT_NE(usage.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace nodeagent::collector

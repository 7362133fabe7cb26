// The built collector against clients that try to use it up without a right to: bodies announced
// and never sent without credentials, a flood of wrong passwords, clients that never read their
// answers, connections that take every slot and idle. Each run has an agent beside the
// attackers, on an address of its own (all of 127/8 is loopback), whose reports must all get in;
// the refusals show in /metrics by reason.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/basic_auth.hpp"
#include "support/collector_process.hpp"
#include "support/report_load.hpp"

namespace nodeagent::fault {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::basic;
using test::CollectorProcess;
using test::HttpConnection;
using test::httpRequest;
using test::ReportLoad;
using test::TempDir;

const std::string kAgentAddress = "127.0.0.200";
// A sanitizer build's collector holds freed memory back on purpose: its memory is not measured.
constexpr bool kMeasureMemory = !NODE_AGENT_SANITIZED;
// "At once" for an answer amid a flood: 1 s, some hundred times what one takes; a sanitized build
// does every step, the flood's own work included, several times slower.
constexpr auto kAtOnce = NODE_AGENT_SANITIZED ? 3s : 1s;

// The value of the sample NAME (with its labels, as written) in a /metrics body; -1 when absent.
long long sample(const std::string& metrics, const std::string& name) {
  const std::size_t at = metrics.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stoll(metrics.substr(at + name.size() + 2));
}

std::string refused(const std::string& reason) {
  return "nodeagent_collector_requests_refused_total{reason=\"" + reason + "\"}";
}

std::size_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// The process's open sockets: its listener and its connections.
std::size_t sockets(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

std::string fromAddress(int n) {
  return "127.0." + std::to_string(n / 250) + "." + std::to_string(2 + n % 250);
}

// --- Bodies before credentials -----------------------------------------------------------------

// Connections without credentials that announce the largest body and send nothing are answered
// 401 at once and hold no body memory; renewed every 9 s, as an attacker would before the read
// limit ends them, they keep no agent out. An address with credentials gets its share of the
// body memory and no more.
TEST(CollectorAdmission, RequestsNotYetAdmittedHoldNoBodyMemory) {
  TempDir dir;
  if (!test::htpasswd(dir, "-B -c", "agent", "agent-pw"))
    GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  CollectorProcess collector(dir, {"-auth-file", (dir.path() / "users").string()});
  ASSERT_NE(collector.port(), 0);
  const std::uint16_t port = collector.port();
  const std::vector<std::string> credentials = {basic("agent", "agent-pw")};
  ReportLoad agent(port, 2, "agent", 100ms, credentials, kAgentAddress);
  ASSERT_TRUE(agent.waitFor(200, 4, 20s)) << agent.summary();
  const auto before = agent.tally();

  const std::string announced =
      "POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n";
  const std::string chunked =
      "POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<std::unique_ptr<HttpConnection>> holders;
  int unauthorized = 0;
  for (int round = 0; round < 3; ++round) {
    holders.clear();
    for (int i = 0; i < 64; ++i) {
      holders.push_back(std::make_unique<HttpConnection>(port, "127.0.0.2"));
      holders.back()->send(i % 2 == 0 ? announced : chunked);
    }
    for (auto& h : holders) {
      const auto reply = h->read(2s);
      if (reply && reply->status == 401) ++unauthorized;
    }
    std::this_thread::sleep_for(9s);
  }
  holders.clear();
  const auto during = agent.tally();
  EXPECT_EQ(unauthorized, 3 * 64) << "a request without credentials was not refused at once";
  EXPECT_EQ(during.unavailable, before.unavailable) << agent.summary();
  EXPECT_EQ(during.other, 0u) << agent.summary();
  EXPECT_EQ(during.noAnswer, 0u) << agent.summary();
  EXPECT_GE(during.ok - before.ok, 50u) << agent.summary();

  // With credentials, one address may hold its share of body memory (8 MiB: eight bodies of
  // 1 MiB) and is refused beyond it; the agent's small bodies still find room.
  std::vector<std::unique_ptr<HttpConnection>> greedy;
  int share = 0;
  int beyond = 0;
  for (int i = 0; i < 64; ++i) {
    greedy.push_back(std::make_unique<HttpConnection>(port, "127.0.0.3"));
    greedy.back()->send("POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\n" + credentials[0] +
                        "\r\nContent-Length: 1048576\r\n\r\n");
  }
  for (auto& g : greedy) {
    const auto reply = g->read(1s);
    if (!reply) {
      ++share;
      continue;
    }
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body,
              "too many request bodies in flight from this address, try again later\n");
    ++beyond;
  }
  EXPECT_EQ(share, 8);
  EXPECT_EQ(beyond, 56);
  EXPECT_TRUE(agent.waitFor(200, 10, 5s)) << agent.summary();
  greedy.clear();
  agent.stop();
  std::printf("agent: %s\n", agent.summary().c_str());
  EXPECT_EQ(agent.tally().unavailable, before.unavailable) << agent.summary();

  const std::string metrics = collector.request("GET", "/metrics", "", credentials).body;
  EXPECT_GE(sample(metrics, refused("unauthorized")), 3 * 64) << metrics;
  EXPECT_EQ(sample(metrics, refused("bodies_per_address")), 56) << metrics;
  EXPECT_GE(sample(metrics, "nodeagent_collector_reports_rejected_total{reason=\"unauthorized\"}"),
            3 * 64);
}

// --- Wrong passwords ---------------------------------------------------------------------------

// 400 connections from 20 addresses post with wrong passwords as fast as they are answered.
// Agents whose credentials were never checked (as after a restart) are answered 200 within
// their read limit, and history queries are served: password checks have threads of their own,
// and an address that keeps failing is refused before its guesses cost a hash.
TEST(CollectorAdmission, AFloodOfWrongPasswordsStarvesNoAgentAndNoQuery) {
  TempDir dir;
  constexpr int kAgents = 8;
  // bcrypt at cost 10 (some 50 ms a check), what an operator may well choose.
  bool written = test::htpasswd(dir, "-B -C 10 -c", "viewer", "viewer-pw");
  for (int i = 0; written && i < kAgents; ++i)
    written =
        test::htpasswd(dir, "-B -C 10", "agent-" + std::to_string(i), "pw-" + std::to_string(i));
  if (!written) GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  CollectorProcess collector(dir, {"-auth-file", (dir.path() / "users").string()});
  ASSERT_NE(collector.port(), 0);
  const std::uint16_t port = collector.port();
  const std::string viewer = basic("viewer", "viewer-pw");
  // The viewer is checked once before the flood, and so remembered.
  ASSERT_EQ(collector.request("GET", "/api/nodes", "", {viewer}).status, 200);

  std::atomic<bool> stop{false};
  std::atomic<long> floodAnswers{0};
  std::vector<std::jthread> flood;
  for (int i = 0; i < 400; ++i) {
    flood.emplace_back([&, i] {
      const std::string from = fromAddress(i / 20);
      const std::string request = httpRequest("POST", "/api/report", test::loadBody("x", 1),
                                              {basic("agent-0", "guess-" + std::to_string(i))});
      std::unique_ptr<HttpConnection> c;
      while (!stop) {
        if (!c) c = std::make_unique<HttpConnection>(port, from);
        const auto reply = c->send(request) ? c->read(15s) : std::nullopt;
        if (reply) ++floodAnswers;
        if (!reply || reply->header("connection") == "close") c.reset();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::this_thread::sleep_for(2s);

  for (int i = 0; i < kAgents; ++i) {
    const std::string name = "agent-" + std::to_string(i);
    const auto start = Clock::now();
    const auto report = test::exchange(port, "POST", "/api/report", test::loadBody(name, 1),
                                       {basic(name, "pw-" + std::to_string(i))}, kAgentAddress);
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(report) << name << ": no answer within 10 s";
    EXPECT_EQ(report->status, 200) << name << ": " << report->body;
    EXPECT_LT(waited, 5s) << name;
    const auto history =
        test::exchange(port, "GET", "/api/nodes/" + name + "/reports", "", {viewer}, "127.0.0.201");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->status, 200) << history->body;
    std::this_thread::sleep_for(1s);
  }
  stop = true;
  flood.clear();
  std::printf("%ld answers to the flood\n", floodAnswers.load());

  const std::string metrics = collector.request("GET", "/metrics", "", {viewer}).body;
  EXPECT_GT(sample(metrics, refused("password_backoff")), 0) << metrics;
  EXPECT_GT(sample(metrics, refused("unauthorized")), 0) << metrics;
}

// --- Clients that never read -------------------------------------------------------------------

// 10,000 nodes in the fleet, then clients that ask for the whole fleet or /metrics and never
// read: HTTP/1.0 ones (no chunks) and HTTP/1.1 ones. The answers they have not taken hold one
// budget for the whole process, so the collector's resident memory, measured from outside, stays
// within its bound; each such client is dropped after the write limit; an agent's report and a
// node's latest report are answered at once meanwhile.
TEST(CollectorAdmission, ClientsThatNeverReadHoldABoundedAmountOfMemory) {
  TempDir dir;
  CollectorProcess collector(dir, {"-write-timeout", "4s", "-stale-after", "1h"});
  ASSERT_NE(collector.port(), 0);
  const std::uint16_t port = collector.port();
  {
    std::vector<std::jthread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < 16; ++w) {
      writers.emplace_back([&, w] {
        HttpConnection c(port);
        for (int n = w; n < 10000; n += 16) {
          char name[24];
          std::snprintf(name, sizeof name, "node-%05d", n);
          const auto reply = c.send(httpRequest("POST", "/api/report", test::loadBody(name, 1)))
                                 ? c.read()
                                 : std::nullopt;
          if (!reply || reply->status != 200) ++failed;
        }
      });
    }
    writers.clear();
    ASSERT_EQ(failed, 0);
  }
  const std::size_t baseline = residentKiB(collector.process().pid());
  // The writers' connections are gone (a loaded machine may take a while to close them): the
  // one open is the question's own. Counted with them, the sockets below would be back to
  // their number while readers are still connected.
  for (int i = 0; i < 50; ++i) {
    if (sample(collector.request("GET", "/metrics").body, "nodeagent_collector_open_connections") <=
        1)
      break;
    std::this_thread::sleep_for(100ms);
  }
  const std::size_t socketsBefore = sockets(collector.process().pid());
  // Well above what the collector needs at 10,000 nodes with every answer budget in use, far
  // below a document per client (some 9 MB each).
  constexpr std::size_t kBoundKiB = 256 * 1024;
  std::printf("resident with 10,000 nodes: %zu KiB\n", baseline);

  struct Kind {
    std::string request;
    int clients;
  } kinds[] = {
      {"GET /api/nodes HTTP/1.0\r\n\r\n", 300},
      {"GET /metrics HTTP/1.0\r\n\r\n", 100},
      {httpRequest("GET", "/api/nodes"), 200},
  };
  std::vector<std::unique_ptr<HttpConnection>> readers;
  std::size_t peak = baseline;
  int n = 0;
  for (const Kind& kind : kinds) {
    for (int i = 0; i < kind.clients; ++i, ++n) {
      readers.push_back(std::make_unique<HttpConnection>(port, fromAddress(n / 50), 4096));
      readers.back()->send(kind.request);
      if (n % 50 == 49) {
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, residentKiB(collector.process().pid()));
        // Stop early rather than take the machine's memory.
        if (kMeasureMemory) {
          ASSERT_LT(peak, kBoundKiB) << "after " << n + 1 << " clients that never read";
        }
      }
    }
  }

  // Meanwhile an agent's report and a node's latest report are answered at once.
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    const auto report = test::exchange(port, "POST", "/api/report", test::loadBody("node-00001", 2),
                                       {}, kAgentAddress);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 200);
    EXPECT_LT(Clock::now() - start, kAtOnce);
    start = Clock::now();
    const auto latest =
        test::exchange(port, "GET", "/api/nodes/node-00002/latest", "", {}, kAgentAddress);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->status, 200);
    EXPECT_LT(Clock::now() - start, kAtOnce);
    peak = std::max(peak, residentKiB(collector.process().pid()));
    std::this_thread::sleep_for(300ms);
  }
  // Every one of them is dropped once its write limit has passed: the collector's sockets are
  // back to what they were before them.
  std::size_t open = 0;
  for (int i = 0; i < 60; ++i) {
    peak = std::max(peak, residentKiB(collector.process().pid()));
    open = sockets(collector.process().pid());
    if (open <= socketsBefore) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LE(open, socketsBefore) << "clients that never read are still connected";
  std::printf("resident: %zu KiB at the start, %zu KiB at the peak\n", baseline, peak);
  if (kMeasureMemory) {
    EXPECT_LT(peak, kBoundKiB);
  }
  const std::string metrics = collector.request("GET", "/metrics").body;
  EXPECT_GE(sample(metrics, "nodeagent_collector_answers_dropped_total"), 600) << metrics;
}

// --- Connection slots --------------------------------------------------------------------------

// Every slot taken by connections that asked once and idle: they give way, oldest first, so an
// agent's report gets in. An address has its share of the slots and no more; when every slot is
// busy, a new connection is refused at once, and the log and /metrics say which limit refused.
// An address at its share of slots: its own connection idle longest gives way to its new one
// (many agents behind one NAT address keep idle connections; none is locked out by them).
TEST(CollectorAdmission, AnAddressAtItsShareGivesWayWithItsOwnIdleConnections) {
  TempDir dir;
  CollectorProcess collector(dir, {"-max-connections-per-address", "5"});
  ASSERT_NE(collector.port(), 0);
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(collector.port(), "127.0.0.6"));
    idle.back()->send(httpRequest("GET", "/healthz"));
    const auto reply = idle.back()->read(2s);
    ASSERT_TRUE(reply && reply->status == 200) << "connection " << i;
  }
  // Another address's idle connection is not the one to go.
  HttpConnection other(collector.port(), "127.0.0.7");
  other.send(httpRequest("GET", "/healthz"));
  ASSERT_TRUE(other.read(2s));
  const auto reply = test::exchange(collector.port(), "GET", "/healthz", {}, {}, "127.0.0.6");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(idle.front()->closedWithin(2s));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closedWithin(0s)) << i;
  EXPECT_FALSE(other.closedWithin(0s));
  const std::string metrics = collector.request("GET", "/metrics").body;
  EXPECT_GE(sample(metrics, "nodeagent_collector_idle_connections_closed_total"), 1) << metrics;
  EXPECT_EQ(sample(metrics, refused("connection_slots_per_address")), 0) << metrics;
}

TEST(CollectorAdmission, IdleConnectionsGiveWayAndEachAddressHasItsShareOfSlots) {
  TempDir dir;
  CollectorProcess collector(dir, {"-max-connections", "200", "-max-connections-per-address", "120",
                                   "-read-timeout", "4s"});
  ASSERT_NE(collector.port(), 0);
  const std::uint16_t port = collector.port();
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port, i < 100 ? "127.0.0.2" : "127.0.0.3"));
    idle.back()->send(httpRequest("GET", "/healthz"));
    const auto reply = idle.back()->read(2s);
    ASSERT_TRUE(reply && reply->status == 200) << "connection " << i;
  }
  for (int i = 0; i < 3; ++i) {
    const auto reply = test::exchange(port, "POST", "/api/report",
                                      test::loadBody("agent", static_cast<std::uint64_t>(i + 1)),
                                      {}, kAgentAddress);
    ASSERT_TRUE(reply) << "report " << i;
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  // The oldest gave way.
  EXPECT_TRUE(idle.front()->closedWithin(2s));
  EXPECT_FALSE(idle.back()->closedWithin(0s));

  // Busy connections (a header block begun) of one address: beyond its share refused at once.
  std::vector<std::unique_ptr<HttpConnection>> busy;
  int refusedHere = 0;
  // (The first 120 have begun their header blocks before the rest come: a connection that sent
  // nothing yet is idle, and would give way to its address's next one.)
  for (int i = 0; i < 130; ++i) {
    if (i == 120) std::this_thread::sleep_for(500ms);
    busy.push_back(std::make_unique<HttpConnection>(port, "127.0.0.4"));
    busy.back()->send("GET /healthz HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(300ms);
  for (auto& b : busy) {
    const auto reply = b->read(5ms);
    if (!reply) continue;
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "too many connections from this address\n");
    ++refusedHere;
  }
  EXPECT_EQ(refusedHere, 10);
  // The rest of the slots busy too: a new connection is refused, whatever its address.
  for (int i = 0; i < 80; ++i) {
    busy.push_back(std::make_unique<HttpConnection>(port, "127.0.0.5"));
    busy.back()->send("GET /healthz HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(200ms);
  {
    HttpConnection late(port, kAgentAddress);
    const auto reply = late.read(2s);
    ASSERT_TRUE(reply) << "refused without an answer";
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "too many connections\n");
  }
  busy.clear();
  // Once the busy ones are gone, the agent gets in again.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    const auto reply =
        test::exchange(port, "POST", "/api/report", test::loadBody("agent", 10), {}, kAgentAddress);
    served = reply && reply->status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);

  const std::string metrics = collector.request("GET", "/metrics").body;
  EXPECT_GE(sample(metrics, "nodeagent_collector_idle_connections_closed_total"), 3) << metrics;
  EXPECT_EQ(sample(metrics, refused("connection_slots_per_address")), 10) << metrics;
  EXPECT_GE(sample(metrics, refused("connection_slots")), 1) << metrics;
  collector.process().signal(SIGTERM);
  ASSERT_TRUE(collector.process().waitExit(40s));
  const std::string log = collector.process().drain();
  EXPECT_NE(log.find("Connection refused: 120 connections open from 127.0.0.4 "
                     "(-max-connections-per-address)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connection refused: 200 connections open (-max-connections)"),
            std::string::npos)
      << log;
}

// Silent TCP connections to an HTTPS collector give way to a TLS client when slots run short;
// a TLS client refused for slots gets a TLS alert rather than a bare closed socket.
TEST(CollectorAdmission, SilentConnectionsGiveWayToTlsClients) {
  TempDir dir;
  const std::string cert = dir.str() + "/cert.pem", key = dir.str() + "/key.pem";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj /CN=localhost -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  CollectorProcess collector(dir, {"-tls-cert", cert, "-tls-key", key, "-max-connections", "20",
                                   "-max-connections-per-address", "10", "-max-body", "65536"});
  ASSERT_NE(collector.port(), 0);
  std::vector<std::unique_ptr<HttpConnection>> silent;
  for (int i = 0; i < 20; ++i)
    silent.push_back(
        std::make_unique<HttpConnection>(collector.port(), i < 10 ? "127.0.0.3" : "127.0.0.2"));
  std::this_thread::sleep_for(200ms);
  const std::string url = "https://127.0.0.1:" + std::to_string(collector.port()) + "/healthz";
  auto curl = [&](const std::string& from) {
    const std::string out = dir.str() + "/curl.out";
    const std::string command = "curl -sS -k -m 5 --interface " + from +
                                " -o /dev/null -w '%{http_code}' " + url + " >" + out + " 2>&1";
    const auto start = Clock::now();
    std::system(command.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_pair(text, Clock::now() - start);
  };
  const auto [served, took] = curl(kAgentAddress);
  EXPECT_EQ(served, "200") << served;
  EXPECT_LT(took, 2s);
  // 127.0.0.2's silent connections give way to its own new ones, each beginning a body it never
  // ends: with its ten slots busy, the next is refused, with an alert the client can name.
  const std::string upload = "sleep 6 | curl -sS -k -m 8 --interface 127.0.0.2 -o /dev/null -T - " +
                             url.substr(0, url.rfind('/')) + "/api/report >/dev/null 2>&1 &";
  std::string uploads;
  for (int i = 0; i < 10; ++i) uploads += upload + "\n";
  ASSERT_EQ(std::system(uploads.c_str()), 0);
  std::this_thread::sleep_for(1500ms);
  const auto [refusedText, refusedTook] = curl("127.0.0.2");
  EXPECT_NE(refusedText.find("alert internal error"), std::string::npos) << refusedText;
  EXPECT_LT(refusedTook, 2s);
}

}  // namespace
}  // namespace nodeagent::fault

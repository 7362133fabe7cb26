// The built agent against a collector, a node and an echo service that misbehave in turn, and a
// disk path whose statfs never returns. Each run checks from outside that the agent stays up,
// logs exactly one report line per cycle, ends every cycle within the sum of the bounds that can
// apply to it, starts cycles on the interval grid (at once after an overrun, never in a burst),
// and that the reports carry the fallback values while a peer misbehaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_ws_node.hpp"
#include "support/fault_agent.hpp"
#include "support/fault_http_peer.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent::test {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using test::Reply;

constexpr auto kInterval = 2s;
// How far an observed start may lie from where the schedule puts it: the test reads the agent's
// lines and requests a little late, and the machine may be busy.
constexpr double kTolerance = 0.45;
// The CPU probe samples for one second before anything goes out.
constexpr double kCpuSample = 1.0;
// The documented bounds, in seconds: one report exchange, the public-address request, one node
// call, and a stream's re-establishment.
constexpr double kReport = 30;
constexpr double kEcho = 10;
constexpr double kNodeCall = 30;
constexpr double kRedial = 10;
// Added to every cycle's bound: start-up of a slow (sanitized) build and a busy machine.
constexpr double kSlack = 2.5;

constexpr const char* kHeaderPattern = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::regex kHeader(kHeaderPattern);
constexpr std::string_view kSuccess = "Successfully reported status";
constexpr std::string_view kFailure = "Failed to report to server: ";
const std::string kEchoAddress = "203.0.113.7";

double since(Clock::time_point origin, Clock::time_point t) { return Seconds(t - origin).count(); }

// The JSON-RPC id of a request body, as text.
std::string idOf(const std::string& body) {
  auto start = body.find("\"id\":");
  if (start == std::string::npos) return "";
  start += 5;
  return body.substr(start, body.find_first_of(",}", start) - start);
}

std::string rpcAnswer(const std::string& id, const std::string& result = "\"0x10\"") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

// ------------------------------------------------------------------------------------------
// One cycle as seen from outside.

struct Cycle {
  int n = 0;
  Clock::time_point start;  // estimated from its first request
  Clock::time_point end;    // when its report line came
  std::string message;      // the report line without its header
  std::vector<Arrival> collector, echo, node;

  bool succeeded() const { return message == kSuccess; }
  // The report body of the cycle's first request to the collector.
  boost::json::object report() const {
    if (collector.empty()) return {};
    boost::system::error_code ec;
    auto value = boost::json::parse(collector.front().request.body, ec);
    if (ec || !value.is_object()) return {};
    return value.as_object();
  }
  std::string field(const char* key) const {
    auto body = report();
    auto* v = body.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "<no " + std::string(key) + ">";
  }
  double length() const { return Seconds(end - start).count(); }
};

struct Phase {
  std::string name;
  std::function<void()> apply;  // sets up the peers for this cycle, before it starts
  // Documented bounds that this cycle may use up, after the CPU sample.
  double bound = 0;
  // Known wait before the cycle's first request beyond the CPU sample (a hung disk path).
  double firstRequestAfter = 0;
  std::function<void(const Cycle&)> check;
  // Requests the collector may get in this cycle: one report, never sent twice; more only
  // along redirects.
  std::size_t maxReports = 1;
};

struct Peers {
  FaultHttpPeer* collector = nullptr;
  FaultHttpPeer* echo = nullptr;
  FaultHttpPeer* node = nullptr;  // only for a node over HTTP
};

std::vector<Arrival> during(const FaultHttpPeer* peer, Clock::time_point from,
                            Clock::time_point to) {
  std::vector<Arrival> out;
  if (peer == nullptr) return out;
  for (auto& a : peer->arrivals())
    if (a.at > from && a.at <= to) out.push_back(a);
  return out;
}

// Runs the agent through PHASES, one cycle each, and checks what every run must hold.
// Returns the cycles for checks of their own.
// RELEASE, when given, runs once the agent has been sent SIGKILL, before it is waited for.
std::vector<Cycle> runPhases(const std::vector<std::string>& args, const std::string& echoUrl,
                             const Peers& peers, std::vector<Phase> phases,
                             const std::function<void()>& release = {}) {
  if (!phases.empty() && phases[0].apply) phases[0].apply();
  AgentRun agent(NODE_AGENT_BINARY, args, {"TZ=UTC", "PUBLIC_IP_URL=" + echoUrl});

  std::vector<Cycle> cycles;
  if (!agent.waitForLines(2, 20s)) {
    ADD_FAILURE() << "no start lines; the agent " << (agent.alive() ? "runs" : agent.describeEnd())
                  << "\n"
                  << agent.partial();
    return cycles;
  }
  const Clock::time_point t0 = agent.lines()[1].at;  // the ticker is created right after

  for (std::size_t i = 0; i < phases.size(); ++i) {
    const double limit = kCpuSample + phases[i].bound + phases[i].firstRequestAfter + 10 * kSlack;
    if (!agent.waitForLines(i + 3, Seconds(limit + Seconds(kInterval).count()))) {
      ADD_FAILURE() << "cycle " << i + 1 << " (" << phases[i].name
                    << ") logged no report line within " << limit << " s; the agent "
                    << (agent.alive() ? "runs" : agent.describeEnd());
      break;
    }
    if (i + 1 < phases.size() && phases[i + 1].apply) phases[i + 1].apply();
  }
  EXPECT_TRUE(agent.alive()) << "the agent " << agent.describeEnd();
  auto lines = agent.lines();
  agent.signalKill();
  if (release) release();
  agent.kill();

  // Every line is dated; after the two start lines come report lines only.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i].text, kHeader)) << "line " << i << ": " << lines[i].text;
    if (i < 2) continue;
    std::string message = lines[i].text.substr(std::min<std::size_t>(20, lines[i].text.size()));
    EXPECT_TRUE(message == kSuccess || message.rfind(kFailure, 0) == 0)
        << "line " << i << " is no report line: " << lines[i].text;
  }

  Clock::time_point previousEnd = t0;
  for (std::size_t i = 0; i + 2 < lines.size() && i < phases.size(); ++i) {
    Cycle c;
    c.n = static_cast<int>(i + 1);
    c.end = lines[i + 2].at;
    c.message = lines[i + 2].text.substr(std::min<std::size_t>(20, lines[i + 2].text.size()));
    c.collector = during(peers.collector, previousEnd, c.end);
    c.echo = during(peers.echo, previousEnd, c.end);
    c.node = during(peers.node, previousEnd, c.end);
    std::optional<Clock::time_point> first;
    for (auto* list : {&c.collector, &c.echo, &c.node})
      if (!list->empty() && (!first || list->front().at < *first)) first = list->front().at;
    const double offset = kCpuSample + phases[i].firstRequestAfter;
    c.start = first ? *first - std::chrono::duration_cast<Clock::duration>(Seconds(offset))
                    : previousEnd;  // nothing reached a peer: assume it started at once
    cycles.push_back(c);
    previousEnd = c.end;
  }

  // One report line per cycle: the node sees request id N only during cycle N.
  for (const auto& c : cycles)
    for (const auto& a : c.node)
      EXPECT_EQ(idOf(a.request.body), std::to_string(c.n))
          << "cycle " << c.n << " (" << phases[c.n - 1].name << "): node request outside its cycle";

  for (const auto& c : cycles)
    EXPECT_LE(c.collector.size(), phases[c.n - 1].maxReports)
        << "cycle " << c.n << " (" << phases[c.n - 1].name
        << "): the collector got the report more than once";

  // Bounds: no cycle outlasts the sum of the bounds that may apply to it.
  for (const auto& c : cycles) {
    const Phase& p = phases[c.n - 1];
    EXPECT_LE(c.length(), kCpuSample + p.firstRequestAfter + p.bound + kSlack)
        << "cycle " << c.n << " (" << p.name << ") took " << c.length() << " s";
  }

  // Schedule: ticks fall due at t0 + k * interval; a cycle starts at once when a tick fell due
  // during the one before, else at the first tick after it ended; never in a burst.
  const double interval = Seconds(kInterval).count();
  bool previousAtOnce = false;
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    const Cycle& c = cycles[i];
    const std::string what = "cycle " + std::to_string(c.n) + " (" + phases[i].name + ")";
    const double s = since(t0, c.start);
    if (i == 0) {
      EXPECT_NEAR(s, 0, kTolerance) << what << " did not start right after start-up";
      continue;
    }
    const double previousStart = since(t0, cycles[i - 1].start);
    const double previousEnd = since(t0, cycles[i - 1].end);
    const double nearestTick = std::round(s / interval) * interval;
    const bool atOnce = std::abs(s - previousEnd) <= kTolerance;
    const bool onGrid = std::abs(s - nearestTick) <= kTolerance;
    EXPECT_TRUE(atOnce || onGrid) << what << " started at " << s << " s, neither at once after "
                                  << previousEnd << " s nor on the grid";
    // The first tick after the one that the previous cycle's start used up. A previous start at
    // once close to a tick leaves open whether that tick was used: no judgement then.
    const double tickBeforePrevious = std::round(previousStart / interval) * interval;
    const bool previousNearTick = std::abs(previousStart - tickBeforePrevious) <= kTolerance;
    const double firstTick = previousNearTick
                                 ? tickBeforePrevious + interval
                                 : (std::floor(previousStart / interval) + 1) * interval;
    const bool judge = !(previousNearTick && previousAtOnce);
    previousAtOnce = atOnce;
    if (!judge) continue;
    if (firstTick < previousEnd - kTolerance) {
      EXPECT_TRUE(atOnce) << what << ": a tick fell due during the cycle before, yet it started at "
                          << s << " s, not at once after " << previousEnd << " s";
    } else if (firstTick > previousEnd + kTolerance) {
      EXPECT_NEAR(s, firstTick, kTolerance) << what << ": expected on the first tick after "
                                            << previousEnd << " s (a burst or a skipped tick)";
    }
  }

  for (const auto& c : cycles)
    std::printf(
        "cycle %2d  %7.2f s to %7.2f s  %s\n  log: %s\n  height: %.160s  public_ip: %s  requests: "
        "%zu %zu %zu\n",
        c.n, since(t0, c.start), since(t0, c.end), phases[c.n - 1].name.c_str(), c.message.c_str(),
        c.field("height").c_str(), c.field("public_ip").c_str(), c.collector.size(), c.echo.size(),
        c.node.size());
  for (const auto& c : cycles) {
    SCOPED_TRACE("cycle " + std::to_string(c.n) + " (" + phases[c.n - 1].name + "): " + c.message);
    if (phases[c.n - 1].check) phases[c.n - 1].check(c);
  }
  return cycles;
}

// ------------------------------------------------------------------------------------------
// Behaviours.

Act echoAnswer() { return Act::ok(kEchoAddress + "\n"); }

// Answers every request with ACT, which is shared rather than copied into the handler.
void answerWith(FaultHttpPeer& peer, std::shared_ptr<const Act> act) {
  peer.setHandler([act](const RecordedRequest&) { return *act; });
}

// A node over HTTP that answers every call with the block 16.
FaultHttpPeer::Handler goodNode() {
  return [](const RecordedRequest& r) { return Act::ok(rpcAnswer(idOf(r.body))); };
}

// An answer whose headers promise more body than comes before the connection is reset.
Act resetMidAnswer(std::string partialBody) {
  Act a;
  a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + partialBody;
  a.reset = true;
  return a;
}

Act garbage() {
  Act a;
  a.bytes = "SSH-2.0-OpenSSH_9.2\r\n\x01\x02\x03 this is no HTTP\r\n\r\n";
  a.close = true;
  return a;
}

Act endless(std::string head, std::string chunk) {
  Act a;
  a.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + head;  // ends at close
  a.endless = std::move(chunk);
  return a;
}

Act redirectTo(int code, std::string location) {
  return Act::answer(Reply::redirect(code, std::move(location)));
}

void expectReported(const Cycle& c) { EXPECT_TRUE(c.succeeded()); }

void expectFetchError(const Cycle& c, const std::string& pattern = "") {
  const std::string height = c.field("height");
  EXPECT_EQ(height.rfind("fetch error:", 0), 0u) << height;
  if (!pattern.empty()) {
    EXPECT_TRUE(std::regex_search(height, std::regex(pattern))) << height;
  }
}

void expectFailedPost(const Cycle& c, const std::string& pattern) {
  EXPECT_EQ(c.message.rfind("Failed to report to server: failed to post to server: Post \"", 0),
            0u);
  EXPECT_TRUE(std::regex_search(c.message, std::regex(pattern))) << c.message;
}

// The time-out texts name the limit: "... within 30s".
const std::string kTimedOut30 = R"(within[^0-9]*30 ?s)";
const std::string kTimedOut10 = R"(within[^0-9]*10 ?s)";

// ------------------------------------------------------------------------------------------

// Collector, echo service and a node over HTTP misbehave in turn: refused connections, slow
// answers, resets in mid-answer, bytes that are no HTTP, huge and endless bodies, redirect
// loops, and at last all three hang in one cycle.
TEST(FaultRun, HttpPeersMisbehaveInTurn) {
  FaultHttpPeer collector, echo, node;
  // More than any cap the agent keeps; built once here, since building them between two cycles
  // can take longer than the gap (with the sanitizers).
  const std::string big(40 << 20, ' ');
  const auto hugeNodeAnswer =
      std::make_shared<const Act>(Act::ok(R"({"jsonrpc":"2.0","id":1,"result":")" + big));
  const auto hugeEchoAnswer = std::make_shared<const Act>(Act::ok(std::string(1 << 20, '7')));
  const auto hugeCollectorAnswer = std::make_shared<const Act>(Act::ok(big));

  auto normal = [&] {
    for (auto* p : {&collector, &echo, &node}) p->listen();
    collector.always(Act::ok());
    echo.always(echoAnswer());
    node.setHandler(goodNode());
  };
  auto good = [&](std::string name) {
    return Phase{std::move(name), normal, 1, 0, [](const Cycle& c) {
                   expectReported(c);
                   EXPECT_EQ(c.field("height"), "16");
                   EXPECT_EQ(c.field("public_ip"), kEchoAddress);
                 }};
  };
  std::vector<Phase> phases = {
      good("all answer"),
      {"node and echo service refuse connections",
       [&] {
         normal();
         node.refuse();
         echo.refuse();
       },
       1, 0,
       [&](const Cycle& c) {
         expectReported(c);
         expectFetchError(c, "^fetch error:Post \"" + node.url() + "\": .*");
         EXPECT_EQ(c.field("public_ip"), "unknown");
       }},
      {"collector refuses connections",
       [&] {
         normal();
         collector.refuse();
       },
       1, 0,
       [&](const Cycle& c) {
         expectFailedPost(c, "Post \"" + collector.url() + "/api/report\": .+");
       }},
      {"all three answer slowly",
       [&] {
         normal();
         collector.always(Act::ok().after(1500ms));
         echo.always(echoAnswer().after(1500ms));
         node.setHandler([](const RecordedRequest& r) {
           return Act::ok(rpcAnswer(idOf(r.body))).after(2000ms);
         });
       },
       6, 0,
       [](const Cycle& c) {
         expectReported(c);
         EXPECT_EQ(c.field("height"), "16");
         EXPECT_EQ(c.field("public_ip"), kEchoAddress);
         EXPECT_GE(c.length(), kCpuSample + 5) << "the slow answers were awaited";
       }},
      {"node and echo service reset in mid-answer",
       [&] {
         normal();
         node.always(resetMidAnswer(R"({"jsonrpc":"2.0","id":)"));
         echo.always(resetMidAnswer("203.0"));
       },
       1, 0,
       [](const Cycle& c) {
         expectReported(c);
         expectFetchError(c);
         EXPECT_EQ(c.field("public_ip"), "unknown");
       }},
      {"collector resets in mid-answer",
       [&] {
         normal();
         Act a;
         a.bytes = "HTTP/1.1 20";
         a.reset = true;
         collector.always(a);
       },
       1, 0, [&](const Cycle& c) { expectFailedPost(c, "/api/report\": .+"); }},
      {"node and echo service answer bytes that are no HTTP",
       [&] {
         normal();
         node.always(garbage());
         echo.always(garbage());
       },
       1, 0,
       [&](const Cycle& c) {
         expectReported(c);
         expectFetchError(c, "^fetch error:Post \"" + node.url() + "\": .+");
         EXPECT_EQ(c.field("public_ip"), "unknown");
       }},
      {"collector answers bytes that are no HTTP",
       [&] {
         normal();
         collector.always(garbage());
       },
       1, 0, [&](const Cycle& c) { expectFailedPost(c, "/api/report\": .+"); }},
      {"huge bodies from all three",
       [&] {
         normal();
         answerWith(node, hugeNodeAnswer);
         answerWith(echo, hugeEchoAnswer);
         answerWith(collector, hugeCollectorAnswer);
       },
       kNodeCall + kEcho + kReport, 0,
       [](const Cycle& c) {
         expectReported(c);  // the collector's body is never read
         expectFetchError(c);
         EXPECT_EQ(c.field("public_ip"), "unknown");
       }},
      {"endless bodies from all three",
       [&] {
         normal();
         node.always(endless(R"({"jsonrpc":"2.0","id":1,"result":")", std::string(65536, '0')));
         echo.always(endless("", std::string(65536, '1')));
         collector.always(endless("", std::string(65536, ' ')));
       },
       kNodeCall + kEcho + kReport, 0,
       [](const Cycle& c) {
         expectReported(c);
         expectFetchError(c);
         EXPECT_EQ(c.field("public_ip"), "unknown");
       }},
      {"redirect loops at all three",
       [&] {
         normal();
         node.always(redirectTo(307, node.url() + "/"));
         echo.always(redirectTo(302, "/?format=text"));
         collector.always(redirectTo(307, "/api/report"));
       },
       2, 0,
       [&](const Cycle& c) {
         expectFailedPost(c, "stopped after 10 redirects$");
         expectFetchError(c, "stopped after 10 redirects$");
         EXPECT_EQ(c.field("public_ip"), "unknown");
         EXPECT_EQ(c.collector.size(), 10u);
         EXPECT_EQ(c.node.size(), 10u);
       },
       10},
      // A byte now and then keeps any per-read limit happy: only a bound on the whole request ends
      // it.
      {"echo service trickles its answer",
       [&] {
         normal();
         Act a;
         a.bytes =
             "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + kEchoAddress + std::string(53, ' ');
         a.trickle = 250ms;
         echo.always(a);
       },
       kEcho, 0,
       [](const Cycle& c) {
         expectReported(c);
         EXPECT_EQ(c.field("public_ip"), "unknown");
         EXPECT_EQ(c.field("height"), "16");
         ASSERT_EQ(c.echo.size(), 1u);
         ASSERT_EQ(c.node.size(), 1u);
         const double echoWait = since(c.echo[0].at, c.node[0].at);
         EXPECT_GT(echoWait, 9.7);
         EXPECT_LT(echoWait, kEcho + kSlack);
       }},
      {"echo service, node and collector accept and never answer",
       [&] {
         normal();
         for (auto* p : {&collector, &echo, &node}) p->always(Act::hangForever());
       },
       kEcho + kNodeCall + kReport, 0,
       [](const Cycle& c) {
         ASSERT_EQ(c.echo.size(), 1u);
         ASSERT_EQ(c.node.size(), 1u);
         ASSERT_EQ(c.collector.size(), 1u);
         // Each wait ends at its own bound, seen from the peers: 10 s for the echo service, 30 s
         // for the node call, 30 s for the report.
         const double echoWait = since(c.echo[0].at, c.node[0].at);
         const double nodeWait = since(c.node[0].at, c.collector[0].at);
         const double reportWait = since(c.collector[0].at, c.end);
         EXPECT_GT(echoWait, 9.7);
         EXPECT_LT(echoWait, 10 + kSlack);
         EXPECT_GT(nodeWait, 29.7);
         EXPECT_LT(nodeWait, 30 + kSlack);
         EXPECT_GT(reportWait, 29.7);
         EXPECT_LT(reportWait, 30 + kSlack);
         EXPECT_EQ(c.field("public_ip"), "unknown");
         expectFetchError(c, "^fetch error:Post \".*\": .*" + kTimedOut30);
         expectFailedPost(c, kTimedOut30);
       }},
      good("all answer again, at once after the overrun"),
      good("all answer again"),
      good("all answer, back on the grid"),
  };
  auto cycles = runPhases({"-name-tag", "fault", "-interval", "2s", "-server", collector.url(),
                           "-local-rpc", node.url()},
                          echo.url() + "/?format=text", {&collector, &echo, &node}, phases);
  EXPECT_EQ(cycles.size(), phases.size());
}

// A node on a Unix socket that goes down and comes back, sends invalid JSON, drops the
// connection while a call waits, and once never answers in time.
TEST(FaultRun, UnixSocketNodeRestartsAndMisbehaves) {
  nodeagent::test::TempDir dir;
  const std::string path = dir.str() + "/node.ipc";
  FaultHttpPeer collector, echo;
  collector.always(Act::ok());
  echo.always(echoAnswer());
  nodeagent::test::FakeUnixNode node(path);

  auto answer = [&] { node.setHandler(nodeagent::test::answerEveryRequest()); };
  auto healthy = [](const Cycle& c) {
    expectReported(c);
    EXPECT_EQ(c.field("height"), "16");
  };
  std::vector<Phase> phases = {
      {"node answers", answer, 1, 0, healthy},
      {"node is down", [&] { node.stop(); }, kRedial, 0,
       [&](const Cycle& c) {
         expectReported(c);
         expectFetchError(c, "^fetch error:dial unix " + path + ": connect: .+");
       }},
      {"node is back",
       [&] {
         node.start();
         answer();
       },
       kRedial, 0, healthy},
      {"node answers invalid JSON",
       [&] {
         node.setHandler([](nodeagent::test::Connection& conn, const std::string&) {
           conn.send("{\"jsonrpc\":\"2.0\",oops}\n");
         });
       },
       1, 0,
       [&](const Cycle& c) {
         expectReported(c);
         expectFetchError(c);
         bool replied = false;
         for (const auto& m : node.received())
           replied = replied || m.find("-32700") != std::string::npos;
         EXPECT_TRUE(replied) << "the node got no parse error reply";
       }},
      {"node answers again on a new stream", answer, kRedial, 0, healthy},
      {"node drops the connection while the call waits",
       [&] {
         node.setHandler(
             [](nodeagent::test::Connection& conn, const std::string&) { conn.close(); });
       },
       1, 0,
       [](const Cycle& c) {
         expectReported(c);
         expectFetchError(c);
       }},
      {"node answers again", answer, kRedial, 0, healthy},
      {"node answers only after the call gave up",
       [&] {
         node.setHandler([](nodeagent::test::Connection& conn, const std::string& request) {
           conn.sendAfter(30500ms,
                          nodeagent::test::answerText(nodeagent::test::idOf(request)) + "\n");
         });
       },
       kNodeCall, 0,
       [](const Cycle& c) {
         expectReported(c);
         expectFetchError(c, kTimedOut30);
         EXPECT_GT(c.length(), kCpuSample + 29.7);
       }},
      {"node answers at once again; the late answer is dropped", answer, 1, 0, healthy},
      {"node answers", answer, 1, 0, healthy},
  };
  runPhases(
      {"-name-tag", "fault", "-interval", "2s", "-server", collector.url(), "-local-rpc", path},
      echo.url() + "/?format=text", {&collector, &echo, nullptr}, phases);
}

// A node on WebSocket that goes down and comes back, sends invalid JSON and a message over the
// 32 MiB limit.
TEST(FaultRun, WebSocketNodeRestartsAndMisbehaves) {
  FaultHttpPeer collector, echo;
  collector.always(Act::ok());
  echo.always(echoAnswer());
  nodeagent::test::FakeWsNode node;

  auto answer = [&] { node.setHandler(nodeagent::test::answerEveryRequest()); };
  auto healthy = [](const Cycle& c) {
    expectReported(c);
    EXPECT_EQ(c.field("height"), "16");
  };
  std::vector<Phase> phases = {
      {"node answers", answer, 1, 0, healthy},
      {"node is down", [&] { node.stop(); }, kRedial, 0,
       [&](const Cycle& c) {
         expectReported(c);
         expectFetchError(
             c, "^fetch error:dial tcp 127.0.0.1:" + std::to_string(node.port()) + ": .+");
       }},
      {"node is back",
       [&] {
         node.start();
         answer();
       },
       kRedial, 0, healthy},
      {"node answers invalid JSON",
       [&] {
         node.setHandler([](nodeagent::test::Connection& conn, const std::string&) {
           conn.send("{\"jsonrpc\":\"2.0\",oops}");
         });
       },
       1, 0,
       [](const Cycle& c) {
         expectReported(c);
         expectFetchError(c);
       }},
      {"node answers again on a new stream", answer, kRedial, 0, healthy},
      {"node sends a message over the limit",
       [&] {
         node.setHandler([](nodeagent::test::Connection& conn, const std::string& request) {
           conn.send(nodeagent::test::answerText(nodeagent::test::idOf(request),
                                                 "\"" + std::string((32 << 20) + 16, '0') + "\""));
         });
       },
       kNodeCall, 0,
       [&](const Cycle& c) {
         expectReported(c);
         expectFetchError(c, "^fetch error:websocket: read limit exceeded$");
         auto codes = node.closeCodes();
         EXPECT_NE(std::find(codes.begin(), codes.end(), 1009), codes.end()) << "no close 1009";
       }},
      {"node answers again", answer, kRedial, 0, healthy},
      {"node drops the connection while the call waits",
       [&] {
         node.setHandler(
             [](nodeagent::test::Connection& conn, const std::string&) { conn.close(); });
       },
       1, 0,
       [](const Cycle& c) {
         expectReported(c);
         expectFetchError(c);
       }},
      {"node answers again on a new stream", answer, kRedial, 0, healthy},
  };
  runPhases({"-name-tag", "fault", "-interval", "2s", "-server", collector.url(), "-local-rpc",
             node.url()},
            echo.url() + "/?format=text", {&collector, &echo, nullptr}, phases);
}

// Start-up: a WebSocket node that accepts the connection and never answers the upgrade stops
// the agent within the connect and handshake bound.
TEST(FaultRun, SilentWebSocketNodeAtStartUpEndsWithinBound) {
  FaultHttpPeer collector, node;
  node.always(Act::hangForever());
  AgentRun agent(NODE_AGENT_BINARY,
                 {"-name-tag", "fault", "-server", collector.url(), "-local-rpc",
                  "ws://127.0.0.1:" + std::to_string(node.port()) + "/"},
                 {"TZ=UTC", "PUBLIC_IP_URL=" + collector.url() + "/?format=text"});
  ASSERT_TRUE(agent.waitForLines(2, 20s));
  ASSERT_TRUE(agent.waitExit(11s + Seconds(kSlack))) << "still connecting";
  auto lines = agent.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_search(
      lines[2].text,
      std::regex(std::string(kHeaderPattern) + "Failed to connect to local node RPC: .+")))
      << lines[2].text;
  const double took = since(lines[1].at, lines[2].at);
  EXPECT_GT(took, 9.7);
  EXPECT_LT(took, 11 + kSlack);
  EXPECT_EQ(agent.describeEnd(), "exited with status 1");
  EXPECT_EQ(collector.count(), 0u) << "no report goes out";
}

// ------------------------------------------------------------------------------------------
// A disk path whose statfs never returns.

// A mount of fault_hangfs, unmounted (lazily) and its server killed on every way out.
class HangingMount {
 public:
  HangingMount(const std::string& mountpoint, const std::string& flag) : mountpoint_(mountpoint) {
    std::filesystem::create_directories(mountpoint);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(FAULT_HANGFS_BINARY, FAULT_HANGFS_BINARY, flag.c_str(), mountpoint.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; ::usleep(20'000)) {
      if (mounted()) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
    }
  }
  ~HangingMount() { release(); }

  // Detaches the mount and ends its server, which fails every call still stuck in it.
  void release() {
    if (mounted()) {
      pid_t p = ::fork();
      if (p == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-z", mountpoint_.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::waitpid(p, nullptr, 0);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Read from the mount table, never from the mount itself, which may hang.
  bool mounted() const {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);)
      if (line.find(" " + mountpoint_ + " ") != std::string::npos) return true;
    return false;
  }

 private:
  std::string mountpoint_;
  pid_t pid_ = -1;
};

TEST(FaultRun, HungDiskPathReadsAsZerosWithinBound) {
  nodeagent::test::TempDir dir;
  const std::string mountpoint = dir.str() + "/mnt";
  const std::string flag = dir.str() + "/hang";
  HangingMount mount(mountpoint, flag);
  if (!mount.mounted()) GTEST_SKIP() << "FUSE mounts are refused here";

  FaultHttpPeer collector, echo;
  collector.always(Act::ok());
  echo.always(echoAnswer());

  auto disk = [](const Cycle& c, std::size_t i) {
    auto body = c.report();
    auto* disks = body.if_contains("disk_infos");
    if (!disks || !disks->is_array() || disks->as_array().size() <= i) return boost::json::object{};
    return disks->as_array()[i].as_object();
  };
  auto zeros = [&](const Cycle& c) {
    expectReported(c);
    for (std::size_t i : {1, 2}) {
      auto entry = disk(c, i);
      EXPECT_EQ(entry["path"], boost::json::value(mountpoint));
      EXPECT_EQ(entry["total"], boost::json::value(0));
      EXPECT_EQ(entry["free"], boost::json::value(0));
      EXPECT_EQ(entry["used_percent"], boost::json::value(0));
    }
    EXPECT_NE(disk(c, 0)["total"], boost::json::value(0)) << "the root file system still measures";
  };
  std::vector<Phase> phases = {
      {"the mount answers", nullptr, 1, 0,
       [&](const Cycle& c) {
         expectReported(c);
         for (std::size_t i : {1, 2}) {
           auto entry = disk(c, i);
           EXPECT_EQ(entry["total"], boost::json::value(4096000));
           EXPECT_EQ(entry["free"], boost::json::value(1024000));
         }
       }},
      // The path is listed twice: the second entry must not start a second stuck call.
      {"statfs on the mount hangs", [&] { std::ofstream(flag).put('1'); }, 1, 5, zeros},
      {"still hung: zeros at once after the overrun", nullptr, 1, 0, zeros},
      {"still hung: zeros, on the grid", nullptr, 1, 0, zeros},
  };
  runPhases({"-name-tag", "fault", "-interval", "2s", "-server", collector.url(), "-disks",
             "/," + mountpoint + "," + mountpoint},
            echo.url() + "/?format=text", {&collector, &echo, nullptr}, phases,
            [&] { mount.release(); });
}

}  // namespace
}  // namespace nodeagent::test

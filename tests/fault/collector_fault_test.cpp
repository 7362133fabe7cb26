// The built collector under faults, seen from outside: killed with SIGKILL under load, its
// PostgreSQL server stopped and started under load, its data folder's file system filled up,
// and clients that are slow, silent, huge or malformed. Through all of them it never crashes,
// answers 503 while it cannot store, recovers without a restart, and every report it answered
// 200 is in the store, whole.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_support.hpp"
#include "support/collector_process.hpp"
#include "support/private_postgres.hpp"
#include "support/report_load.hpp"
#include "support/store_audit.hpp"

namespace nodeagent::fault {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using store::test::Engine;
using store::test::TestDatabase;
using test::CollectorProcess;
using test::HttpConnection;
using test::httpRequest;
using test::PrivatePostgres;
using test::ReportLoad;
using test::TempDir;

std::string heightOf(CollectorProcess& collector, const std::string& node) {
  const auto reply = collector.request("GET", "/api/nodes");
  if (reply.status != 200) return "(no fleet)";
  const json::value fleet = json::parse(reply.body);
  for (const auto& n : fleet.at("nodes").as_array())
    if (n.at("node_id").as_string() == node) return std::string(n.at("height").as_string());
  return "(absent)";
}

int metric(CollectorProcess& collector, const std::string& name) {
  const std::string body = collector.request("GET", "/metrics").body;
  const std::size_t at = body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stoi(body.substr(at + name.size() + 2));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool running(CollectorProcess& collector) { return !collector.process().waitExit(0s).has_value(); }

// --- SIGKILL under load ------------------------------------------------------------------------

class CollectorKilled : public ::testing::TestWithParam<Engine> {};

// Killed at a random moment of a steady load, five times over; each restart on the same
// database finds every report it had acknowledged, none written in part, and shows each node at
// its last stored report.
TEST_P(CollectorKilled, EveryAcknowledgedReportSurvivesSigkillUnderLoad) {
  if (GetParam() == Engine::postgres && store::test::postgresServer().baseUrl.empty())
    GTEST_SKIP() << store::test::postgresServer().unavailable;
  TempDir dir;
  TestDatabase db(GetParam());
  std::map<std::string, std::uint64_t> sent;
  std::map<std::string, std::set<std::uint64_t>> acknowledged;
  std::mt19937 random(std::random_device{}());

  for (int round = 0; round < 5; ++round) {
    CollectorProcess collector(dir, {"-db", db.location()});
    ASSERT_NE(collector.port(), 0);
    // The nodes of earlier rounds come back from the store as they were left.
    for (const auto& [node, heights] : acknowledged) {
      if (heights.empty()) continue;
      const std::string shown = heightOf(collector, node);
      ASSERT_TRUE(std::all_of(shown.begin(), shown.end(), ::isdigit)) << node << ": " << shown;
      EXPECT_GE(std::stoull(shown), *heights.rbegin()) << node;
      EXPECT_LE(std::stoull(shown), sent[node]) << node;
    }
    ReportLoad load(collector.port(), 16, "round" + std::to_string(round));
    ASSERT_TRUE(load.waitFor(200, 100, 60s)) << "no steady load";
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    collector.process().signal(SIGKILL);
    ASSERT_TRUE(collector.process().waitExit());
    load.stop();
    std::printf("round %d: %s\n", round, load.summary().c_str());
    for (auto& [node, last] : load.sent()) sent[node] = last;
    for (auto& [node, heights] : load.acknowledged()) acknowledged[node] = heights;
    EXPECT_EQ(load.tally().other, 0u);
  }

  // The last restart, then the store read beside it.
  CollectorProcess collector(dir, {"-db", db.location()});
  ASSERT_NE(collector.port(), 0);
  const std::size_t stored = test::auditStore(db.location(), sent, acknowledged);
  std::size_t acked = 0;
  for (const auto& [node, heights] : acknowledged) acked += heights.size();
  EXPECT_GE(stored, acked);
  if (GetParam() == Engine::sqlite) {
    EXPECT_EQ(db.query("PRAGMA integrity_check"), "ok");
  }
  // Every stored report has both its disk entries.
  EXPECT_EQ(db.query("SELECT count(*) FROM reports r WHERE (SELECT count(*) FROM disks d "
                     "WHERE d.report_id = r.id) <> 2"),
            "0");
}

INSTANTIATE_TEST_SUITE_P(Engines, CollectorKilled,
                         ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return store::test::engineName(info.param); });

// --- PostgreSQL stopped and started ------------------------------------------------------------

TEST(CollectorFault, PostgresStoppedAndStartedUnderLoadGives503ThenRecoversWithoutRestart) {
  PrivatePostgres server;
  if (server.url().empty()) GTEST_SKIP() << server.unavailable();
  TempDir dir;
  const std::string url = server.url() + "postgres";
  CollectorProcess collector(dir, {"-db", url});
  ASSERT_NE(collector.port(), 0);
  ReportLoad load(collector.port(), 4, "pg", 5ms);
  ASSERT_TRUE(load.waitFor(200, 100, 60s));

  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(load.waitFor(503, 20, 30s)) << "no 503 while the database is down";
  EXPECT_TRUE(running(collector));
  EXPECT_EQ(collector.request("GET", "/healthz").status, 200);
  EXPECT_EQ(collector.request("GET", "/readyz").status, 503);
  EXPECT_EQ(collector.request("GET", "/api/nodes").status, 200) << "the fleet is in memory";
  const auto history = collector.request("GET", "/api/nodes/pg-0/reports");
  EXPECT_EQ(history.status, 503);
  EXPECT_EQ(history.body, "the store cannot be read now\n");
  const std::uint64_t okWhileDown = load.tally().ok;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(load.tally().ok, okWhileDown) << "acknowledged while the database was down";

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(load.waitFor(200, 100, 60s)) << "no recovery once the database is back";
  EXPECT_EQ(collector.request("GET", "/readyz").status, 200);
  EXPECT_EQ(collector.request("GET", "/api/nodes/pg-0/reports").status, 200);
  load.stop();
  std::printf("%s\n", load.summary().c_str());
  EXPECT_EQ(load.tally().other, 0u);

  // Restarted while no report came: the next report is stored at once, not refused on the
  // connection the restart ended; so is the next history query.
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(server.start());
  const auto next = collector.request("POST", "/api/report", test::loadBody("pg-idle", 1));
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(collector.request("GET", "/api/nodes/pg-0/reports").status, 200);

  collector.process().signal(SIGTERM);
  const auto status = collector.process().waitExit(40s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string log = collector.process().drain();
  EXPECT_EQ(occurrences(log, "Store cannot write: "), 1u) << log;
  EXPECT_EQ(occurrences(log, "Store writes again"), 1u) << log;
  test::auditStore(url, load);
  test::auditStore(url, {{"pg-idle", 1}}, {{"pg-idle", {1}}});
}

// A database that stops answering, its connections open: every report is still answered, 503
// within the store's time limit (10 s a call), the collector serves the rest meanwhile, and the
// writer comes back once the database does.
TEST(CollectorFault, ASilentPostgresHoldsNoReportBeyondTheStoresTimeLimit) {
  PrivatePostgres server;
  if (server.url().empty()) GTEST_SKIP() << server.unavailable();
  TempDir dir;
  const std::string url = server.url() + "postgres";
  CollectorProcess collector(dir, {"-db", url});
  ASSERT_NE(collector.port(), 0);
  ASSERT_EQ(collector.request("POST", "/api/report", test::loadBody("quiet", 1)).status, 200);

  ASSERT_TRUE(server.pause());
  struct Resume {
    PrivatePostgres& server;
    ~Resume() { server.resume(); }
  } resume{server};
  // Reports in turn. Each waits at most for what the writer is doing (a call on the silent
  // connection, or a connect the server never answers) and its own batch: two of the store's
  // time limits. Right after a connect failed, a batch fails at once instead of waiting out a
  // connect of its own, so one of the reports after the first is refused at once.
  std::vector<std::chrono::milliseconds> waits;
  for (std::uint64_t height : {2, 3, 4, 5}) {
    HttpConnection c(collector.port());
    const auto start = std::chrono::steady_clock::now();
    c.send(httpRequest("POST", "/api/report", test::loadBody("quiet", height)));
    const auto reply = c.read(40s);
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
    ASSERT_TRUE(reply) << "no answer within 40 s to a report while the database was silent";
    EXPECT_EQ(reply->status, 503);
    EXPECT_LT(waits.back(), 25s);
    std::printf("report %d answered %d after %lld ms\n", static_cast<int>(height), reply->status,
                static_cast<long long>(waits.back().count()));
    // Meanwhile the rest is served from memory.
    const auto healthStart = std::chrono::steady_clock::now();
    EXPECT_EQ(collector.request("GET", "/healthz").status, 200);
    EXPECT_EQ(collector.request("GET", "/api/nodes").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - healthStart, 5s);
  }
  EXPECT_LT(*std::min_element(waits.begin() + 1, waits.end()), 3s)
      << "every report waited out a connect to the silent server";

  ASSERT_TRUE(server.resume());
  bool stored = false;
  int attempts = 0;
  for (; attempts < 30 && !stored; ++attempts) {
    stored = collector.request("POST", "/api/report", test::loadBody("quiet", 6)).status == 200;
    if (!stored) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(stored) << "no recovery once the database answered again";
  std::printf("stored again after %d refusals\n", attempts);
  EXPECT_TRUE(running(collector));
  EXPECT_EQ(heightOf(collector, "quiet"), "6");
  collector.process().signal(SIGTERM);
  ASSERT_TRUE(collector.process().waitExit(40s));
  test::auditStore(url, {{"quiet", 6}}, {{"quiet", {1, 6}}});
}

// --- The data folder's file system full --------------------------------------------------------

// A small tmpfs on DIR/data, in a mount namespace of this process alone (the collector started
// after it shares it), so that no mount outlives the test however it ends.
std::string mountSmallFileSystem(const TempDir& dir, const char* size) {
  std::filesystem::create_directory(dir.path() / "data");
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("no mount namespace here (") + std::strerror(errno) + ")";
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make the mounts private (") + std::strerror(errno) + ")";
  const std::string options = std::string("size=") + size;
  if (::mount("tmpfs", (dir.path() / "data").c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("no permission to mount a tmpfs (") + std::strerror(errno) + ")";
  return {};
}

// Writes to PATH until the file system has no room left.
void fill(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(64 * 1024, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  // What is left is smaller than a block.
  while (std::fwrite(block.data(), 1, 512, f) == 512) {
  }
  std::fclose(f);
}

TEST(CollectorFault, DataFolderFullGives503AndRecoversWhenSpaceReturnsOrAfterAKill) {
  TempDir dir;
  if (const std::string why = mountSmallFileSystem(dir, "24m"); !why.empty()) GTEST_SKIP() << why;
  const std::string db = (dir.path() / "data" / "collector.db").string();
  CollectorProcess collector(dir, {"-db", db});
  ASSERT_NE(collector.port(), 0);
  ReportLoad load(collector.port(), 4, "full");
  ASSERT_TRUE(load.waitFor(200, 200, 60s));

  fill(dir.path() / "data" / "filler");
  // The log and the database's files grow into the last free pages: 503 follows soon.
  EXPECT_TRUE(load.waitFor(503, 20, 60s)) << "no 503 on a full disk";
  const std::uint64_t okWhenFull = load.tally().ok;
  // It stays full for a while: refusals go on, and nothing breaks.
  EXPECT_TRUE(load.waitFor(503, 200, 60s));
  std::printf("while full: %llu acknowledged of %s\n",
              static_cast<unsigned long long>(load.tally().ok - okWhenFull),
              load.summary().c_str());
  EXPECT_TRUE(running(collector));
  EXPECT_EQ(collector.request("GET", "/healthz").status, 200);
  // (A write small enough for the space the failed batch left in the log may still succeed:
  // /readyz may pass now and then.)
  EXPECT_TRUE(collector.process().waitForLine(std::regex("Store cannot write: .*full")))
      << collector.process().output();

  std::filesystem::remove(dir.path() / "data" / "filler");
  EXPECT_TRUE(load.waitFor(200, 200, 60s)) << "no recovery once space returned";
  EXPECT_EQ(collector.request("GET", "/readyz").status, 200);
  EXPECT_TRUE(collector.process().waitForLine(std::regex("Store writes again")));
  load.stop();
  std::printf("%s\n", load.summary().c_str());
  EXPECT_EQ(load.tally().other, 0u);

  collector.process().signal(SIGTERM);
  const auto status = collector.process().waitExit(40s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << collector.process().drain();
  test::auditStore(db, load);
  EXPECT_EQ(store::test::sqliteQuery(db, "PRAGMA integrity_check"), "ok");

  // Full again, and killed while refusing: the next collector, once there is room, finds every
  // report acknowledged before.
  CollectorProcess second(dir, {"-db", db});
  ASSERT_NE(second.port(), 0);
  ReportLoad again(second.port(), 4, "killed-full");
  ASSERT_TRUE(again.waitFor(200, 100, 60s));
  fill(dir.path() / "data" / "filler");
  EXPECT_TRUE(again.waitFor(503, 50, 60s)) << "no 503 on a full disk";
  second.process().signal(SIGKILL);
  ASSERT_TRUE(second.process().waitExit());
  again.stop();
  std::filesystem::remove(dir.path() / "data" / "filler");
  CollectorProcess third(dir, {"-db", db});
  ASSERT_NE(third.port(), 0);
  EXPECT_EQ(third.request("POST", "/api/report", test::loadBody("after", 1)).status, 200);
  test::auditStore(db, again);
  test::auditStore(db, load);
  EXPECT_EQ(store::test::sqliteQuery(db, "PRAGMA integrity_check"), "ok");
}

// --- Slow, silent, huge and malformed clients --------------------------------------------------

// Only the released build bounds the peak: a sanitizer's shadow memory is no fault of the code.
#if !NODE_AGENT_SANITIZED
std::size_t peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}
#endif

// Sends TEXT one byte at a time, PAUSE apart, until done or the collector closed the connection.
void trickle(HttpConnection& c, const std::string& text, std::chrono::milliseconds pause) {
  for (char ch : text) {
    if (!c.send(std::string(1, ch))) return;
    std::this_thread::sleep_for(pause);
  }
}

TEST(CollectorFault, SlowSilentHugeAndMalformedClientsHoldNothingUp) {
  TempDir dir;
  // Short time limits, so that the run is short; two serving threads.
  CollectorProcess collector(
      dir, {"-threads", "2", "-read-timeout", "1s", "-write-timeout", "1s", "-idle-timeout", "3s",
            "-max-body", "20971520", "-max-connections", "150"});
  ASSERT_NE(collector.port(), 0);
  const std::uint16_t port = collector.port();
  ReportLoad load(port, 2, "steady", 10ms);
  ASSERT_TRUE(load.waitFor(200, 20, 30s));
  const auto start = std::chrono::steady_clock::now();

  // Silent: connected, never a byte.
  std::vector<std::unique_ptr<HttpConnection>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<HttpConnection>(port));

  // Slow: a header block and a body, each a byte every 200 ms, far beyond the read limit.
  // Joined before their connections go, also when an assertion ends the test early.
  std::vector<std::unique_ptr<HttpConnection>> slowConnections;
  std::vector<std::jthread> slow;
  for (int i = 0; i < 6; ++i) {
    slowConnections.push_back(std::make_unique<HttpConnection>(port));
    HttpConnection& c = *slowConnections.back();
    if (i % 2 == 0) {
      slow.emplace_back([&c] { trickle(c, httpRequest("GET", "/healthz"), 200ms); });
    } else {
      c.send("POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n");
      slow.emplace_back([&c] { trickle(c, std::string(2000, ' '), 200ms); });
    }
  }

  // Huge: bodies announced within the cap and never sent hold their reservation only until
  // the read limit; beyond 64 MiB reserved in all, a request is refused at once (three of
  // 20 MiB, each from an address of its own, leave room for the steady clients' small bodies,
  // not for a fourth).
  const std::string hugeHeader =
      "POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20971520\r\n\r\n";
  std::vector<std::unique_ptr<HttpConnection>> huge;
  for (int i = 0; i < 3; ++i) {
    huge.push_back(std::make_unique<HttpConnection>(port, "127.0.0." + std::to_string(2 + i)));
    huge.back()->send(hugeHeader);
  }
  std::this_thread::sleep_for(100ms);
  {
    HttpConnection fourth(port, "127.0.0.5");
    fourth.send(hugeHeader);
    const auto reply = fourth.read(3s);
    ASSERT_TRUE(reply) << "a fourth huge body was neither refused nor answered";
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "too many request bodies in flight, try again later\n");
  }
  for (auto& c : huge) {
    const auto reply = c->read(4s);
    EXPECT_FALSE(reply) << "answered " << reply->status << " to a body never sent";
    EXPECT_TRUE(c->closedWithin(0s)) << "a huge body never sent held its connection";
  }

  // Sizes beyond every cap and bytes that are no HTTP: an answer, then the end of the
  // connection. Bodies that are no report: 400 naming the fault, and the connection goes on.
  struct Case {
    std::string request;
    int status;
    std::string text;
    bool closes;
  } cases[] = {
      {"POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n", 413,
       "request body larger than 20971520 bytes\n", true},
      {"POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffffffff\r\n",
       413, "request body larger than 20971520 bytes\n", true},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + std::string(100000, 'a') + "\r\n\r\n",
       431, "request header block larger than 8192 bytes\n", true},
      {"GET /" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 431,
       "request header block larger than 8192 bytes\n", true},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(500, '\0'),
       400, "bad request: bad method\n", true},
      {"GET /healthz HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", 400, "bad request: bad version\n", true},
      {"POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: "
       "6\r\n\r\n"
       "hello!",
       400, "bad request: multiple Content-Length\n", true},
      {"POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400, "bad request: bad chunk\n", true},
      {"POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", 400,
       "bad request: bad Content-Length\n", true},
      {httpRequest("POST", "/api/report", std::string(200000, '[') + std::string(200000, ']')), 400,
       "malformed JSON: the body must be one JSON object, not an array\n", false},
      // Megabytes, yet read well within the 1 s read limit also in a sanitizer build (8 MB
      // took up to 1 s there).
      {httpRequest("POST", "/api/report",
                   "{\"node_id\":\"" + std::string(2000000, 'n') + "\"," +
                       test::loadBody("x", 1).substr(1)),
       400, "member \"node_id\" is longer than 256 bytes\n", false},
      {httpRequest("POST", "/api/report", "{\"node_id\":\"\xff\xfe\"}"), 400,
       "malformed JSON at byte 12: invalid UTF-8 in a string\n", false},
      {httpRequest("POST", "/api/report", "{\"cpu_usage\":1e999999999}"), 400,
       "wrong type for member \"cpu_usage\": want a number, got a number out of the float range\n",
       false},
      {httpRequest("POST", "/api/report", "{\"a\":" + std::string(100000, '{')), 400, "", false},
  };
  for (const Case& c : cases) {
    HttpConnection connection(port);
    connection.send(c.request);
    const auto reply = connection.read(5s);
    const std::string shown = c.request.substr(0, 60);
    ASSERT_TRUE(reply) << "no answer to: " << shown;
    EXPECT_EQ(reply->status, c.status) << shown;
    if (!c.text.empty()) {
      EXPECT_EQ(reply->body, c.text) << shown;
    }
    if (c.closes) {
      EXPECT_TRUE(connection.closedWithin(3s)) << "left open after: " << shown;
    } else {
      connection.send(httpRequest("GET", "/healthz"));
      const auto next = connection.read(3s);
      EXPECT_TRUE(next && next->status == 200) << "closed after a refused report: " << shown;
    }
  }

  // A client that asks and asks and never reads its answers: the write limit ends it.
  auto greedy = std::make_unique<HttpConnection>(port);
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += httpRequest("GET", "/metrics");
  std::thread greedyThread([&] {
    for (int i = 0; i < 200 && greedy->send(requests); ++i) {
    }
  });

  for (auto& t : slow) t.join();
  greedyThread.join();
  for (auto& c : slowConnections) EXPECT_TRUE(c->closedWithin(3s)) << "a slow client was kept";
  for (auto& c : silent) EXPECT_TRUE(c->closedWithin(3s)) << "a silent client was kept";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  // Meanwhile the steady clients were answered, and quickly.
  EXPECT_TRUE(load.waitFor(200, 20, 10s));
  EXPECT_TRUE(running(collector));
  // Every hostile connection is gone: the two steady clients' and this request's remain.
  int open = -1;
  for (int i = 0; i < 50 && (open = metric(collector, "nodeagent_collector_open_connections")) > 3;
       ++i)
    std::this_thread::sleep_for(200ms);
  EXPECT_LE(open, 3);

  // The connection cap, reached by silent clients: they give way, the oldest first, so a new
  // connection is served at once, and the steady clients' kept connections go on.
  silent.clear();
  for (int i = 0; i < 160; ++i) silent.push_back(std::make_unique<HttpConnection>(port));
  std::this_thread::sleep_for(200ms);
  {
    HttpConnection newcomer(port);
    newcomer.send(httpRequest("GET", "/healthz"));
    const auto reply = newcomer.read(3s);
    ASSERT_TRUE(reply) << "a new connection found no room beside silent ones";
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_TRUE(silent.front()->closedWithin(1s)) << "the oldest silent connection was kept";
  EXPECT_TRUE(load.waitFor(200, 10, 5s)) << "kept connections starved while at the cap";
  EXPECT_GE(metric(collector, "nodeagent_collector_idle_connections_closed_total"), 12);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(collector.request("GET", "/healthz").status, 200)
      << "no room after the silent ones left";

  load.stop();
  std::printf("%s\n", load.summary().c_str());
  const auto tally = load.tally();
  EXPECT_EQ(tally.other, 0u);
  EXPECT_LT(tally.slowest, 5s) << "a steady client waited long";
#if !NODE_AGENT_SANITIZED
  // Bodies in flight are capped at 64 MiB in all.
  EXPECT_LT(peakResidentKiB(collector.process().pid()), 200u * 1024);
#endif

  collector.process().signal(SIGTERM);
  const auto status = collector.process().waitExit(40s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Errors of many clients are a few log lines, not one each.
  const std::string log = collector.process().drain();
  EXPECT_LT(occurrences(log, "Connection error"), 15u) << log;
  test::auditStore(collector.db(), load);
}

}  // namespace
}  // namespace nodeagent::fault

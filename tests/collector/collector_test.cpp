// The built collector as a program: its stop on SIGTERM, a port already in use, the reports in
// flight at the stop, and its command line.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "store/report_store.hpp"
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

TEST(CollectorProcess, StopsCleanlyOnSigtermAndRefusesAPortInUse) {
  TempDir dir;
  CollectorProcess collector(dir);
  ASSERT_EQ(collector.request("POST", "/api/report", bodyOf(sampleStatus("s1"))).status, 200);

  // A second collector on the same port: one line, status 1, the database untouched.
  TempDir other;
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
  EXPECT_GE(static_cast<int>(latest->size()), acknowledged);
  EXPECT_NE(collector.process().drain().find("Stopped: " + std::to_string(latest->size()) +
                                             " reports stored"),
            std::string::npos);
}

TEST(CollectorProcess, CommandLineErrorsEndWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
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
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << c.args[0];
    const std::string out = p.drain();
    const std::string first = out.substr(0, out.find('\n'));
    if (c.message.empty())
      EXPECT_EQ(first.rfind("invalid value \"(\" for flag -group-by: not a regular expression", 0),
                0u)
          << first;
    else
      EXPECT_EQ(first, c.message);
    EXPECT_NE(out.find("\nUsage of "), std::string::npos);
  }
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

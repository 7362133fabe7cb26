// Two built collectors on one PostgreSQL database, the evaluating one frozen (SIGSTOP) or cut
// off from the database (a relay that stops passing bytes on, its connections left open, as a
// network partition does): the other takes the evaluation over within the lease's bound, an
// alert of a node that reports again resolves, and once the first one runs or reaches the
// database again it neither writes nor delivers anything.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_support.hpp"
#include "support/collector_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::fault {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using store::test::Engine;
using store::test::TestDatabase;
using test::CollectorProcess;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// A TCP relay on a free loopback port to TARGET_PORT. While cut, it passes nothing on in either
// direction and keeps every connection open: to both ends the network went silent.
class Relay {
 public:
  explicit Relay(std::uint16_t targetPort) : target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~Relay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& t : pipes_) t.join();
  }
  std::uint16_t port() const { return port_; }
  void cut(bool on) { cut_ = on; }

 private:
  void accept() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      pipes_.emplace_back([this, client, server] { pipe(client, server); });
    }
  }
  void pipe(int a, int b) {
    char buf[65536];
    while (!stopping_) {
      if (cut_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        closed = n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false}, cut_{false};
  std::mutex mutex_;
  std::vector<std::thread> pipes_;
  std::thread acceptor_;
};

std::uint16_t portOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Every alert row and waiting notice, as text: what a collector that writes would change.
std::string alertRows(const TestDatabase& db) {
  return db.query(
      "SELECT string_agg(id || ' ' || state || ' ' || coalesce(resolved_at, 0), ',' ORDER BY id) "
      "FROM alerts");
}

enum class Fault { frozen, partitioned };

void PrintTo(Fault f, std::ostream* out) {
  *out << (f == Fault::frozen ? "frozen" : "partitioned");
}

class CollectorAlertsFault : public ::testing::TestWithParam<Fault> {};

TEST_P(CollectorAlertsFault, AnotherCollectorTakesOverAndTheFirstWritesNothingAfter) {
  TestDatabase db(Engine::postgres);
  if (db.location().empty()) GTEST_SKIP() << store::test::postgresServer().unavailable;
  TempDir dir;
  FakeHttpServer hook([](const RecordedRequest&) { return Reply::status(200); });
  // A lease of 3 s renewed every 200 ms: another collector takes over within 3.2 s of the last
  // renewal, plus the time its statements take.
  constexpr auto kLease = 3s;
  const std::string rules = (dir.path() / "rules").string();
  // (The sample report is stamped in 2025: its host's clock is off by as much, which is no
  // business of this test either.)
  std::ofstream(rules) << "stale for = 0s\nstale keep_firing_for = 0s\nevaluation interval = "
                          "200ms\nevaluation lease = 3s\ndisk enabled = no\nmemory enabled = "
                          "no\nheight_stalled enabled = no\nclock_skew enabled = no\n";
  Relay relay(portOf(store::test::postgresServer().baseUrl));
  std::string firstDb = db.location();
  if (GetParam() == Fault::partitioned)
    firstDb.replace(firstDb.rfind(':') + 1, std::to_string(portOf(firstDb)).size(),
                    std::to_string(relay.port()));
  const std::vector<std::string> args = {"-stale-after", "1s",       "-alert-rules",
                                         rules,          "-webhook", hook.url() + "/hook"};
  auto withDb = [&](const std::string& location) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-db", location});
    return all;
  };
  CollectorProcess first(dir, withDb(firstDb));
  ASSERT_TRUE(
      first.process().waitForLine(std::regex("Alert evaluation: this collector evaluates"), 20s))
      << first.process().output();
  CollectorProcess second(dir, withDb(db.location()));
  ASSERT_NE(second.port(), 0);

  // A node reports once and falls silent: the first collector fires its stale alert.
  const std::string report = test::bodyOf(test::sampleStatus("n1"));
  ASSERT_EQ(second.request("POST", "/api/report", report).status, 200);
  ASSERT_TRUE(hook.waitForRequests(1, 20s)) << first.process().output();
  EXPECT_EQ(json::parse(hook.requests()[0].body).at("state"), "firing");
  // Delivered and so recorded: a collector stopped between the two would leave the notice for
  // the next evaluator to send again, with the same id.
  for (int i = 0; i < 100 && db.query("SELECT count(*) FROM alert_notices") != "0"; ++i)
    std::this_thread::sleep_for(50ms);

  const auto faultAt = Clock::now();
  if (GetParam() == Fault::frozen)
    first.process().signal(SIGSTOP);
  else
    relay.cut(true);
  ASSERT_TRUE(second.process().waitForLine(
      std::regex("Alert evaluation: this collector evaluates \\(1 open"), 30s))
      << second.process().output();
  const auto takeover = Clock::now() - faultAt;
  std::printf("took over after %.1f s (lease %lld s)\n",
              std::chrono::duration<double>(takeover).count(),
              static_cast<long long>(kLease.count()));
  EXPECT_LT(takeover, kLease + 5s);

  // The node reports again: its alert resolves, through the collector that now evaluates.
  std::atomic<bool> reporting{true};
  std::thread agent([&] {
    while (reporting) {
      test::exchange(second.port(), "POST", "/api/report", report);
      std::this_thread::sleep_for(300ms);
    }
  });
  const bool resolved = hook.waitForRequests(2, 20s);
  EXPECT_TRUE(resolved) << second.process().output();
  if (resolved) {
    EXPECT_EQ(json::parse(hook.requests()[1].body).at("state"), "resolved");
  }
  std::this_thread::sleep_for(1s);
  const std::string rows = alertRows(db);

  // The first one comes back, still sure of the open alert it saw: it learns it lost the lease
  // and changes nothing.
  if (GetParam() == Fault::frozen)
    first.process().signal(SIGCONT);
  else
    relay.cut(false);
  EXPECT_TRUE(first.process().waitForLine(
      std::regex("Alert evaluation: another collector evaluates now"), 30s))
      << first.process().output();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(alertRows(db), rows);
  EXPECT_EQ(hook.requests().size(), 2u) << [&] {
    std::string all;
    for (const RecordedRequest& r : hook.requests()) all += r.body + "\n";
    return all + first.process().drain(1s) + second.process().drain(1s);
  }();
  EXPECT_EQ(db.query("SELECT count(*) FROM alerts"), "1");
  reporting = false;
  agent.join();
}

INSTANTIATE_TEST_SUITE_P(Faults, CollectorAlertsFault,
                         ::testing::Values(Fault::frozen, Fault::partitioned),
                         [](const auto& info) {
                           return info.param == Fault::frozen ? "Frozen" : "Partitioned";
                         });

}  // namespace
}  // namespace nodeagent::fault

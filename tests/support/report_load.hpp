#pragma once
// Steady load on a collector: client threads, each posting reports for a node of its own on one
// kept-alive connection (a new one whenever the collector closes it), every report with the
// next height. Each client remembers what it sent and which heights were acknowledged with 200,
// so that a test can hold the store to every acknowledgement.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "types/node_status.hpp"
#include "types/report_body.hpp"

namespace nodeagent::test {

// The report a load client sends for NODE at HEIGHT: two disks, so that a report written in
// part would show.
inline NodeStatus loadStatus(const std::string& node, std::uint64_t height) {
  NodeStatus s;
  s.NodeID = node;
  s.CPUUsage = static_cast<double>(height % 100) + 0.5;
  s.MemoryUsage = 41.87;
  s.MemoryTotal = 8231661568;
  s.MemoryFree = 4785623040 + height;
  s.DiskInfos = {{"/", 63.2, 52710469632, 19394220032 + height}, {"/data", 10.5, 1000, height}};
  s.PrivateIP = "10.0.0.1";
  s.PublicIP = "unknown";
  s.Height = std::to_string(height);
  s.Timestamp = Time{1741940813, 589793230, 3600};
  return s;
}

inline std::string loadBody(const std::string& node, std::uint64_t height) {
  auto body = encodeReportBody(loadStatus(node, height));
  return body ? *body : std::string();
}

class ReportLoad {
 public:
  struct Tally {
    std::uint64_t ok = 0;                           // 200
    std::uint64_t unavailable = 0;                  // 503
    std::uint64_t other = 0;                        // any other status
    std::uint64_t noAnswer = 0;                     // connection refused, closed or silent for 10 s
    std::chrono::steady_clock::duration slowest{};  // the longest wait for an answer
  };

  // CLIENTS threads post for nodes PREFIX-0 ... to 127.0.0.1:PORT, each pausing PAUSE between
  // reports, until stop(); each request carries HEADERS (credentials), each connection comes
  // from the local address FROM (empty: the system's choice).
  ReportLoad(std::uint16_t port, int clients, std::string prefix,
             std::chrono::milliseconds pause = std::chrono::milliseconds(0),
             std::vector<std::string> headers = {}, std::string from = {})
      : port_(port),
        pause_(pause),
        headers_(std::move(headers)),
        from_(std::move(from)),
        clients_(static_cast<std::size_t>(clients)) {
    for (int i = 0; i < clients; ++i) {
      clients_[static_cast<std::size_t>(i)].node = prefix + "-" + std::to_string(i);
    }
    for (auto& c : clients_) threads_.emplace_back([this, &c] { run(c); });
  }
  ~ReportLoad() { stop(); }
  ReportLoad(const ReportLoad&) = delete;
  ReportLoad& operator=(const ReportLoad&) = delete;

  void stop() {
    stopping_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // One line for the test's output: what the load saw.
  std::string summary() const {
    const Tally t = tally();
    return std::to_string(t.ok) + " reports acknowledged, " + std::to_string(t.unavailable) +
           " refused with 503, " + std::to_string(t.other) + " other answers, " +
           std::to_string(t.noAnswer) + " without an answer; slowest answer " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(t.slowest).count()) +
           " ms";
  }

  Tally tally() const {
    std::lock_guard lock(mutex_);
    return tally_;
  }

  // Waits until at least N more answers of STATUS (200 or 503) came than now; false after
  // TIMEOUT.
  bool waitFor(int status, std::uint64_t n, std::chrono::steady_clock::duration timeout) {
    const auto count = [&] {
      const Tally t = tally();
      return status == 200 ? t.ok : t.unavailable;
    };
    const std::uint64_t target = count() + n;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count() < target) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Per node: the heights sent (1 to the last), and those answered 200. Call after stop().
  std::map<std::string, std::uint64_t> sent() const {
    std::map<std::string, std::uint64_t> out;
    for (const auto& c : clients_) out[c.node] = c.lastSent;
    return out;
  }
  std::map<std::string, std::set<std::uint64_t>> acknowledged() const {
    std::map<std::string, std::set<std::uint64_t>> out;
    for (const auto& c : clients_) out[c.node] = c.acknowledged;
    return out;
  }

 private:
  struct Client {
    std::string node;
    std::uint64_t lastSent = 0;
    std::set<std::uint64_t> acknowledged;
  };

  void run(Client& c) {
    std::unique_ptr<HttpConnection> connection;
    while (!stopping_) {
      if (!connection) {
        connection = std::make_unique<HttpConnection>(port_, from_);
        if (!connection->connected()) {
          count(0);
          connection.reset();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
      }
      const std::uint64_t height = ++c.lastSent;
      const auto start = std::chrono::steady_clock::now();
      const bool sent =
          connection->send(httpRequest("POST", "/api/report", loadBody(c.node, height), headers_));
      const auto reply = sent ? connection->read(std::chrono::seconds(10)) : std::nullopt;
      if (!reply) {
        count(0);
        connection.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (reply->status == 200) c.acknowledged.insert(height);
      count(reply->status, std::chrono::steady_clock::now() - start);
      if (reply->header("connection") == "close") connection.reset();
      // A refused report is sent again later, as the agent does; no need to hurry it.
      if (reply->status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
  }

  void count(int status, std::chrono::steady_clock::duration waited = {}) {
    std::lock_guard lock(mutex_);
    tally_.slowest = std::max(tally_.slowest, waited);
    if (status == 200)
      ++tally_.ok;
    else if (status == 503)
      ++tally_.unavailable;
    else if (status == 0)
      ++tally_.noAnswer;
    else
      ++tally_.other;
  }

  std::uint16_t port_;
  std::chrono::milliseconds pause_;
  std::vector<std::string> headers_;
  std::string from_;
  std::vector<Client> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Tally tally_;
};

}  // namespace nodeagent::test

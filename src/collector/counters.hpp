#pragma once
// The collector's own figures for /metrics: reports accepted and rejected by reason, requests and
// connections refused by reason, the store's commit time per acknowledged report, connections
// and the answers waiting for their clients. What the HTTP server counts itself (connections,
// the shares it refuses by, bodies too large, answers) it keeps in its ServerCounters, shown here
// among the rest. Lock-free: every serving thread and the store's writer count at once.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/server_counters.hpp"

namespace nodeagent::collector {

enum class Rejection : std::size_t {
  MalformedJson,
  MissingMember,
  WrongType,
  OverLimit,
  BodyTooLarge,  // counted by the server
  Unauthorized,
  QueueFull,
  StoreUnavailable,
  TooManyNodes,
  NodeTooLarge,
  TooManyDiskPaths,
  FleetFull,
  Count
};

std::string_view rejectionLabel(Rejection reason);

// Why a request or a connection was refused before it was served, on any path: what an operator
// looks at when clients say they are turned away.
enum class Refusal : std::size_t {
  Unauthorized,               // 401: no or wrong credentials
  CrossSite,                  // 403: a browser sent it on behalf of another site
  UnknownHost,                // 421: without -auth-file, a Host that names another site
  PasswordBackoff,            // 429: the address failed too often of late
  PasswordChecksPerAddress,   // 429: the address has as many checks waiting as it may
  PasswordChecksBusy,         // 503: every place for a password check is taken
  PasswordCheckLate,          // 503: a check waited beyond its time limit
  BodiesInFlight,             // 503: the body memory of all clients is taken (the server's)
  BodiesPerAddress,           // 503: the address holds its share of body memory (the server's)
  ConnectionSlots,            // 503: -max-connections busy, none idle (the server's)
  ConnectionSlotsPerAddress,  // 503: -max-connections-per-address (the server's)
  StoreQueueFull,             // 503: the store's queue is full
  StoreUnavailable,           // 503: the store cannot write
  QueriesBusy,                // 503: every place for a store query is taken
  FleetFull,                  // 503: -max-nodes or -max-fleet-bytes
  NodeTooLarge,               // 413: one node would take more of the fleet view than it may
  TooManyDiskPaths,           // 429: a node's distinct disk paths within their window
  HistoryBytesHeld,           // 503: history answers read and not yet sent hold their budget
  Count
};

std::string_view refusalLabel(Refusal reason);

class Counters {
 public:
  // Upper bounds of the commit time histogram's buckets, in seconds.
  static constexpr std::array<double, 13> kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10};

  void accepted(std::chrono::nanoseconds commitTime);
  void rejected(Rejection reason);
  void refusedRequest(Refusal reason) {
    refusals_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t acceptedCount() const { return accepted_.load(std::memory_order_relaxed); }
  // What the HTTP server counts.
  ServerCounters& server() { return server_; }

  void appendPrometheus(std::string& out) const;

 private:
  std::uint64_t rejections(Rejection reason) const;
  std::uint64_t refusals(Refusal reason) const;

  std::atomic<std::uint64_t> accepted_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Rejection::Count)> rejected_{};
  std::array<std::atomic<std::uint64_t>, kBuckets.size()> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> commitNanosSum_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::Count)> refusals_{};
  ServerCounters server_;
};

}  // namespace nodeagent::collector

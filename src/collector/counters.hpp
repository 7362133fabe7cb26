#pragma once
// The collector's own figures for /metrics: reports accepted and rejected by reason, the store's
// commit time per acknowledged report, open connections. Lock-free: every serving thread and
// the store's writer count at once.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nodeagent::collector {

enum class Rejection : std::size_t {
  MalformedJson,
  MissingMember,
  WrongType,
  OverLimit,
  BodyTooLarge,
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

class Counters {
 public:
  // Upper bounds of the commit time histogram's buckets, in seconds.
  static constexpr std::array<double, 13> kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10};

  void accepted(std::chrono::nanoseconds commitTime);
  void rejected(Rejection reason);
  void connectionOpened() {
    open_.fetch_add(1, std::memory_order_relaxed);
    opened_.fetch_add(1, std::memory_order_relaxed);
  }
  void connectionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  void connectionRefused() { refused_.fetch_add(1, std::memory_order_relaxed); }
  std::int64_t openConnections() const { return open_.load(std::memory_order_relaxed); }
  std::uint64_t acceptedCount() const { return accepted_.load(std::memory_order_relaxed); }

  void appendPrometheus(std::string& out) const;

 private:
  std::atomic<std::uint64_t> accepted_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Rejection::Count)> rejected_{};
  std::array<std::atomic<std::uint64_t>, kBuckets.size()> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> commitNanosSum_{0};
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace nodeagent::collector

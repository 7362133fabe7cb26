#pragma once
// The server's own figures: connections open, served and refused, requests it refused before
// any handler saw them (by the share they found taken), bodies beyond -max-body, idle
// connections that gave way, answers given up, and the bytes of answers not yet taken. The
// program shows them with its own (collector/counters). Lock-free: every serving thread counts
// at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nodeagent::collector {

class ServerCounters {
 public:
  // Why the server refused a connection or a request, each with a share of its own.
  enum class Refusal : std::size_t {
    BodiesInFlight,             // 503: the body memory of all clients is taken
    BodiesPerAddress,           // 503: the address holds its share of body memory
    ConnectionSlots,            // 503: every connection slot busy, none idle
    ConnectionSlotsPerAddress,  // 503: the address holds its share of the slots
    Count
  };

  void connectionOpened() {
    open_.fetch_add(1, std::memory_order_relaxed);
    opened_.fetch_add(1, std::memory_order_relaxed);
  }
  void connectionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  void connectionRefused() { connectionsRefused_.fetch_add(1, std::memory_order_relaxed); }
  void refused(Refusal reason) {
    refusals_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  // A request whose body was larger than the largest the server takes (413).
  void bodyTooLarge() { bodiesTooLarge_.fetch_add(1, std::memory_order_relaxed); }
  // An idle connection closed to make room for a new one.
  void idleClosed() { idleClosed_.fetch_add(1, std::memory_order_relaxed); }
  // An answer given up because its client did not take it within the write limit.
  void answerDropped() { answersDropped_.fetch_add(1, std::memory_order_relaxed); }
  // Bytes of answers made and not yet taken by their clients, now.
  void answerBytes(std::int64_t delta) { answerBytes_.fetch_add(delta, std::memory_order_relaxed); }

  std::int64_t openConnections() const { return open_.load(std::memory_order_relaxed); }
  std::uint64_t connectionsOpened() const { return opened_.load(std::memory_order_relaxed); }
  std::uint64_t connectionsRefused() const {
    return connectionsRefused_.load(std::memory_order_relaxed);
  }
  std::uint64_t refusals(Refusal reason) const {
    return refusals_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  }
  std::uint64_t bodiesTooLarge() const { return bodiesTooLarge_.load(std::memory_order_relaxed); }
  std::uint64_t idleConnectionsClosed() const {
    return idleClosed_.load(std::memory_order_relaxed);
  }
  std::uint64_t answersDropped() const { return answersDropped_.load(std::memory_order_relaxed); }
  std::int64_t answerBytesHeld() const { return answerBytes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> connectionsRefused_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::Count)> refusals_{};
  std::atomic<std::uint64_t> bodiesTooLarge_{0};
  std::atomic<std::uint64_t> idleClosed_{0};
  std::atomic<std::uint64_t> answersDropped_{0};
  std::atomic<std::int64_t> answerBytes_{0};
};

}  // namespace nodeagent::collector

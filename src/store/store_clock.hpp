#pragma once
// The clock of the work collectors share through the store: the arrival stamps they write, the
// windows of roll-ups and deletions, and what the fleet view and the alert rules compare with
// stored times. With SQLite one collector has the store, and its own clock is the store's. A
// PostgreSQL store may be shared by collectors whose clocks disagree: all of them follow the
// database server's, as this host's clock plus the offset last measured to it, so that a
// collector whose clock is off neither stamps reports in another collector's future nor rolls
// up and deletes the others' reports early.
//
// Threads: now(), offset() and disagreement() from any thread; measure() from one at a time.

#include <atomic>
#include <functional>
#include <string>

#include "store/report_store.hpp"
#include "types/result.hpp"

namespace nodeagent::store {

// This host's clock and the database's are taken to agree within this much: a collector whose
// clock is further off says so (log, /readyz, /metrics).
inline constexpr Nanos kClockAgreement = 2 * kNanosPerSecond;

class StoreClock {
 public:
  using Source = std::function<Nanos()>;

  // WALL is this host's clock; the system clock when empty.
  explicit StoreClock(Source wall = {});

  // The store's time now.
  Nanos now() const { return wall_() + offset_.load(std::memory_order_relaxed); }
  // The database's clock minus this host's, as last measured (0 until then, and with SQLite).
  Nanos offset() const { return offset_.load(std::memory_order_relaxed); }

  // Reads the database's clock once and follows it from then on; a failure changes nothing.
  Result<void> measure(ReportStore& store);

  // "this host's clock is 600.0 s ahead of the database's" when the last measured offset is
  // beyond kClockAgreement, else empty.
  std::string disagreement() const;

 private:
  Source wall_;
  std::atomic<Nanos> offset_{0};
};

// The system clock: nanoseconds since the epoch.
Nanos systemClockNow();

}  // namespace nodeagent::store

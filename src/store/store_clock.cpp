/*
 * Keeps the offset that turns this host's clock into the store's: measure() replaces it, now()
 * adds it, disagreement() puts it into words.
 */
#include "store/store_clock.hpp"

#include <chrono>
#include <cstdio>

namespace nodeagent::store {

Nanos systemClockNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Calling an empty std::function throws, so now() needs this fallback.
StoreClock::StoreClock(Source wall) : wall_(wall ? std::move(wall) : Source(systemClockNow)) {}

Result<void> StoreClock::measure(ReportStore& store) {
  auto reading = store.readClock(wall_);
  if (!reading) return Error{reading.error()};
  // Success without a reading keeps the previous offset.
  if (*reading) {
    const ClockReading& r = **reading;
    offset_.store(r.database - r.local, std::memory_order_relaxed);
  }
  return {};
}

std::string StoreClock::disagreement() const {
  const Nanos off = offset();
  if (off <= kClockAgreement && off >= -kClockAgreement) return {};
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(off < 0 ? -off : off) / 1e9);
  // The offset is database minus local, so -600 s reads "600.0 s ahead of".
  return std::string("this host's clock is ") + seconds + " s " +
         (off < 0 ? "ahead of" : "behind") + " the database's";
}

}  // namespace nodeagent::store

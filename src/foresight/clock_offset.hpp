#pragma once
// A host's clock as its reports show it: the agent stamps each report just before it sends it,
// so the stamp minus the arrival time (by the store's clock) is the host clock's offset, less
// the report's time on the way. One late report moves the median of the last few not at all;
// an offset that persists is the clock's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "store/report_store.hpp"
#include "types/node_status.hpp"

namespace nodeagent::foresight {

using store::Nanos;

// Reports the median is taken over.
inline constexpr std::size_t kClockReports = 5;

// Offsets are kept within a century either way: a stamp of year 1 (the zero time) or 9999 is
// as wrong as a clock can be, and the median's arithmetic stays within Nanos.
inline constexpr Nanos kMaxClockOffset = 100LL * 365 * 24 * 3600 * store::kNanosPerSecond;

// STAMP minus ARRIVAL, within kMaxClockOffset.
Nanos clockOffsetOf(const Time& stamp, Nanos arrival);

class ClockOffset {
 public:
  // The offset of the latest report.
  void add(Nanos offset);
  // The median of the last kClockReports offsets (of those there are, fewer at first; the mean
  // of the middle two of an even count); none before the first.
  std::optional<Nanos> median() const;

 private:
  std::array<Nanos, kClockReports> offsets_{};  // a ring, NEXT_ the oldest once full
  std::uint8_t count_ = 0;
  std::uint8_t next_ = 0;
};

}  // namespace nodeagent::foresight

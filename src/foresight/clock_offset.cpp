#include "foresight/clock_offset.hpp"

#include <algorithm>
#include <array>

namespace nodeagent::foresight {

Nanos clockOffsetOf(const Time& stamp, Nanos arrival) {
  const __int128 at =
      static_cast<__int128>(stamp.unixSeconds) * store::kNanosPerSecond + stamp.nanos;
  const __int128 offset = at - arrival;
  return static_cast<Nanos>(std::clamp<__int128>(offset, -kMaxClockOffset, kMaxClockOffset));
}

void ClockOffset::add(Nanos offset) {
  offsets_[next_] = std::clamp(offset, -kMaxClockOffset, kMaxClockOffset);
  next_ = static_cast<std::uint8_t>((next_ + 1) % kClockReports);
  if (count_ < kClockReports) ++count_;
}

std::optional<Nanos> ClockOffset::median() const {
  if (count_ == 0) return std::nullopt;
  // Before the ring is full, its first COUNT_ entries are the offsets. An insertion sort of
  // five: std::sort on so short an array trips g++ 12's bounds warning.
  std::array<Nanos, kClockReports> sorted{};
  for (std::size_t i = 0; i < count_; ++i) {
    std::size_t j = i;
    for (; j > 0 && sorted[j - 1] > offsets_[i]; --j) sorted[j] = sorted[j - 1];
    sorted[j] = offsets_[i];
  }
  const std::size_t mid = count_ / 2;
  if (count_ % 2 == 1) return sorted[mid];
  return sorted[mid - 1] + (sorted[mid] - sorted[mid - 1]) / 2;
}

}  // namespace nodeagent::foresight

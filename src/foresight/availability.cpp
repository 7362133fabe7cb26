#include "foresight/availability.hpp"

#include <algorithm>

namespace nodeagent::foresight {

Nanos minuteOf(Nanos t) {
  const Nanos m = store::kNanosPerMinute;
  return (t / m - (t % m != 0 && t < 0 ? 1 : 0)) * m;
}

std::int64_t windowMinutes(Nanos from, Nanos to, Nanos firstSeen) {
  const Nanos start = minuteOf(std::max(from, firstSeen));
  const Nanos end = minuteOf(to);
  return end > start ? (end - start) / store::kNanosPerMinute : 0;
}

std::optional<double> availability(std::int64_t reported, Nanos from, Nanos to, Nanos firstSeen) {
  const std::int64_t minutes = windowMinutes(from, to, firstSeen);
  if (minutes <= 0) return std::nullopt;
  return std::clamp(static_cast<double>(reported) / static_cast<double>(minutes), 0.0, 1.0);
}

}  // namespace nodeagent::foresight

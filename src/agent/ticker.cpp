#include "agent/ticker.hpp"

#include <limits>

namespace nodeagent {

Ticker::Ticker(MonotonicClock& clock, Nanos period)
    : clock_(clock), period_(period), origin_(clock.now()) {
  next_ = firstTickAfter(origin_);
}

Ticker::Nanos Ticker::firstTickAfter(Nanos at) const {
  using Rep = Nanos::rep;
  constexpr Rep kEnd = std::numeric_limits<Rep>::max();
  Rep elapsed = at.count() > origin_.count() ? at.count() - origin_.count() : 0;
  Rep period = period_.count();
  Rep k = elapsed / period + 1;
  // An interval of centuries must not wrap the schedule into the past.
  if (k > (kEnd - origin_.count()) / period) return Nanos(kEnd);
  return Nanos(origin_.count() + k * period);
}

void Ticker::waitForTick() {
  Nanos now = clock_.now();
  while (now < next_) {
    clock_.sleepUntil(next_);
    now = clock_.now();
  }
  next_ = firstTickAfter(now);
}

}  // namespace nodeagent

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

void Ticker::waitForTick() { waitForTick(Nanos(0), nullptr); }

void Ticker::waitForTick(Nanos keepAliveEvery, const std::function<void()>& keepAlive) {
  const bool keepingAlive = keepAlive && keepAliveEvery > Nanos(0);
  Nanos now = clock_.now();
  Nanos lastAlive = now;
  while (now < next_) {
    // next_ - lastAlive cannot overflow: both lie between the origin and the clock's end.
    const bool aliveFirst = keepingAlive && next_ - lastAlive > keepAliveEvery;
    const Nanos wake = aliveFirst ? lastAlive + keepAliveEvery : next_;
    clock_.sleepUntil(wake);
    now = clock_.now();
    if (aliveFirst && now >= wake && now < next_) {
      keepAlive();
      lastAlive = now;
    }
  }
  next_ = firstTickAfter(now);
}

}  // namespace nodeagent

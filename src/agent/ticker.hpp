#pragma once
// The report schedule: ticks at origin + k * period on the monotonic clock, at most one held.

#include <chrono>
#include <functional>

#include "agent/clock.hpp"

namespace nodeagent {

class Ticker {
 public:
  using Nanos = std::chrono::nanoseconds;

  // The moment of construction is the origin of the schedule. PERIOD must be positive.
  Ticker(MonotonicClock& clock, Nanos period);

  // Returns when the next tick is due: at once when one fell due since the last call (a cycle
  // overran), after which the next tick is the first grid point after now; missed ticks are
  // dropped, never made up.
  void waitForTick();

  // The same, calling KEEP_ALIVE every KEEP_ALIVE_EVERY of the wait (counted from the call) while
  // the tick is not yet due; never when the tick falls due first, nor at the tick itself.
  void waitForTick(Nanos keepAliveEvery, const std::function<void()>& keepAlive);

  Nanos origin() const { return origin_; }
  Nanos nextTick() const { return next_; }

 private:
  // The first origin + k * period (k >= 1) strictly after AT, or the clock's end when that lies
  // beyond it.
  Nanos firstTickAfter(Nanos at) const;

  MonotonicClock& clock_;
  Nanos period_;
  Nanos origin_;
  Nanos next_;
};

}  // namespace nodeagent

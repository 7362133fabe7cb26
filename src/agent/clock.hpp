#pragma once
// Clocks behind seams: the wall clock with the process's zone for time stamps and log headers,
// and the monotonic clock with its sleep for the schedule.

#include <chrono>

#include "types/node_status.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent {

class MonotonicClock {
 public:
  using Nanos = std::chrono::nanoseconds;
  virtual ~MonotonicClock() = default;
  virtual Nanos now() = 0;  // since an arbitrary fixed origin
  virtual void sleepUntil(Nanos deadline) = 0;
};

// std::chrono::steady_clock and a real sleep.
MonotonicClock& steadyClock();

}  // namespace nodeagent

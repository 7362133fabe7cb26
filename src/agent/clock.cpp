/*
 * Reads and sleeps on the same std::chrono::steady_clock epoch, so a deadline computed from now()
 * suits sleepUntil().
 */
#include "agent/clock.hpp"

#include <thread>

namespace nodeagent {

namespace {
class SteadyClock final : public MonotonicClock {
 public:
  Nanos now() override {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleepUntil(Nanos deadline) override {
    // A deadline already past returns at once.
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
  }
};
}  // namespace

MonotonicClock& steadyClock() {
  // Built on first call; callers share it.
  static SteadyClock clock;
  return clock;
}

}  // namespace nodeagent

#include "agent/clock.hpp"

#include <time.h>

#include <thread>

namespace nodeagent {

Time wallClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  Time t;
  t.unixSeconds = ts.tv_sec;
  t.nanos = static_cast<std::int32_t>(ts.tv_nsec);
  t.offsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

namespace {
class SteadyClock final : public MonotonicClock {
 public:
  Nanos now() override {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleepUntil(Nanos deadline) override {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
  }
};
}  // namespace

MonotonicClock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace nodeagent

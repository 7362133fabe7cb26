/*
 * Reads the system's real-time clock, either as a Time with the local offset or as a plain
 * nanosecond count, and turns such counts back into UTC times.
 */
#include "types/wall_clock.hpp"

#include <time.h>

#include <chrono>

namespace nodeagent {

Time wallClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t seconds = ts.tv_sec;
  // Needed only for the offset at this instant, which can change with daylight saving; unixSeconds
  // stays unshifted.
  localtime_r(&seconds, &local);
  Time t;
  t.unixSeconds = ts.tv_sec;
  t.nanos = static_cast<std::int32_t>(ts.tv_nsec);
  t.offsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

std::int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Time timeOfNanos(std::int64_t nanos) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  Time t;
  std::int64_t seconds = nanos / kNanosPerSecond;
  std::int64_t rest = nanos % kNanosPerSecond;
  // Division rounds toward zero, but nanos must not be negative: -1 becomes second -1 with
  // 999999999 nanoseconds.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  t.unixSeconds = seconds;
  t.nanos = static_cast<std::int32_t>(rest);
  t.offsetSeconds = 0;
  return t;
}

}  // namespace nodeagent

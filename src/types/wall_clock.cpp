#include "types/wall_clock.hpp"

#include <time.h>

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

}  // namespace nodeagent

#include "foresight/height_rate.hpp"

#include <algorithm>
#include <cmath>

namespace nodeagent::foresight {

void HeightRate::add(std::int64_t height, Nanos at) {
  if (count_ > 0) {
    const Point& latest = points_[count_ - 1];
    if (at <= latest.at) return;
    if (height < latest.height) count_ = 0;
  }
  // The latest moves on until it is a spacing past the one kept before it.
  if (count_ >= 2 && at - points_[count_ - 2].at < kRateSpacing) {
    points_[count_ - 1] = Point{at, height};
    return;
  }
  if (count_ == kPoints) {
    std::move(points_.begin() + 1, points_.end(), points_.begin());
    --count_;
  }
  points_[count_++] = Point{at, height};
}

std::optional<double> HeightRate::perMinute() const {
  if (count_ < 2) return std::nullopt;
  const Point& latest = points_[count_ - 1];
  const Point* oldest = &latest;
  for (std::size_t i = 0; i + 1 < count_; ++i)
    if (latest.at - points_[i].at <= kRateWindow) {
      oldest = &points_[i];
      break;
    }
  const Nanos span = latest.at - oldest->at;
  if (span < kMinRateSpan) return std::nullopt;
  return static_cast<double>(latest.height - oldest->height) /
         (static_cast<double>(span) / static_cast<double>(store::kNanosPerMinute));
}

bool gaining(std::optional<double> rate, std::optional<double> headRate) {
  return rate && headRate && *rate - *headRate >= kMinGainPerMinute;
}

std::optional<Nanos> catchUpIn(std::int64_t lag, std::optional<double> rate,
                               std::optional<double> headRate) {
  if (lag <= 0 || !gaining(rate, headRate)) return std::nullopt;
  const double minutes = static_cast<double>(lag) / (*rate - *headRate);
  // Beyond the range of Nanos (some 292 years) there is no estimate to tell.
  const double nanos = minutes * static_cast<double>(store::kNanosPerMinute);
  if (!(nanos < 9.2e18)) return std::nullopt;
  return static_cast<Nanos>(std::llround(nanos));
}

}  // namespace nodeagent::foresight

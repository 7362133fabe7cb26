#include "foresight/height_rate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nodeagent::foresight {

HeightRate::Point HeightRate::point(std::size_t i) const {
  if (i == 0) return first_;
  if (i + 1 == count_) return latest_;
  const Between& b = between_[i - 1];
  return Point{first_.at + static_cast<Nanos>(b.ms) * 1'000'000,
               first_.height + static_cast<std::int64_t>(b.blocks)};
}

bool HeightRate::keepLatest() {
  const Nanos ms = (latest_.at - first_.at) / 1'000'000;
  // Heights kept never fall, so this difference is within 64 bits for heights of the estimates.
  const std::int64_t blocks = latest_.height - first_.height;
  if (ms > UINT32_MAX || blocks > UINT32_MAX) return false;
  between_[count_ - 2] =
      Between{static_cast<std::uint32_t>(ms), static_cast<std::uint32_t>(blocks)};
  return true;
}

void HeightRate::add(std::int64_t height, Nanos at) {
  if (count_ > 0) {
    const Point latest = point(count_ - 1);
    if (at <= latest.at) return;
    if (height < latest.height) count_ = 0;
  }
  if (count_ == 0) {
    first_ = Point{at, height};
    count_ = 1;
    return;
  }
  // The latest moves on until it is a spacing past the one kept before it.
  if (count_ >= 2 && at - point(count_ - 2).at < kRateSpacing) {
    latest_ = Point{at, height};
    return;
  }
  if (count_ == kPoints) {
    // The oldest goes: the next is the first, those between are counted from it.
    const Between next = between_[0];
    first_ = point(1);
    for (std::size_t i = 0; i + 1 < kPoints - 2; ++i)
      between_[i] = Between{between_[i + 1].ms - next.ms, between_[i + 1].blocks - next.blocks};
    --count_;
  }
  // Days past the first, or billions of blocks: the latest is the first from now on.
  if (count_ >= 2 && !keepLatest()) {
    first_ = latest_;
    count_ = 1;
  }
  latest_ = Point{at, height};
  ++count_;
}

std::optional<double> HeightRate::perMinute() const {
  if (count_ < 2) return std::nullopt;
  const Point latest = point(count_ - 1);
  Point oldest = latest;
  for (std::size_t i = 0; i + 1 < count_; ++i)
    if (const Point p = point(i); latest.at - p.at <= kRateWindow) {
      oldest = p;
      break;
    }
  const Nanos span = latest.at - oldest.at;
  if (span < kMinRateSpan) return std::nullopt;
  return static_cast<double>(latest.height - oldest.height) /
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

/*
 * Turns readings of a disk's free bytes into a forecast of when they reach zero. DiskTrend::add
 * folds each sample into the running moments of its time slice, held in a ring indexed by slice
 * number modulo the slice count. fit merges the slices still inside the window into one line, and
 * fullIn extends that line to zero. The slice width is derived from the window, so fit and fullIn
 * give nothing unless passed a window of the same width as add.
 */
#include "foresight/disk_trend.hpp"

#include <algorithm>
#include <cmath>

namespace nodeagent::foresight {
namespace {

double secondsOf(Nanos t) { return static_cast<double>(t) / 1e9; }

std::int64_t floorDiv(Nanos t, Nanos width) {
  const std::int64_t q = t / width;
  return (t % width != 0 && t < 0) ? q - 1 : q;
}

}  // namespace

double DiskFit::freeAt(Nanos t) const { return meanFree + slope * (secondsOf(t) - meanAt); }

// With six slices and 13 the last place, position 3 lies (13 - 3) mod 6 = 4 back and stands for
// place 9.
std::int64_t DiskTrend::indexOf(std::size_t p) const {
  constexpr auto n = static_cast<std::int64_t>(kDiskTrendSlices);
  const std::int64_t back = ((lastIndex_ - static_cast<std::int64_t>(p)) % n + n) % n;
  return lastIndex_ - back;
}

void DiskTrend::restart() {
  slices_.fill(Slice{});
  total_ = 0;
}

void DiskTrend::add(Nanos at, std::uint64_t free, std::uint64_t total, Nanos window) {
  if (total == 0 || window <= 0) return;
  const Nanos width = std::max<Nanos>(1, window / static_cast<Nanos>(kDiskTrendSlices));
  if (width != width_) {
    restart();
    width_ = width;
  }
  if (total_ != 0) {
    if (at <= lastAt_) return;
    // The comparison comes first because the unsigned difference would wrap on a fall. On a disk
    // of 1000 GB the rise must exceed 10 GB.
    const bool cleanup =
        free > lastFree_ && static_cast<double>(free - lastFree_) > kCleanupShare * total;
    if (total != total_ || cleanup) restart();
  }
  // Read before total_ is overwritten below, since zero there is what marks a restart.
  const bool empty = total_ == 0;  // every slice, at first and after a restart
  lastAt_ = at;
  lastFree_ = free;
  total_ = total;

  const std::int64_t index = floorDiv(at, width_);
  constexpr auto slices = static_cast<std::int64_t>(kDiskTrendSlices);
  // Moving on: the places passed over, and this one's old slice, are emptied.
  if (empty || (index > lastIndex_ &&
                static_cast<std::uint64_t>(index) - static_cast<std::uint64_t>(lastIndex_) >=
                    kDiskTrendSlices))
    slices_.fill(Slice{});
  else
    for (std::int64_t i = lastIndex_ + 1; i <= index; ++i)
      slices_[static_cast<std::size_t>((i % slices + slices) % slices)] = Slice{};
  lastIndex_ = index;
  Slice& s = slices_[static_cast<std::size_t>((index % slices + slices) % slices)];
  if (s.samples == 0) s.firstOffset = static_cast<float>(secondsOf(at - index * width_));
  const double x = secondsOf(at), y = static_cast<double>(free);
  ++s.samples;
  // Deviations from the old means, multiplied below by those from the new. Free readings of 10
  // then 20 move the mean to 15 and add 10 * 5 = 50 to free2.
  const double dx = x - s.meanAt, dy = y - s.meanFree;
  const double n = s.samples;
  s.meanAt += dx / n;
  s.meanFree += dy / n;
  s.at2 += dx * (x - s.meanAt);
  s.free2 += dy * (y - s.meanFree);
  s.atFree += dx * (y - s.meanFree);
}

std::optional<DiskFit> DiskTrend::fit(Nanos now, Nanos window) const {
  if (total_ == 0 || window <= 0 || width_ != std::max<Nanos>(1, window / kDiskTrendSlices))
    return std::nullopt;
  const std::int64_t newest = floorDiv(now, width_);
  const std::int64_t oldest = newest - static_cast<std::int64_t>(kDiskTrendSlices) + 1;
  // The slices' moments merged (Chan, Golub and LeVeque).
  double n = 0, meanAt = 0, meanFree = 0, at2 = 0, free2 = 0, atFree = 0;
  std::optional<Nanos> from;
  for (std::size_t p = 0; p < kDiskTrendSlices; ++p) {
    const Slice& s = slices_[p];
    const std::int64_t index = indexOf(p);
    if (s.samples == 0 || index < oldest) continue;
    const Nanos first = index * width_ + static_cast<Nanos>(std::llround(s.firstOffset * 1e9));
    from = from ? std::min(*from, first) : first;
    const double m = s.samples, total = n + m;
    const double dx = s.meanAt - meanAt, dy = s.meanFree - meanFree;
    const double w = n * m / total;
    at2 += s.at2 + dx * dx * w;
    free2 += s.free2 + dy * dy * w;
    atFree += s.atFree + dx * dy * w;
    meanAt += dx * m / total;
    meanFree += dy * m / total;
    n = total;
  }
  // The error divides by n - 2 and the slope by at2, so neither may be zero.
  if (!from || n < 3 || at2 <= 0) return std::nullopt;
  const Nanos to = lastAt_;
  if (to - *from < window / 4) return std::nullopt;
  DiskFit f;
  f.slope = atFree / at2;
  f.meanAt = meanAt;
  f.meanFree = meanFree;
  const double residual = std::max(0.0, free2 - atFree * f.slope);
  f.slopeError = std::sqrt(residual / (n - 2) / at2);
  f.from = *from;
  f.to = to;
  f.samples = static_cast<std::uint32_t>(n);
  return f;
}

std::optional<Nanos> DiskTrend::fullIn(Nanos now, Nanos window) const {
  const auto f = fit(now, window);
  // A slope of -10 with an error of 4 gives -2 and passes; an error of 5 gives 0 and does not.
  if (!f || f->slope + 2 * f->slopeError >= 0) return std::nullopt;
  const double zeroAt = f->meanAt - f->meanFree / f->slope;
  const double left = zeroAt - secondsOf(now);
  if (left <= 0) return Nanos{0};
  // Checked before the cast, as a double too large for Nanos has no defined conversion.
  if (left > secondsOf(kMaxFullIn)) return std::nullopt;
  return static_cast<Nanos>(left * 1e9);
}

}  // namespace nodeagent::foresight

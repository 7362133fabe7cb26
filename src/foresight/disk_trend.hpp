#pragma once
// When a disk will be full: a least-squares line through its free bytes over a window, kept as
// a few sums per slice of the window rather than as the samples themselves, so that each report
// costs a handful of additions and a disk a few hundred bytes whatever its report rate.
//
// The line is fitted to the samples since the disk's last cleanup (free bytes rising by a
// large step at once: pruning, a deleted snapshot, a grown file system): a fill that went on
// before it tells nothing of the one after. Samples of a disk whose size changed start again
// as well; samples without a size (a probe that timed out reads zeros) are not samples.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "store/report_store.hpp"

namespace nodeagent::foresight {

using store::Nanos;

// Slices of the window: the fit covers the samples of the last this many slices, between
// (n-1)/n of the window and the whole of it. More slices follow the window more closely and
// cost 56 bytes each.
inline constexpr std::size_t kDiskTrendSlices = 6;

// A rise of free bytes by more than this share of the disk between two samples is a cleanup.
// Databases that compact free a few tenths of a percent of a large disk now and then; those
// rises stay in the fit, where they count as noise.
inline constexpr double kCleanupShare = 0.01;

// A forecast beyond this is no forecast: a disk that takes longer to fill is flat as far as
// an operator can tell, and noise alone makes such figures.
inline constexpr Nanos kMaxFullIn = 365LL * 24 * 3600 * store::kNanosPerSecond;

// The line fitted through a disk's free bytes: free(t) = meanFree + slope * (t - meanAt).
struct DiskFit {
  double slope = 0;       // bytes per second; negative while the disk fills
  double meanAt = 0;      // seconds since the epoch
  double meanFree = 0;    // bytes
  double slopeError = 0;  // the slope's standard error, bytes per second
  Nanos from = 0;         // the first and last sample fitted
  Nanos to = 0;
  std::uint32_t samples = 0;

  double freeAt(Nanos t) const;
};

class DiskTrend {
 public:
  // A sample of a disk of TOTAL bytes with FREE bytes free at AT. Samples come in time order;
  // one older than the last taken is dropped. WINDOW is the disk_filling window; a new window
  // starts the trend again.
  void add(Nanos at, std::uint64_t free, std::uint64_t total, Nanos window);

  // The line through the samples of WINDOW before NOW, when they span at least a quarter of it.
  std::optional<DiskFit> fit(Nanos now, Nanos window) const;

  // How long from NOW until the fitted line reaches zero free bytes (0 when it has); none when
  // the data span less than a quarter of WINDOW, the line is not clearly falling (less than
  // two standard errors below flat), or the time lies beyond kMaxFullIn.
  std::optional<Nanos> fullIn(Nanos now, Nanos window) const;

 private:
  // The samples of one slice as running moments (Welford), which merge without the loss of
  // precision that sums of squared epoch seconds and byte counts would suffer.
  // A slice's place on the time line (at / width) is not kept: the one at ring position P is
  // the latest place up to the last sample's that P stands for, as the places skipped since are
  // emptied when a sample moves on past them (48 bytes a slice, not 56).
  struct Slice {
    std::uint32_t samples = 0;  // 0: empty
    float firstOffset = 0;      // seconds from the slice's start to its first sample
    double meanAt = 0, meanFree = 0;
    double at2 = 0, free2 = 0, atFree = 0;  // sums of squares and products about the means
  };

  void restart();
  // The place on the time line of the slice at ring position P.
  std::int64_t indexOf(std::size_t p) const;

  std::array<Slice, kDiskTrendSlices> slices_{};
  std::int64_t lastIndex_ = 0;  // the place of the last sample's slice
  Nanos width_ = 0;             // the window's slice width; 0 before the first sample
  Nanos lastAt_ = 0;
  std::uint64_t lastFree_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace nodeagent::foresight

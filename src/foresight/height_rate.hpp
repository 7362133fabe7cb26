#pragma once
// How fast a node's height moves, and when a lagging one catches up with its group's head.
//
// The rate is blocks per minute over the last 10 minutes of a node's reports, from a few of its
// heights a minute or more apart (not every report), so that it costs the same whether a node
// reports every second or every minute. It is the rate as of the node's latest report: a node
// that went silent keeps the rate it last had, as it keeps its other figures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "store/report_store.hpp"

namespace nodeagent::foresight {

using store::Nanos;

inline constexpr Nanos kRateWindow = 10 * store::kNanosPerMinute;
// Heights kept are at least this far apart, so that the window is always spanned.
inline constexpr Nanos kRateSpacing = store::kNanosPerMinute;
// Less than this of history gives no rate: a node's first report, or its first after a drop.
inline constexpr Nanos kMinRateSpan = store::kNanosPerMinute;

// A lagging node gains on the head when it moves at least this much faster: two 10-minute
// rates of one chain differ by a fraction of a block a minute by chance alone, which would
// otherwise read as a catch-up taking days.
inline constexpr double kMinGainPerMinute = 1.0;

class HeightRate {
 public:
  // A report of HEIGHT arriving at AT, in arrival order (an older one is dropped). A height
  // below the last starts the rate again: a rate across a drop is no speed of the node's.
  void add(std::int64_t height, Nanos at);

  // Blocks per minute from the oldest height of the last kRateWindow to the latest; none with
  // less than kMinRateSpan of heights.
  std::optional<double> perMinute() const;

 private:
  struct Point {
    Nanos at = 0;
    std::int64_t height = 0;
  };
  // A point between the first and the latest, as milliseconds and blocks past the first (never
  // negative: arrivals only grow, and kept heights never fall): 8 bytes, where the time and
  // height in full took 16. A millisecond is nothing to a rate over minutes.
  struct Between {
    std::uint32_t ms = 0;
    std::uint32_t blocks = 0;
  };
  // Heights a spacing or more apart, oldest first, and the latest one after them.
  static constexpr std::size_t kPoints = kRateWindow / kRateSpacing + 2;

  Point point(std::size_t i) const;  // the I-th of the COUNT_ points, oldest first
  // Makes the latest one of those between; false when it lies too far past the first for one.
  bool keepLatest();

  Point first_, latest_;  // the latest: with two points or more
  std::array<Between, kPoints - 2> between_{};
  std::uint8_t count_ = 0;
};

// Whether a node moving at RATE gains on its group's head moving at HEAD_RATE (blocks a
// minute).
bool gaining(std::optional<double> rate, std::optional<double> headRate);

// How long a node LAG blocks behind its group's head takes to reach it at the difference of
// their rates: none when it is not behind or not gaining.
std::optional<Nanos> catchUpIn(std::int64_t lag, std::optional<double> rate,
                               std::optional<double> headRate);

}  // namespace nodeagent::foresight

#pragma once
// What one node's reports foretell, kept as they arrive: a trend per disk, a watch on its
// height going backwards, its height rate, its clock offset. A few hundred bytes per disk and
// about 400 besides, however long the node has reported: no history is kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "foresight/clock_offset.hpp"
#include "foresight/disk_trend.hpp"
#include "foresight/height_rate.hpp"
#include "foresight/height_watch.hpp"
#include "store/report_store.hpp"
#include "types/node_status.hpp"

namespace nodeagent::foresight {

using store::Nanos;

// The settings the estimates follow (the alert rules' where they have one).
struct ForesightSettings {
  Nanos diskWindow = 6 * 3600 * store::kNanosPerSecond;  // disk_filling window
  std::int64_t dropBlocks = 2;                           // height_regressed blocks
  Nanos dropHold = 3600 * store::kNanosPerSecond;        // height_regressed for
};

// A disk's forecast as of one report.
struct DiskForecast {
  std::optional<DiskFit> fit;   // the line through its free bytes, when there is data enough
  std::optional<Nanos> fullAt;  // when that line reaches zero; none: flat, freeing, or unknown
};

// What a node's reports foretell as of its latest: plain figures that a node published for
// readers carries without the state behind them. Those that age (a forecast, a drop's hold) are
// judged against the reader's time.
struct ForesightFigures {
  std::vector<DiskForecast> disks;   // one per disk entry of the report, in its order
  std::optional<double> heightRate;  // blocks a minute over the last 10 minutes
  std::optional<HeightDrop> drop;    // the last drop, unless passed since
  std::uint32_t drops = 0;           // drops since the collector started
  std::optional<Nanos> clockOffset;  // the median of the last few reports

  // The time until DISK's line reaches zero at NOW (0 once it has); none without a forecast.
  std::optional<Nanos> fullIn(std::size_t disk, Nanos now) const;
  // The drop standing at NOW: none once it is HOLD old.
  std::optional<HeightDrop> dropAt(Nanos now, Nanos hold) const;
  std::size_t bytes() const;
};

// A height as the estimates take it: no chain is near 2^63 blocks, so a larger 64-bit height (a
// hostile or broken node's) is no height for them, and their differences of heights cannot
// overflow.
inline std::optional<std::int64_t> heightForEstimates(std::optional<std::uint64_t> height) {
  if (!height || *height > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*height);
}

class NodeForesight {
 public:
  // A stored report of STATUS that arrived at RECEIVED_AT. Disks the report does not list are
  // forgotten: a node's disks are those of its latest report.
  void update(const NodeStatus& status, Nanos receivedAt, const ForesightSettings& settings);

  // Figures from the store's history (its roll-ups), oldest first, before any report: what a
  // collector that starts knows of the time before it.
  void noteHeight(std::int64_t height, Nanos at, const ForesightSettings& settings);
  void noteDisk(std::string_view path, Nanos at, std::uint64_t free, std::uint64_t total,
                const ForesightSettings& settings);

  // The figures as of the report of STATUS that arrived at AT, the latest taken.
  ForesightFigures figures(const NodeStatus& status, Nanos at,
                           const ForesightSettings& settings) const;

  // The trend of the disk under PATH, when the latest report listed it.
  const DiskTrend* disk(std::string_view path) const;
  const HeightWatch& height() const { return height_; }
  const HeightRate& rate() const { return rate_; }
  const ClockOffset& clock() const { return clock_; }

  // This state's memory: its own and its disks'.
  std::size_t bytes() const;
  // What a node with DISKS disks keeps, for budgets that count a node before it exists.
  static std::size_t bytesFor(std::size_t disks);

 private:
  struct Disk {
    std::uint64_t pathHash = 0;
    DiskTrend trend;
  };
  Disk& diskOf(std::string_view path);

  std::vector<Disk> disks_;
  HeightWatch height_;
  HeightRate rate_;
  ClockOffset clock_;
};

}  // namespace nodeagent::foresight

/*
 * Folds each report into one node's running state (disk trends, height watch, height rate, clock
 * offset) and reads that state out as plain figures. noteHeight and noteDisk feed the same state
 * from history, while update also replaces the disk list with the report's own. figures looks each
 * disk up by path again, so it belongs after update with the same status: a disk update did not
 * see gets an empty forecast.
 */
#include "foresight/node_foresight.hpp"

#include <algorithm>
#include <functional>

namespace nodeagent::foresight {
namespace {

// std::hash promises equal results only within one run of the program, so this value is not one to
// store.
std::uint64_t hashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

NodeForesight::Disk& NodeForesight::diskOf(std::string_view path) {
  const std::uint64_t hash = hashOf(path);
  const auto it =
      std::find_if(disks_.begin(), disks_.end(), [&](const Disk& d) { return d.pathHash == hash; });
  if (it != disks_.end()) return *it;
  // The reference holds only until disks_ grows or is replaced, so it is for immediate use.
  return disks_.emplace_back(Disk{hash, DiskTrend{}});
}

void NodeForesight::noteHeight(std::int64_t height, Nanos at, const ForesightSettings& settings) {
  height_.add(height, at, settings.dropBlocks, settings.dropHold);
  rate_.add(height, at);
}

void NodeForesight::noteDisk(std::string_view path, Nanos at, std::uint64_t free,
                             std::uint64_t total, const ForesightSettings& settings) {
  diskOf(path).trend.add(at, free, total, settings.diskWindow);
}

void NodeForesight::update(const NodeStatus& status, Nanos receivedAt,
                           const ForesightSettings& settings) {
  clock_.add(clockOffsetOf(status.Timestamp, receivedAt));
  // Without a usable height the watch and the rate stay as they were, while clock and disks still
  // move on.
  if (const auto h = heightForEstimates(store::heightNumber(status.Height)))
    noteHeight(*h, receivedAt, settings);

  std::vector<Disk> disks;
  disks.reserve(status.DiskInfos.size());
  for (const DiskInfo& d : status.DiskInfos) {
    const std::uint64_t hash = hashOf(d.Path);
    // A path listed twice is one disk: its first entry stands, as in /metrics.
    if (std::any_of(disks.begin(), disks.end(), [&](const Disk& k) { return k.pathHash == hash; }))
      continue;
    const auto old = std::find_if(disks_.begin(), disks_.end(),
                                  [&](const Disk& k) { return k.pathHash == hash; });
    // Copies the trend out of the old list, so a disk keeps its past when the lists are swapped
    // below; a path new to the list starts with an empty trend.
    Disk& disk = disks.emplace_back(old != disks_.end() ? *old : Disk{hash, DiskTrend{}});
    disk.trend.add(receivedAt, d.Free, d.Total, settings.diskWindow);
  }
  // bytes() counts capacity, so room left over from duplicates would be charged to the node.
  if (disks.capacity() > disks.size()) disks.shrink_to_fit();  // paths listed twice
  disks_ = std::move(disks);
}

std::optional<Nanos> ForesightFigures::fullIn(std::size_t disk, Nanos now) const {
  if (disk >= disks.size() || !disks[disk].fullAt) return std::nullopt;
  // A disk full at 500 and asked about at 700 gives -200, told as 0.
  return std::max<Nanos>(0, *disks[disk].fullAt - now);
}

std::optional<HeightDrop> ForesightFigures::dropAt(Nanos now, Nanos hold) const {
  // A drop at 100 with a hold of 50 still stands at 149 and is gone at 150.
  if (!drop || static_cast<__int128>(now) - drop->at >= hold) return std::nullopt;
  return drop;
}

std::size_t ForesightFigures::bytes() const {
  return sizeof(ForesightFigures) + disks.capacity() * sizeof(DiskForecast);
}

ForesightFigures NodeForesight::figures(const NodeStatus& status, Nanos at,
                                        const ForesightSettings& settings) const {
  ForesightFigures f;
  f.disks.reserve(status.DiskInfos.size());
  for (const DiskInfo& d : status.DiskInfos) {
    // Added before the lookup, so that a disk without a trend still takes its place and indexes
    // match the report's disk entries, as fullIn needs.
    DiskForecast& forecast = f.disks.emplace_back();
    const DiskTrend* trend = disk(d.Path);
    if (trend == nullptr) continue;
    forecast.fit = trend->fit(at, settings.diskWindow);
    Nanos fullAt = 0;
    // A moment beyond the range of Nanos leaves fullAt unset, the same as no forecast.
    if (const auto in = trend->fullIn(at, settings.diskWindow);
        in && !__builtin_add_overflow(at, *in, &fullAt))
      forecast.fullAt = fullAt;
  }
  f.heightRate = rate_.perMinute();
  f.drop = height_.standing(at, settings.dropHold);
  f.drops = height_.drops();
  f.clockOffset = clock_.median();
  return f;
}

const DiskTrend* NodeForesight::disk(std::string_view path) const {
  const std::uint64_t hash = hashOf(path);
  const auto it =
      std::find_if(disks_.begin(), disks_.end(), [&](const Disk& d) { return d.pathHash == hash; });
  return it == disks_.end() ? nullptr : &it->trend;
}

std::size_t NodeForesight::bytes() const {
  return sizeof(NodeForesight) + disks_.capacity() * sizeof(Disk);
}

std::size_t NodeForesight::bytesFor(std::size_t disks) {
  return sizeof(NodeForesight) + disks * sizeof(Disk);
}

}  // namespace nodeagent::foresight

/*
 * Counts the minutes with a report and divides them by those a node could have reported in, every
 * time first cut down to its minute. SlidingAvailability::advance takes rows through the caller's
 * read function and replaces the window's bounds and counts together; share then looks one node up
 * in the sorted counts. A long first window is read day by day, while later looks add the minutes
 * that entered and subtract those that left.
 */
#include "foresight/availability.hpp"

#include <algorithm>
#include <unordered_map>

namespace nodeagent::foresight {

// Division truncates toward zero, so a negative time off the boundary needs one more taken off: -1
// ns gives -60 s, not 0.
Nanos minuteOf(Nanos t) {
  const Nanos m = store::kNanosPerMinute;
  return (t / m - (t % m != 0 && t < 0 ? 1 : 0)) * m;
}

std::int64_t windowMinutes(Nanos from, Nanos to, Nanos firstSeen) {
  const Nanos start = minuteOf(std::max(from, firstSeen));
  const Nanos end = minuteOf(to);
  return end > start ? (end - start) / store::kNanosPerMinute : 0;
}

std::optional<double> availability(std::int64_t reported, Nanos from, Nanos to, Nanos firstSeen) {
  const std::int64_t minutes = windowMinutes(from, to, firstSeen);
  if (minutes <= 0) return std::nullopt;
  // A count above the window's minutes, such as 61 of 60, still gives 1.
  return std::clamp(static_cast<double>(reported) / static_cast<double>(minutes), 0.0, 1.0);
}

Result<std::vector<store::ReportedMinutes>> readReportedMinutes(
    const std::function<Result<std::vector<store::ReportedMinutes>>(Nanos, Nanos)>& read,
    Nanos from, Nanos to) {
  constexpr Nanos kDay = 1440 * store::kNanosPerMinute;
  from = minuteOf(from);
  to = minuteOf(to);
  if (to - from <= kDay) return read(from, to);
  std::vector<store::ReportedMinutes> out;
  std::unordered_map<std::string, std::size_t> at;
  for (Nanos chunk = from; chunk < to; chunk += kDay) {
    auto part = read(chunk, std::min(to, chunk + kDay));
    if (!part) return part;
    // Each read lists every node the store holds; a node the store took on meanwhile counts
    // from the chunk it first appears in.
    for (store::ReportedMinutes& r : *part) {
      // Positions rather than pointers, since out may move its elements as it grows.
      const auto [it, added] = at.try_emplace(r.nodeId, out.size());
      if (added)
        out.push_back(std::move(r));
      else
        out[it->second].minutes += r.minutes;
    }
  }
  return out;
}

namespace {

template <class Entries>
auto lowerBound(Entries& entries, std::string_view node) {
  return std::lower_bound(entries.begin(), entries.end(), node,
                          [](const auto& e, std::string_view n) { return e.first < n; });
}

}  // namespace

Result<void> SlidingAvailability::advance(Nanos now, const Read& read) {
  const Nanos to = minuteOf(now - kAvailabilitySettle);
  const Nanos from = minuteOf(to - length_);
  if (to_ && *to_ == to) return {};
  const bool whole = !to_ || to < *to_ || from >= *to_;
  Nodes next;
  // In byte order of node_id; of a node listed twice (a store would not), its last row stands.
  const auto sortNext = [&next] {
    // Stable, so that rows of one node keep the order they were read in and the loop below, which
    // skips an entry followed by its equal, keeps the last.
    std::stable_sort(next.begin(), next.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (i + 1 < next.size() && next[i + 1].first == next[i].first) continue;
      if (kept != i) next[kept] = std::move(next[i]);
      ++kept;
    }
    next.resize(kept);
  };
  if (whole) {
    auto all = readReportedMinutes(read, from, to);
    if (!all) return Error{all.error()};
    next.reserve(all->size());
    for (store::ReportedMinutes& r : *all)
      next.emplace_back(std::move(r.nodeId), Counted{r.minutes, r.firstSeen});
    sortNext();
  } else {
    // A 60 minute window ending at 12:00 and moved to 12:03 reads 12:00 to 12:03 here and 11:00 to
    // 11:03 below. Both reads come before any change to nodes_, so a failure of either leaves
    // counts and bounds in step.
    auto entered = read(*to_, to);
    if (!entered) return Error{entered.error()};
    auto left = read(*from_, from);
    if (!left) return Error{left.error()};
    // Each read lists every node the store holds: those it no longer holds are gone.
    next.reserve(entered->size());
    for (store::ReportedMinutes& r : *entered) {
      Counted c{r.minutes, r.firstSeen};
      if (const auto it = lowerBound(nodes_, r.nodeId); it != nodes_.end() && it->first == r.nodeId)
        c.minutes += it->second.minutes;
      next.emplace_back(std::move(r.nodeId), c);
    }
    // The lookup below is a binary search, so next must be in order first.
    sortNext();
    for (const store::ReportedMinutes& r : *left)
      if (const auto it = lowerBound(next, r.nodeId); it != next.end() && it->first == r.nodeId)
        it->second.minutes = std::max<std::int64_t>(0, it->second.minutes - r.minutes);
  }
  nodes_ = std::move(next);
  from_ = from;
  to_ = to;
  return {};
}

std::optional<double> SlidingAvailability::share(std::string_view node) const {
  const auto it = lowerBound(nodes_, node);
  if (it == nodes_.end() || it->first != node || !from_) return std::nullopt;
  return availability(it->second.minutes, *from_, *to_, it->second.firstSeen);
}

}  // namespace nodeagent::foresight

#pragma once
// How available a node was: the share of the minutes of a window in which it reported, from the
// store's per-minute roll-ups (a roll-up row is a minute with at least one report). A node
// counts from the minute it was first seen: one added yesterday is not 14% available over a
// week for the six days before it existed.
//
// A minute with a report is a minute the node was current when -stale-after is a minute or
// more: the report keeps it current to the minute's end. With a shorter -stale-after (30 s by
// default) the figure is the share of minutes with a report, an upper bound of the time
// current: a node reporting every 5 s is current through such a minute, one reporting every
// 50 s only part of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/report_store.hpp"
#include "types/result.hpp"

namespace nodeagent::foresight {

using store::Nanos;

// The window's whole minutes: from the minute FROM falls in (or FIRST_SEEN's, when later) to
// the one TO falls in, that minute excluded. An empty count when they are none.
std::int64_t windowMinutes(Nanos from, Nanos to, Nanos firstSeen);

// The minute T falls in, as its start.
Nanos minuteOf(Nanos t);

// REPORTED minutes (counted over the same minutes) as a share of the window's, 0 to 1; none for
// a window of no minutes.
std::optional<double> availability(std::int64_t reported, Nanos from, Nanos to, Nanos firstSeen);

// Reported minutes over [FROM, TO) read a day at a time and summed per node, so that no one
// read of a long window holds a statement for a whole week of every node's roll-ups (each
// read is bounded by the store's time limit).
Result<std::vector<store::ReportedMinutes>> readReportedMinutes(
    const std::function<Result<std::vector<store::ReportedMinutes>>(Nanos, Nanos)>& read,
    Nanos from, Nanos to);

// Minutes this far behind the time asked about are left for the next look: a report that
// arrived then may still be on its way into the store (a batch, another collector's commit).
inline constexpr Nanos kAvailabilitySettle = 30 * store::kNanosPerSecond;

// Every node's reported minutes over a window that slides with time (the last 24 h, the last
// 7 d), kept by the minutes that entered and left it since the last look: each look reads the
// store for those few minutes, not for the whole window. The window's minutes are those from
// the minute of NOW - LENGTH to the minute of NOW - kAvailabilitySettle, that one excluded.
class SlidingAvailability {
 public:
  explicit SlidingAvailability(Nanos length) : length_(length) {}

  // Minutes with a report of every node among the whole minutes of [from, to), as the store
  // counts them (store::ReportStore::reportedMinutes over every node).
  using Read = std::function<Result<std::vector<store::ReportedMinutes>>(Nanos from, Nanos to)>;

  // Moves the window to NOW: the minutes that entered it and those that left it, or the whole
  // window when there is nothing to go on from (the first look, one a window or more after the
  // last, a clock set back). On a failed read the window stays where it was.
  Result<void> advance(Nanos now, const Read& read);

  // NODE's share of the window's minutes since it was first seen; none for a node the last
  // look did not see, or before a whole minute of it.
  std::optional<double> share(std::string_view node) const;
  Nanos length() const { return length_; }
  // Each node the last look saw, and how many.
  std::size_t nodes() const { return nodes_.size(); }
  void forEachNode(const std::function<void(const std::string&)>& each) const {
    for (const auto& [node, counted] : nodes_) each(node);
  }

 private:
  struct Counted {
    std::int64_t minutes = 0;
    Nanos firstSeen = 0;
  };
  // In byte order of node_id: 48 bytes a node in one block (a hash map took twice that).
  using Nodes = std::vector<std::pair<std::string, Counted>>;

  const Nanos length_;
  std::optional<Nanos> from_, to_;  // minute starts of the window counted
  Nodes nodes_;
};

}  // namespace nodeagent::foresight

/*
 * Starts the fleet's estimates from stored history and keeps its availability shares current.
 * primeFleet goes node by node through historyOf, which joins roll-ups and later raw reports into
 * one history for the fleet to take in. AvailabilityUpkeep::advance moves a day's and a week's
 * window through the store, then hands the fleet a newly built table of shares. Both paths end
 * their large start-up reads by giving freed heap back to the system.
 */
#include "collector/foresight_upkeep.hpp"

#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>

namespace nodeagent::collector {

foresight::ForesightSettings foresightSettingsOf(const AlertRules& rules) {
  foresight::ForesightSettings s;
  s.diskWindow = rules[Rule::diskFilling].window;
  s.dropBlocks = static_cast<std::int64_t>(rules[Rule::heightRegressed].threshold);
  s.dropHold = rules[Rule::heightRegressed].forDuration;
  return s;
}

namespace {

// What start-up reads for every node at once (its latest state, its history, a week of its
// minutes) is freed amid the fleet that stays, where the allocator keeps it resident: given back
// to the system, some 500 bytes a node less stay resident at 100,000 nodes.
void giveBackFreedMemory() { malloc_trim(0); }

// One history of the roll-ups of [FROM, TO) and the raw reports after the last of them.
Result<std::optional<store::History>> historyOf(store::ReportStore& store,
                                                const std::string& nodeId, Nanos from, Nanos to) {
  // Two more than the whole minutes, for the partial ones at either end: 90 s from 00:50 to 02:20
  // divides to 1 but touches 3 minutes.
  const auto minutes = static_cast<std::size_t>((to - from) / store::kNanosPerMinute + 2);
  store::HistoryQuery q{nodeId, from, to, store::Resolution::rollup,
                        std::min(minutes, store::kMaxPointsLimit)};
  auto rolled = store.history(q);
  if (!rolled) return Error{rolled.error()};
  if (!*rolled) return std::optional<store::History>();
  store::History h = std::move(**rolled);
  Nanos rawFrom = from;
  // Raw reports begin where the last roll-up's bucket ends, so no report counts twice: a
  // one-minute bucket at 10:05 puts the start at 10:06. Without roll-ups, raw covers the whole
  // range.
  if (!h.points.empty()) rawFrom = h.points.back().time + h.bucket;
  q.from = rawFrom;
  q.resolution = store::Resolution::raw;
  q.maxPoints = store::kMaxPointsLimit;
  auto raw = store.history(q);
  if (!raw) return Error{raw.error()};
  if (!*raw) return std::optional<store::History>(std::move(h));
  h.points.insert(h.points.end(), (*raw)->points.begin(), (*raw)->points.end());
  // Series are matched by path, as the two reads may list different disks. Indices are kept rather
  // than pointers because push_back below can move the series.
  std::map<std::string, std::size_t> seriesOf;
  for (std::size_t i = 0; i < h.disks.size(); ++i) seriesOf.emplace(h.disks[i].path, i);
  for (store::DiskSeries& s : (*raw)->disks) {
    const auto it = seriesOf.find(s.path);
    if (it == seriesOf.end()) {
      h.disks.push_back(std::move(s));
      continue;
    }
    auto& points = h.disks[it->second].points;
    points.insert(points.end(), s.points.begin(), s.points.end());
  }
  return std::optional<store::History>(std::move(h));
}

}  // namespace

PrimeOutcome primeFleet(Fleet& fleet, store::ReportStore& store,
                        const std::vector<std::string>& nodeIds, Nanos now, Nanos window,
                        std::chrono::steady_clock::duration limit) {
  PrimeOutcome out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < nodeIds.size(); ++i) {
    // Checked only between nodes, so a read under way may overrun the limit. Stopping at index 7
    // of 10 leaves 3.
    if (std::chrono::steady_clock::now() >= end) {
      out.left = nodeIds.size() - i;
      break;
    }
    auto h = historyOf(store, nodeIds[i], now - window, now);
    if (!h) {
      // A failed read skips its node and the loop goes on; later errors are dropped.
      if (out.error.empty()) out.error = h.error();
      continue;
    }
    if (*h && fleet.prime(nodeIds[i], **h)) ++out.primed;
  }
  giveBackFreedMemory();
  return out;
}

Result<void> AvailabilityUpkeep::advance(Nanos now) {
  const foresight::SlidingAvailability::Read read = [this](Nanos from, Nanos to) {
    return store_.reportedMinutes(from, to, std::nullopt);
  };
  // Both windows advance before either result is checked, so a failure in one does not hold back
  // the other, and the shares are handed over even then.
  auto day = day_.advance(now, read);
  auto week = week_.advance(now, read);
  std::vector<AvailabilityShares::ByNode::value_type> nodes;
  nodes.reserve(day_.nodes());
  day_.forEachNode([&](const std::string& id) {
    nodes.emplace_back(id, AvailabilityShares::Shares{day_.share(id), week_.share(id)});
  });
  auto shares = std::make_shared<AvailabilityShares>();
  shares->nodes = AvailabilityShares::ByNode(std::move(nodes));
  fleet_.setAvailability(std::move(shares));
  // After a failed look this stays pending until one where both reads succeed.
  if (!looked_ && day && week) {
    looked_ = true;
    giveBackFreedMemory();
  }
  if (!day) return day;
  return week;
}

}  // namespace nodeagent::collector

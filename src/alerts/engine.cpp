/*
 * Turns one snapshot of node facts into a list of alert changes. evaluate() builds an optional
 * observation for each rule it judges on a node and hands it to judge(), where an empty
 * observation means the condition is clear. judge() moves the matching record in open_ forward, or
 * passes it to clear() and end(), and each state change is appended to the caller's list as a copy
 * of the record. open_, keyed by rule and node, carries the state from one evaluation to the next,
 * so stored alerts have to be loaded with reset() before evaluating, and ids are attached with
 * assignId() afterwards.
 */
#include "alerts/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "fleet/staleness.hpp"
#include "types/duration.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

using store::AlertRecord;
using store::AlertState;

std::string percentText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", v);
  return buf;
}

// Whole seconds: a summary is read by people. (Texts from reports appear in summaries quoted,
// control characters escaped: a summary goes to log lines and pages.)
std::string durationText(Nanos d) {
  // Integer division cuts toward zero before scaling back, so 90.7 s is shown as 90 s.
  return formatDuration(d / store::kNanosPerSecond * store::kNanosPerSecond);
}

}  // namespace

// listeningSince_ starts at the lowest value, so until listening() is called, silence is counted
// from a node's last report alone.
AlertEngine::AlertEngine(AlertRules rules, Nanos staleAfter)
    : rules_(std::move(rules)), staleAfter_(staleAfter) {}

// Replaces the whole state. Resolved records are skipped, and if two open records share a rule and
// node, the later one wins. Clearing settled_ makes the caller evaluate the loaded alerts at least
// once.
void AlertEngine::reset(std::vector<AlertRecord> open) {
  open_.clear();
  settled_ = false;
  for (AlertRecord& a : open) {
    if (a.state == AlertState::resolved) continue;
    // The key copies its strings first, because the next line moves the record they come from.
    Key key{a.rule, a.nodeId};
    open_.insert_or_assign(std::move(key), std::move(a));
  }
}

// The start time must match as well as the key: by the time an id arrives, the alert may have
// ended and a newer one of the same rule and node may stand in its place.
void AlertEngine::assignId(const AlertRecord& alert, std::int64_t id) {
  const auto it = open_.find(Key{alert.rule, alert.nodeId});
  if (it != open_.end() && it->second.startedAt == alert.startedAt) it->second.id = id;
}

// Copies, ordered by rule and then node id as the map holds them, so they stay valid when the
// engine changes.
std::vector<AlertRecord> AlertEngine::firing() const {
  std::vector<AlertRecord> out;
  for (const auto& [key, a] : open_)
    if (a.state == AlertState::firing) out.push_back(a);
  return out;
}

std::vector<AlertRecord> AlertEngine::open() const {
  std::vector<AlertRecord> out;
  out.reserve(open_.size());
  for (const auto& [key, a] : open_) out.push_back(a);
  return out;
}

// Ignored when the alert has ended or was replaced by one with another start, so marks of an old
// alert don't stick to a new one.
void AlertEngine::annotate(const AlertRecord& alert) {
  const auto it = open_.find(Key{alert.rule, alert.nodeId});
  if (it == open_.end() || it->second.startedAt != alert.startedAt) return;
  it->second.silencedBy = alert.silencedBy;
  it->second.heldBack = alert.heldBack;
}

std::int64_t AlertEngine::firingCount() const {
  return std::count_if(open_.begin(), open_.end(),
                       [](const auto& e) { return e.second.state == AlertState::firing; });
}

// Closes the alert without any hold. A firing one resolves at the moment its condition cleared:
// cleared at 100 s and ended at 165 s, it gets resolvedAt 100 s. A pending one is reported as
// cleared. IT is invalid afterwards, so a caller that loops over open_ must take the next iterator
// first.
void AlertEngine::end(std::map<Key, AlertRecord>::iterator it, Nanos now,
                      std::vector<AlertChange>& changes) {
  AlertRecord& a = it->second;
  if (a.state == AlertState::firing) {
    a.state = AlertState::resolved;
    a.resolvedAt = a.clearedAt.value_or(now);
    a.clearedAt.reset();
    changes.push_back({AlertChange::Kind::resolved, a});
  } else {
    changes.push_back({AlertChange::Kind::cleared, a});
  }
  open_.erase(it);
}

void AlertEngine::clear(std::map<Key, AlertRecord>::iterator it, const RuleSettings& settings,
                        Nanos now, std::vector<AlertChange>& changes) {
  AlertRecord& a = it->second;
  // Only a firing alert with a positive keepFiringFor is held; anything else ends in this
  // evaluation.
  if (a.state != AlertState::firing || settings.keepFiringFor <= 0) return end(it, now, changes);
  // The first clear evaluation starts the hold and later ones measure it. With a hold of 60 s and
  // a clear at 100 s, the alert ends in the first evaluation at or after 160 s.
  if (!a.clearedAt) {
    a.clearedAt = now;
    changes.push_back({AlertChange::Kind::held, a});
  } else if (now - *a.clearedAt >= settings.keepFiringFor) {
    end(it, now, changes);
  }
}

// An open stale alert that began after the last report keeps the silence counted from that report,
// so a restart doesn't clear it. Example: last report at 100 s, listening since 500 s. Without a
// stale alert the answer is 500 s; with one started at 300 s it is 100 s.
Nanos AlertEngine::heardSince(const NodeFacts& node) const {
  const auto it = open_.find(Key{std::string(ruleName(Rule::stale)), node.nodeId});
  if (it != open_.end() && it->second.startedAt > node.receivedAt) return node.receivedAt;
  return std::max(node.receivedAt, listeningSince_);
}

// Advances one alert by one step. A disabled rule ends its alert at once, skipping the hold, while
// an empty SEEN goes through clear() and may start or continue one.
void AlertEngine::judge(Rule rule, const NodeFacts& node, const std::optional<Observation>& seen,
                        Nanos now, std::vector<AlertChange>& changes) {
  const RuleSettings& settings = rules_[rule];
  const Key key{std::string(ruleName(rule)), node.nodeId};
  auto it = open_.find(key);
  if (!settings.enabled) {
    if (it != open_.end()) end(it, now, changes);
    return;
  }
  if (!seen) {
    if (it != open_.end()) clear(it, settings, now, changes);
    return;
  }
  // A height that went back fires at once: its "for" is how long the drop stands.
  const Nanos pendingFor = rule == Rule::heightRegressed ? 0 : settings.forDuration;
  // With a pending time the alert is reported and left for a later evaluation. Without one it
  // falls through to the firing step below, so only a firing change is reported.
  if (it == open_.end()) {
    AlertRecord a;
    a.rule = key.first;
    a.nodeId = node.nodeId;
    a.startedAt = now;
    it = open_.emplace(key, std::move(a)).first;
    if (pendingFor > 0) {
      it->second.value = seen->value;
      it->second.summary = seen->summary;
      changes.push_back({AlertChange::Kind::pending, it->second});
      return;
    }
  }
  // Value and summary follow the latest observation in each evaluation, but refreshing them alone
  // reports no change.
  AlertRecord& a = it->second;
  a.value = seen->value;
  a.summary = seen->summary;
  // The hold is dropped entirely: if the condition clears again, a full keepFiringFor starts anew.
  if (a.clearedAt) {
    a.clearedAt.reset();
    changes.push_back({AlertChange::Kind::resumed, a});
  }
  // With a "for" of 300 s and a start at 1000 s, the alert fires in the first evaluation at or
  // after 1300 s, and firedAt is the time of that evaluation.
  if (a.state == AlertState::pending && now - a.startedAt >= pendingFor) {
    a.state = AlertState::firing;
    a.firedAt = now;
    changes.push_back({AlertChange::Kind::firing, a});
  }
}

std::vector<AlertChange> AlertEngine::evaluate(std::span<const NodeFacts> nodes, Nanos now) {
  std::vector<AlertChange> changes;
  settled_ = false;

  // Since when each node counts as silent: its own alerts alone decide, so it holds until the
  // node's turn below.
  std::vector<Nanos> heard(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) heard[i] = heardSince(nodes[i]);
  // The nodes with an open alert of a rule other than stale: a stale node without one (in a
  // fleet gone quiet, nearly every node) has nothing more to look up.
  std::unordered_set<std::string> withOthers;
  // The set owns copies of the ids, since entries of open_ may be erased while the nodes are
  // judged.
  for (const auto& [key, a] : open_)
    if (key.first != ruleName(Rule::stale)) withOthers.insert(key.second);

  // The highest height of each group's current nodes, as the fleet view computes the lag.
  std::unordered_map<std::string, std::uint64_t> groupMax;
  // Stale nodes are left out, so an old height doesn't set the mark others are measured against. A
  // height text that is no number is skipped too.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeFacts& n = nodes[i];
    if (isStale(heard[i], now, staleAfter_)) continue;
    if (const auto h = store::heightNumber(n.height)) {
      auto [it, added] = groupMax.try_emplace(n.group, *h);
      if (!added) it->second = std::max(it->second, *h);
    }
  }

  // Views into NODES, which stays in place for the whole call.
  std::unordered_set<std::string_view> present;
  present.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeFacts& n = nodes[i];
    present.insert(n.nodeId);
    // Counted from the report itself, not from heard[i], so the summary gives the true age even
    // when staleness is counted from the start of listening. Negative when the report is stamped
    // ahead of now.
    const Nanos silent = now - n.receivedAt;
    const bool stale = isStale(heard[i], now, staleAfter_);
    std::optional<Observation> seen;
    if (stale)
      seen = Observation{
          static_cast<double>(silent) / 1e9,
          stampedAhead(n.receivedAt, now, staleAfter_)
              ? "latest report stamped " + durationText(-silent) + " ahead of the collector's clock"
              : "no report for " + durationText(silent)};
    // Judged for a fresh node too: the empty observation is what clears its stale alert.
    judge(Rule::stale, n, seen, now, changes);
    if (stale && !withOthers.contains(n.nodeId)) continue;
    if (stale) {
      // No fresh data: a firing alert stays as it was until the node reports again (a held
      // one resolves when its hold ends), and a pending one ends, as its condition no longer
      // holds for a known time.
      for (std::size_t r = 0; r < kRuleCount; ++r) {
        const Rule rule = static_cast<Rule>(r);
        if (rule == Rule::stale) continue;
        const auto it = open_.find(Key{std::string(ruleName(rule)), n.nodeId});
        if (it == open_.end()) continue;
        if (it->second.state == AlertState::pending || !rules_[rule].enabled)
          end(it, now, changes);
        else if (it->second.clearedAt)
          clear(it, rules_[rule], now, changes);
      }
      continue;
    }
    // Nothing heard of the node since this collector listens: its other rules wait for its
    // next report, their alerts as they were.
    if (n.receivedAt < listeningSince_) continue;

    // Empty when the height text is no number, as with a fetch error. The stalled and lag rules
    // then see a clear condition.
    const auto height = store::heightNumber(n.height);
    // One variable serves each rule in turn; without the reset, a rule whose condition is clear
    // would be judged on the previous rule's observation.
    seen.reset();
    const Nanos still = now - n.heightChangedAt;
    if (height && still >= rules_[Rule::heightStalled].after)
      seen = Observation{static_cast<double>(*height),
                         "height " + n.height + " unchanged for " + durationText(still)};
    judge(Rule::heightStalled, n, seen, now, changes);

    seen.reset();
    // The cast drops any fraction: a threshold of 3.7 counts as 3 reports.
    const auto cycles = static_cast<std::size_t>(rules_[Rule::fetchErrors].threshold);
    if (n.fetchErrorRun >= cycles && isFetchError(n.height))
      seen = Observation{static_cast<double>(n.fetchErrorRun),
                         "height fetch failed in the last " + std::to_string(n.fetchErrorRun) +
                             " reports: " + quote(shortened(n.height, 200))};
    judge(Rule::fetchErrors, n, seen, now, changes);

    seen.reset();
    // A node visibly catching up does not page unless the rule says so.
    const bool excused = n.gaining && !rules_[Rule::lag].whenGaining;
    if (const auto top = groupMax.find(n.group); height && top != groupMax.end() && !excused) {
      // The comparison keeps the unsigned subtraction from wrapping. With a highest height of 1200
      // and a node at 1150, behind is 50: a threshold of 49 raises the alert, a threshold of 50
      // doesn't.
      const std::uint64_t behind = top->second > *height ? top->second - *height : 0;
      if (static_cast<double>(behind) > rules_[Rule::lag].threshold)
        seen = Observation{
            static_cast<double>(behind),
            std::to_string(behind) + " blocks behind the highest height " +
                std::to_string(top->second) +
                (n.group.empty() ? std::string() : " of group " + quote(shortened(n.group, 64)))};
    }
    judge(Rule::lag, n, seen, now, changes);

    seen.reset();
    // One alert covers all disks of the node and names the fullest. If another disk takes the
    // lead, the same alert goes on with a new summary; a node without disks counts as clear.
    const DiskInfo* fullest = nullptr;
    for (const DiskInfo& d : n.disks)
      if (fullest == nullptr || d.UsedPercent > fullest->UsedPercent) fullest = &d;
    if (fullest != nullptr && fullest->UsedPercent > rules_[Rule::disk].threshold)
      seen =
          Observation{fullest->UsedPercent, "disk " + quote(shortened(fullest->Path, 200)) + " " +
                                                percentText(fullest->UsedPercent) + " used"};
    judge(Rule::disk, n, seen, now, changes);

    seen.reset();
    if (n.memoryUsage > rules_[Rule::memory].threshold)
      seen = Observation{n.memoryUsage, "memory " + percentText(n.memoryUsage) + " used"};
    judge(Rule::memory, n, seen, now, changes);

    seen.reset();
    if (n.addresses.size() > 1) {
      std::string list;
      for (const std::string& a : n.addresses) {
        if (!list.empty()) list += ", ";
        list += quote(shortened(a, 64));
      }
      seen = Observation{static_cast<double>(n.addresses.size()), "reports from " + list};
    }
    judge(Rule::duplicate, n, seen, now, changes);

    seen.reset();
    // The disk with the least time left speaks for the node, and a time exactly equal to the
    // rule's window bound still counts. Without estimates the condition is clear.
    const std::pair<std::string, Nanos>* soonest = nullptr;
    for (const auto& d : n.disksFullIn)
      if (soonest == nullptr || d.second < soonest->second) soonest = &d;
    if (soonest != nullptr && soonest->second <= rules_[Rule::diskFilling].within)
      seen = Observation{static_cast<double>(soonest->second) / 1e9,
                         "disk " + quote(shortened(soonest->first, 200)) + " full in " +
                             durationText(soonest->second) + " at the rate of the last " +
                             formatDuration(rules_[Rule::diskFilling].window)};
    judge(Rule::diskFilling, n, seen, now, changes);

    seen.reset();
    // Here "for" is how long the drop is shown, not a wait before firing. With 600 s and a drop at
    // 1000 s, the condition holds until just before 1600 s, then clears like any other.
    if (n.heightDrop && now - n.heightDrop->at < rules_[Rule::heightRegressed].forDuration)
      seen = Observation{static_cast<double>(n.heightDrop->to),
                         "height went back from " + std::to_string(n.heightDrop->from) + " to " +
                             std::to_string(n.heightDrop->to) + " (" +
                             std::to_string(n.heightDrop->from - n.heightDrop->to) + " blocks)"};
    judge(Rule::heightRegressed, n, seen, now, changes);

    seen.reset();
    // The size of the offset is compared, but the stored value keeps its sign: at a threshold of
    // 2, an offset of -2.5 s gives the value -2.5 and the text "2.5 s behind".
    if (n.clockOffset &&
        std::abs(static_cast<double>(*n.clockOffset) / 1e9) > rules_[Rule::clockSkew].threshold) {
      const double offset = static_cast<double>(*n.clockOffset) / 1e9;
      char text[64];
      std::snprintf(text, sizeof text, "%.1f s %s", std::abs(offset),
                    offset > 0 ? "ahead of" : "behind");
      seen = Observation{offset, std::string("host clock ") + text +
                                     " the collector's (median of the last reports)"};
    }
    judge(Rule::clockSkew, n, seen, now, changes);
  }

  // Nodes the store no longer holds.
  for (auto it = open_.begin(); it != open_.end();) {
    // Taken before end() erases the current entry; erasing from a map leaves the other iterators
    // valid.
    auto next = std::next(it);
    if (!present.contains(it->first.second)) end(it, now, changes);
    it = next;
  }

  // Settled: nothing changed, every node silent since before the stale bound (which only grows
  // more true with time), and no alert waiting on a timer (pending, or held before resolving).
  settled_ = changes.empty();
  // Widened to 128 bits so that an extreme time stamp can't overflow the subtraction. A node heard
  // "in the future" gives a negative difference and keeps the engine unsettled, since passing time
  // alone can change how it is judged.
  for (std::size_t i = 0; settled_ && i < nodes.size(); ++i)
    settled_ = static_cast<__int128>(now) - heard[i] > staleAfter_;
  for (auto it = open_.begin(); settled_ && it != open_.end(); ++it)
    settled_ = it->second.state == AlertState::firing && !it->second.clearedAt;
  return changes;
}

}  // namespace nodeagent::collector

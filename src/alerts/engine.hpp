#pragma once
// The alerts' state machine: from what is known of every node at one moment, which alerts
// start (pending), fire, resolve, or clear before they fired. Pure: the caller brings the
// facts and the time, stores the changes and delivers them.
//
// An alert is one rule on one node. Pending once its condition holds; firing once the condition
// held for the rule's "for" duration (at once with "for = 0s"); resolved once the condition has
// stayed clear for the rule's keep_firing_for (as Prometheus calls it): while it is held so, a
// condition that returns continues the same alert, so that a flapping condition makes one
// alert and two notices in all, not two per flap. Its resolution time is when the condition
// cleared. A pending alert whose condition clears leaves no trace (as in Prometheus), so a
// condition that flaps faster than its "for" never fires. While a node is stale its other rules
// judge nothing (the data is old, and one silent node raises one alert): their firing alerts
// stay as they are, their pending ones end.
//
// A collector that was down cannot tell a silent node from its own absence: staleness counts
// from the later of the node's last report and the moment this collector began to listen,
// unless the node's stale alert began before that and no report came since; and the other
// rules of a node not heard of since then wait for its next report, their alerts (and the
// timers of pending ones) as the store had them.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alerts/rules.hpp"
#include "foresight/height_watch.hpp"
#include "store/alert_store.hpp"
#include "types/height_text.hpp"
#include "types/node_status.hpp"

namespace nodeagent::collector {

// What the rules judge of one node: its latest stored report and a little history.
struct NodeFacts {
  std::string nodeId;
  Nanos receivedAt = 0;
  Nanos heightChangedAt = 0;
  std::string height;             // the latest height text
  std::size_t fetchErrorRun = 0;  // latest reports in a row whose height is a fetch error
  double memoryUsage = 0;
  std::vector<DiskInfo> disks;
  std::vector<std::string> addresses;  // private addresses seen lately, when more than one
  std::string group;                   // the node's group for the height lag
  // The fleet's estimates (none for a node this collector's fleet does not hold): disks whose
  // line reaches zero with the time left, a drop of the height standing now, the clock offset,
  // and whether it gains on its group's head.
  std::vector<std::pair<std::string, Nanos>> disksFullIn;
  std::optional<foresight::HeightDrop> heightDrop;
  std::optional<Nanos> clockOffset;
  bool gaining = false;
};

struct AlertChange {
  enum class Kind {
    pending,   // a new alert, not yet firing
    firing,    // fired now (a new alert with "for = 0s", or one that was pending)
    resolved,  // was firing, the condition cleared (and stayed clear for keep_firing_for)
    cleared,   // was pending, the condition cleared: remove it
    held,      // firing, its condition cleared now: kept for keep_firing_for (no notice)
    resumed,   // held, its condition returned: firing on as before (no notice)
  } kind;
  store::AlertRecord alert;  // as it is after the change
};

class AlertEngine {
 public:
  AlertEngine(AlertRules rules, Nanos staleAfter);

  // New rules from the next evaluation on: what a rule now disabled raised ends then.
  void setRules(AlertRules rules) {
    rules_ = std::move(rules);
    settled_ = false;
  }
  // When this collector began to listen for reports.
  void listening(Nanos since) {
    listeningSince_ = since;
    settled_ = false;
  }

  // The open alerts as the store has them (after a start, or after a store failure).
  void reset(std::vector<store::AlertRecord> open);

  // One evaluation over every node the store holds, at NOW. Alerts of nodes no longer in
  // NODES end: the store forgot them.
  std::vector<AlertChange> evaluate(std::span<const NodeFacts> nodes, Nanos now);

  // Whether another evaluation over the same nodes would change nothing, whenever it ran: the
  // last one changed nothing, every node was silent beyond the stale bound, and no alert waits
  // on a timer. New nodes' figures, new rules or a reset end it.
  bool settled() const { return settled_; }

  // The store's id for a new alert, once saved.
  void assignId(const store::AlertRecord& alert, std::int64_t id);

  std::vector<store::AlertRecord> firing() const;
  // Every open alert (pending or firing), as this engine has it.
  std::vector<store::AlertRecord> open() const;
  // What the engine keeps of ALERT (still open, the same start) beside its state: the silences
  // that matched it last, and whether its firing notice is held back.
  void annotate(const store::AlertRecord& alert);
  std::int64_t firingCount() const;
  const AlertRules& rules() const { return rules_; }

 private:
  struct Observation {
    std::optional<double> value;
    std::string summary;
  };
  using Key = std::pair<std::string, std::string>;  // rule, node_id

  void judge(Rule rule, const NodeFacts& node, const std::optional<Observation>& seen, Nanos now,
             std::vector<AlertChange>& changes);
  void end(std::map<Key, store::AlertRecord>::iterator it, Nanos now,
           std::vector<AlertChange>& changes);
  // A firing alert whose condition is clear at NOW: held, or resolved once held long enough.
  void clear(std::map<Key, store::AlertRecord>::iterator it, const RuleSettings& settings,
             Nanos now, std::vector<AlertChange>& changes);
  // Since when NODE counts as silent.
  Nanos heardSince(const NodeFacts& node) const;

  AlertRules rules_;
  Nanos staleAfter_;
  Nanos listeningSince_ = std::numeric_limits<Nanos>::min();
  std::map<Key, store::AlertRecord> open_;
  bool settled_ = false;
};

}  // namespace nodeagent::collector

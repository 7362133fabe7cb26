#pragma once
// The alerts' state machine: from what is known of every node at one moment, which alerts
// start (pending), fire, resolve, or clear before they fired. Pure: the caller brings the
// facts and the time, stores the changes and delivers them.
//
// An alert is one rule on one node. Pending once its condition holds; firing once the condition
// held for the rule's "for" duration (at once with "for = 0s"); resolved when the condition
// clears. A pending alert whose condition clears leaves no trace (as in Prometheus), so a
// flapping condition never fires. While a node is stale its other rules judge nothing (the data
// is old, and one silent node raises one alert): their firing alerts stay as they are, their
// pending ones end.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "collector/alert_rules.hpp"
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
};

struct AlertChange {
  enum class Kind {
    pending,   // a new alert, not yet firing
    firing,    // fired now (a new alert with "for = 0s", or one that was pending)
    resolved,  // was firing, the condition cleared
    cleared,   // was pending, the condition cleared: remove it
  } kind;
  store::AlertRecord alert;  // as it is after the change
};

class AlertEngine {
 public:
  AlertEngine(AlertRules rules, Nanos staleAfter);

  // The open alerts as the store has them (after a start, or after a store failure).
  void reset(std::vector<store::AlertRecord> open);

  // One evaluation over every node the store holds, at NOW. Alerts of nodes no longer in
  // NODES end: the store forgot them.
  std::vector<AlertChange> evaluate(std::span<const NodeFacts> nodes, Nanos now);

  // The store's id for a new alert, once saved.
  void assignId(const store::AlertRecord& alert, std::int64_t id);

  std::vector<store::AlertRecord> firing() const;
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

  AlertRules rules_;
  Nanos staleAfter_;
  std::map<Key, store::AlertRecord> open_;
};

}  // namespace nodeagent::collector

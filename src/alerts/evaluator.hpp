#pragma once
// Alerting in the collector: the evaluator's thread, which every few seconds judges the fleet
// as the store has it and stores and delivers the changes.
//
// The evaluator reads the store (each node's latest figures, the run of height fetch errors,
// the addresses of the last -stale-after), never the fleet in memory: with several collectors
// on one PostgreSQL database each fleet holds only its own reports, while the store holds
// them all. It reads the parsed figures of the latest reports, never their bodies. Only the
// collector holding the evaluator's lease (renewed every round; always this one with SQLite)
// evaluates, stores the round's changes and their notices in one transaction fenced by the
// lease, and delivers, so each transition is stored and delivered once. The others only read
// the count of firing alerts. No round runs before the collector listens for reports.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alerts/delivery.hpp"
#include "alerts/engine.hpp"
#include "alerts/rules.hpp"
#include "alerts/silence_set.hpp"
#include "fleet/fleet.hpp"
#include "store/alert_store.hpp"
#include "store/report_store.hpp"

namespace nodeagent::collector {

struct AlertingOptions {
  AlertRules rules;
  std::string rulesFile;  // -alert-rules, read again by Alerting::reloadRules; empty: defaults
  Nanos staleAfter = 30 * store::kNanosPerSecond;
  std::string groupBy;  // the -group-by expression (checked by the caller)
  Nanos keepResolved = 90LL * 24 * 3600 * store::kNanosPerSecond;
  // The clock the rounds judge by: the store's (store::StoreClock), as the times compared are
  // stored ones. This host's clock when empty.
  std::function<Nanos()> now;
  // The stored silences, read every round; none when empty.
  std::function<Result<std::vector<store::StoredSilence>>()> silences;
  // The fleet's estimates of every node at a time (Fleet::forEachForesight), each handed to
  // the visitor: the disks filling, the heights gone back, the clocks, who gains on their
  // group's head. None: those rules see nothing.
  std::function<void(Nanos now, const Fleet::ForesightVisitor& each)> foresight;
};

// Logs a round's firing and resolved alerts: a line each for a few, one line of counts by
// state and rule for more.
void logTransitions(const std::vector<const store::AlertRecord*>& transitions,
                    const std::vector<std::string>& notes = {});

class AlertEvaluator {
 public:
  // DELIVERY may be null (no destinations).
  AlertEvaluator(store::AlertStore& alerts, AlertDelivery* delivery, AlertingOptions options);
  ~AlertEvaluator();
  AlertEvaluator(const AlertEvaluator&) = delete;
  AlertEvaluator& operator=(const AlertEvaluator&) = delete;

  // Evaluates every rules.evaluationInterval on a thread of its own until stop().
  void start();
  void stop();

  // One round at NOW: what the thread does each time.
  void evaluateOnce(Nanos now);

  // This collector listens for reports since SINCE: rounds begin, and staleness counts from
  // no earlier than that.
  void listening(Nanos since);
  // RULES from the next round on. Any thread.
  void setRules(AlertRules rules);

  // Firing alerts as last seen (by this evaluator, or read from the store).
  std::int64_t firing() const { return firing_.load(std::memory_order_relaxed); }
  bool evaluating() const { return leading_.load(std::memory_order_relaxed); }

 private:
  // This round's facts_ (the store's figures, the fetch error runs, the addresses, the
  // estimates).
  Result<void> gather(Nanos now);
  NodeFacts* factsOf(const std::string& nodeId);
  const std::string& groupOf(const std::string& nodeId);
  AlertNotice noticeOf(const store::AlertRecord& a) const;
  // The silences in force at NOW, read from the store; the last ones read when it fails.
  const silences::SilenceSet& silencesAt(Nanos now);
  // The ids of the silences matching A's labels.
  std::vector<std::string> silencing(const store::AlertRecord& a);
  void problem(const std::string& text);
  // Another collector evaluates now (or the lease could not be renewed).
  void follow();
  void adoptRules();
  // What follows a stored round, or one skipped: resends to Alertmanager, the hourly deletions.
  void afterRound(Nanos now);

  store::AlertStore& alerts_;
  AlertDelivery* delivery_;
  AlertingOptions options_;
  AlertEngine engine_;
  std::optional<std::regex> groupBy_;
  std::unordered_map<std::string, std::string> groups_;
  struct FetchErrorRun {
    Nanos receivedAt = 0;
    std::size_t cycles = 0;  // of the rule when it was counted
    std::size_t run = 0;
  };
  std::unordered_map<std::string, FetchErrorRun> fetchErrors_;
  // What the rules judge of every node: the latest figures as last read, kept while the store
  // tells of no write since, with what the last round added. Kept between rounds rather than
  // gathered afresh beside the figures kept: 16 MiB less at a round's peak at 100,000 nodes.
  std::vector<NodeFacts> facts_;
  std::vector<std::uint32_t> byId_;  // facts_ positions in node_id order
  std::optional<std::int64_t> figuresAt_;
  Nanos lastFullRound_ = 0;
  bool loaded_ = false;
  std::int64_t loadedTerm_ = 0;
  Nanos lastResend_ = 0;
  Nanos lastPrune_ = 0;
  std::string lastProblem_;
  silences::SilenceSet silences_;
  Nanos nextSilenceChange_ = std::numeric_limits<Nanos>::max();  // of the silences last read

  std::atomic<std::int64_t> firing_{0};
  std::atomic<bool> leading_{false};
  std::atomic<bool> listening_{false};
  std::atomic<Nanos> listeningSince_{0};
  std::mutex rulesMutex_;
  std::optional<AlertRules> newRules_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nodeagent::collector

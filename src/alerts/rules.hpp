#pragma once
// The alert rules and their settings, as an operator changes them in the file given by
// -alert-rules: one "RULE KEY = VALUE" per line, "#" starts a comment. Every setting has a
// default; an unknown rule or key, or a value out of its range, is an error naming the line.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/report_store.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

using store::Nanos;

enum class Rule : std::size_t {
  stale,            // no report within -stale-after
  heightStalled,    // the height unchanged while the node reports
  fetchErrors,      // the height could not be fetched in several reports in a row
  lag,              // behind the highest height of the node's group
  disk,             // a disk above a used percentage
  memory,           // memory above a used percentage
  duplicate,        // one node_id reported from two hosts
  diskFilling,      // a disk's free bytes on a line that reaches zero within a time
  heightRegressed,  // the height went back by more than a few blocks
  clockSkew,        // the host's clock off the collector's by more than a few seconds
};
inline constexpr std::size_t kRuleCount = 10;

// "stale", "height_stalled", ...: the name in the rules file, the store and the API.
std::string_view ruleName(Rule rule);
std::optional<Rule> ruleOf(std::string_view name);
// The Alertmanager alertname: "NodeStale", "NodeHeightStalled", ...
std::string_view ruleAlertName(Rule rule);

struct RuleSettings {
  bool enabled = true;
  Nanos forDuration = 0;  // pending this long before firing
  Nanos after = 0;        // height_stalled: unchanged this long makes the condition
  // A firing alert whose condition cleared is held this long before it resolves; a condition
  // that returns meanwhile continues it, without a notice.
  Nanos keepFiringFor = 0;
  // fetch_errors: cycles; lag, height_regressed: blocks; disk, memory: percent; clock_skew:
  // seconds
  double threshold = 0;
  std::string severity;      // the severity label
  Nanos window = 0;          // disk_filling: the free bytes' line is fitted over this long
  Nanos within = 0;          // disk_filling: full within this long makes the condition
  bool whenGaining = false;  // lag: also a node that gains on its group's head
};

struct AlertRules {
  std::array<RuleSettings, kRuleCount> rules;
  Nanos evaluationInterval = 5 * store::kNanosPerSecond;
  // The evaluator's lease (several collectors on one PostgreSQL database): renewed by every
  // round, taken over by another collector once it expired. 0: four evaluation intervals, at
  // least 10 s, so that a round or two that come late don't lose it.
  Nanos evaluationLease = 0;
  Nanos lease() const {
    return evaluationLease > 0 ? evaluationLease
                               : std::max(4 * evaluationInterval, 10 * store::kNanosPerSecond);
  }
  // Firing alerts are sent to Alertmanager again this often, well within its resolve_timeout
  // (5m by default), so that it keeps them active.
  Nanos alertmanagerResend = 60 * store::kNanosPerSecond;
  // How long a notice is retried before it counts as failed.
  Nanos deliveryRetryFor = 15 * 60 * store::kNanosPerSecond;

  AlertRules();
  const RuleSettings& operator[](Rule r) const { return rules[static_cast<std::size_t>(r)]; }
  RuleSettings& operator[](Rule r) { return rules[static_cast<std::size_t>(r)]; }
};

// The settings TEXT sets over the defaults; the error is "line N: why".
Result<AlertRules> parseAlertRules(std::string_view text);

// The rules file at PATH (at most 64 KiB).
Result<AlertRules> loadAlertRules(const std::string& path);

// The file format with every default, for -h and docs/alerts.md.
std::string alertRulesHelp();

}  // namespace nodeagent::collector

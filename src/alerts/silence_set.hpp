#pragma once
// The silences in force at one time, compiled once and applied to every alert of an
// evaluation round; and the conversion of silences to and from the store's rows.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/silence.hpp"
#include "store/report_store.hpp"
#include "types/result.hpp"

namespace nodeagent::silences {

// An alert's labels as silences match them (kAlertLabelNames, in that order).
struct AlertLabels {
  std::string alertname;
  std::string nodeId;
  std::string rule;
  std::string severity;
  std::string group;
  std::array<Label, 5> labels() const {
    return {{{"alertname", alertname},
             {"node_id", nodeId},
             {"rule", rule},
             {"severity", severity},
             {"group", group}}};
  }
};

class SilenceSet {
 public:
  SilenceSet() = default;
  // The active ones of SILENCES at NOW. A stored silence that no longer compiles (never
  // stored so: only a row changed behind the collector's back) is left out and named in
  // PROBLEMS.
  static SilenceSet activeAt(std::span<const Silence> silences, Nanos now,
                             std::vector<std::string>* problems = nullptr);

  // The ids of the silences matching LABELS, in byte order.
  std::vector<std::string> silencing(const AlertLabels& labels) const;
  bool empty() const { return matchers_.empty(); }

 private:
  std::vector<SilenceMatcher> matchers_;  // in byte order of their ids
};

store::StoredSilence toStored(const Silence& silence);
Result<Silence> fromStored(const store::StoredSilence& row);

}  // namespace nodeagent::silences

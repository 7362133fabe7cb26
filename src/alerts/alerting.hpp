#pragma once
// Alerting as the collector starts it: the store of alerts, delivery to the -alertmanager and
// -webhook destinations, and the evaluator, started and stopped together; the rules file read
// again on SIGHUP; the alert figures of /metrics.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/delivery.hpp"
#include "alerts/evaluator.hpp"
#include "store/alert_store.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

// The -alertmanager and -webhook destinations, the store of alerts and the evaluator, started
// and stopped together.
class Alerting {
 public:
  static Result<std::unique_ptr<Alerting>> start(std::string_view location, AlertingOptions options,
                                                 std::vector<AlertDestination> destinations);
  ~Alerting();
  // Stops evaluating and delivering, and lets the evaluator's lease go.
  void stop();

  // To be called once the collector listens for reports: no evaluation runs before, and
  // staleness counts from no earlier than SINCE.
  void listening(Nanos since);
  // Reads the -alert-rules file again: its rules apply from the next round on (a rule now
  // disabled resolves what it raised, at once). A bad file changes nothing: the error names the
  // file and the line. Both are logged.
  Result<void> reloadRules();

  store::AlertStore& store() { return *store_; }
  // nodeagent_collector_alerts_firing and the delivery counters.
  void appendPrometheus(std::string& out) const;

 private:
  Alerting() = default;
  std::string rulesFile_;
  std::unique_ptr<store::AlertStore> store_;
  std::unique_ptr<AlertDelivery> delivery_;
  std::unique_ptr<AlertEvaluator> evaluator_;
};

}  // namespace nodeagent::collector

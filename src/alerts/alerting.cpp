/*
 * Ties the store, the optional delivery and the evaluator into one lifetime. They are built in
 * that order because each later part works on the earlier ones, and stop() ends them in the
 * opposite direction. After start-up, listening() and reloadRules() pass straight through to the
 * evaluator, and the metrics text joins its count with the delivery's own.
 */
#include "alerts/alerting.hpp"

#include <chrono>

#include "alerts/rules.hpp"
#include "types/log.hpp"

namespace nodeagent::collector {

Result<std::unique_ptr<Alerting>> Alerting::start(std::string_view location,
                                                  AlertingOptions options,
                                                  std::vector<AlertDestination> destinations) {
  auto opened = store::openAlertStore(location);
  if (!opened) return Error{opened.error()};
  std::unique_ptr<Alerting> a(new Alerting());
  a->rulesFile_ = options.rulesFile;
  a->store_ = std::move(*opened);
  if (!destinations.empty()) {
    DeliveryOptions delivery;
    delivery.retryFor = std::chrono::nanoseconds(options.rules.deliveryRetryFor);
    // A firing alert stays valid for four resend intervals: with a resend of 60 s it lapses 240 s
    // after the last sending.
    delivery.firingValidFor = std::chrono::nanoseconds(4 * options.rules.alertmanagerResend);
    a->delivery_ = std::make_unique<AlertDelivery>(std::move(destinations), delivery, *a->store_);
    a->delivery_->start();
  }
  // The options are moved away here, so whatever else needs them must read them above.
  a->evaluator_ =
      std::make_unique<AlertEvaluator>(*a->store_, a->delivery_.get(), std::move(options));
  a->evaluator_->start();
  return a;
}

Alerting::~Alerting() { stop(); }

void Alerting::stop() {
  // The evaluator goes first, as it feeds the delivery; the lease goes last, as delivery checks it
  // before each attempt.
  if (evaluator_) evaluator_->stop();
  if (delivery_) delivery_->stop();
  if (store_) store_->releaseEvaluatorLease();
}

void Alerting::listening(Nanos since) {
  if (evaluator_) evaluator_->listening(since);
}

Result<void> Alerting::reloadRules() {
  // Without a rules file, a reload applies the default-constructed rules.
  AlertRules rules;
  if (!rulesFile_.empty()) {
    auto loaded = loadAlertRules(rulesFile_);
    if (!loaded) {
      logLine("Alert rules not reloaded, the rules in force stay: " + loaded.error());
      return Error{loaded.error()};
    }
    rules = std::move(*loaded);
  }
  evaluator_->setRules(std::move(rules));
  logLine("Alert rules reloaded from " +
          (rulesFile_.empty() ? std::string("(defaults)") : rulesFile_));
  return {};
}

void Alerting::appendPrometheus(std::string& out) const {
  out +=
      "# HELP nodeagent_collector_alerts_firing Alerts firing now.\n"
      "# TYPE nodeagent_collector_alerts_firing gauge\n"
      "nodeagent_collector_alerts_firing ";
  out += std::to_string(evaluator_ ? evaluator_->firing() : 0);
  out += '\n';
  if (delivery_) delivery_->appendPrometheus(out);
}

}  // namespace nodeagent::collector

#include "alerts/evaluator.hpp"

#include <chrono>

#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/report_body.hpp"
#include "types/text.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

using store::AlertRecord;
using store::AlertState;

constexpr Nanos kHour = 3600 * store::kNanosPerSecond;

}  // namespace

AlertEvaluator::AlertEvaluator(store::AlertStore& alerts, AlertDelivery* delivery,
                               AlertingOptions options)
    : alerts_(alerts),
      delivery_(delivery),
      options_(std::move(options)),
      engine_(options_.rules, options_.staleAfter) {
  if (!options_.groupBy.empty()) groupBy_.emplace(options_.groupBy);
}

AlertEvaluator::~AlertEvaluator() { stop(); }

void AlertEvaluator::start() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || listening_; });
    while (!stopping_) {
      lock.unlock();
      evaluateOnce(options_.now ? options_.now() : wallNow());
      lock.lock();
      wake_.wait_for(lock, std::chrono::nanoseconds(engine_.rules().evaluationInterval),
                     [this] { return stopping_; });
    }
  });
}

void AlertEvaluator::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AlertEvaluator::listening(Nanos since) {
  {
    std::lock_guard lock(mutex_);
    listeningSince_ = since;
    listening_ = true;
  }
  wake_.notify_all();
}

void AlertEvaluator::setRules(AlertRules rules) {
  std::lock_guard lock(rulesMutex_);
  newRules_ = std::move(rules);
}

void AlertEvaluator::adoptRules() {
  std::optional<AlertRules> rules;
  {
    std::lock_guard lock(rulesMutex_);
    rules.swap(newRules_);
  }
  if (!rules) return;
  options_.rules = *rules;
  engine_.setRules(std::move(*rules));
  if (delivery_ != nullptr)
    delivery_->setTimings(std::chrono::nanoseconds(options_.rules.deliveryRetryFor),
                          std::chrono::nanoseconds(4 * options_.rules.alertmanagerResend));
}

void AlertEvaluator::problem(const std::string& text) {
  // One line per kind of failure, not one per round.
  if (text == lastProblem_) return;
  lastProblem_ = text;
  logLine("Alert evaluation failed: " + text);
}

const std::string& AlertEvaluator::groupOf(const std::string& nodeId) {
  static const std::string kWholeFleet;
  if (!groupBy_) return kWholeFleet;
  auto it = groups_.find(nodeId);
  if (it != groups_.end()) return it->second;
  std::smatch match;
  std::string name;
  if (std::regex_search(nodeId, match, *groupBy_))
    name = match.size() > 1 && match[1].matched ? match[1].str() : match[0].str();
  return groups_.emplace(nodeId, std::move(name)).first->second;
}

Result<std::vector<NodeFacts>> AlertEvaluator::gather(Nanos now) {
  auto latest = alerts_.nodeFigures();
  if (!latest) return Error{"reading the latest figures: " + latest.error()};
  const AlertRules& rules = options_.rules;

  std::unordered_map<std::string, std::vector<std::string>> duplicated;
  if (rules[Rule::duplicate].enabled) {
    auto found = alerts_.duplicates(now - options_.staleAfter);
    if (!found) return Error{"reading the recent addresses: " + found.error()};
    for (store::DuplicateNode& d : *found) duplicated.emplace(d.nodeId, std::move(d.addresses));
  }

  const auto cycles = static_cast<std::size_t>(rules[Rule::fetchErrors].threshold);
  std::unordered_map<std::string, FetchErrorRun> fetchErrors;
  std::vector<NodeFacts> facts;
  facts.reserve(latest->size());
  for (store::NodeFigures& figures : *latest) {
    NodeFacts f;
    f.nodeId = std::move(figures.nodeId);
    f.receivedAt = figures.receivedAt;
    f.heightChangedAt = figures.heightChangedAt;
    f.height = std::move(figures.height);
    f.memoryUsage = figures.memoryUsage;
    if (figures.fullestDisk) f.disks.push_back(std::move(*figures.fullestDisk));
    f.group = groupOf(f.nodeId);
    if (auto d = duplicated.find(f.nodeId); d != duplicated.end())
      f.addresses = std::move(d->second);
    if (rules[Rule::fetchErrors].enabled && isFetchError(f.height)) {
      // The run only grows with a new report: asked of the store once per report.
      auto known = fetchErrors_.find(f.nodeId);
      FetchErrorRun run;
      if (known != fetchErrors_.end() && known->second.receivedAt == f.receivedAt &&
          known->second.cycles == cycles) {
        run = known->second;
      } else {
        auto heights = alerts_.recentHeights(f.nodeId, cycles);
        if (!heights) return Error{"reading recent heights: " + heights.error()};
        run.receivedAt = f.receivedAt;
        run.cycles = cycles;
        while (run.run < heights->size() && isFetchError((*heights)[run.run])) ++run.run;
      }
      f.fetchErrorRun = run.run;
      fetchErrors.emplace(f.nodeId, run);
    }
    facts.push_back(std::move(f));
  }
  fetchErrors_ = std::move(fetchErrors);
  if (options_.foresight) {
    auto estimates = options_.foresight(now);
    for (NodeFacts& f : facts) {
      const auto it = estimates.find(f.nodeId);
      if (it == estimates.end()) continue;
      f.disksFullIn = std::move(it->second.disksFullIn);
      f.heightDrop = it->second.drop;
      f.clockOffset = it->second.clockOffset;
      f.gaining = it->second.gaining;
    }
  }
  if (groups_.size() > 2 * facts.size() + 1024) groups_.clear();  // forgotten nodes
  return facts;
}

AlertNotice AlertEvaluator::noticeOf(const AlertRecord& a) const {
  AlertNotice n;
  n.alert = a;
  if (const auto rule = ruleOf(a.rule)) {
    n.alertName = ruleAlertName(*rule);
    n.severity = options_.rules[*rule].severity;
  } else {
    n.alertName = a.rule;
    n.severity = "warning";
  }
  return n;
}

void AlertEvaluator::follow() {
  if (leading_.exchange(false)) {
    logLine("Alert evaluation: another collector evaluates now");
    if (delivery_ != nullptr) delivery_->pause();
  }
  loaded_ = false;
}

void AlertEvaluator::evaluateOnce(Nanos now) {
  adoptRules();
  // Before the collector listens, every node would look silent.
  if (!listening_) return;
  auto lead = alerts_.takeEvaluatorLease(options_.rules.lease());
  if (!lead || !*lead) {
    if (!lead) problem("taking the evaluator lease: " + lead.error());
    follow();
    // Another collector evaluates: show its count.
    store::AlertQuery query;
    query.state = AlertState::firing;
    query.limit = 0;
    if (auto list = alerts_.list(query)) firing_ = list->firing;
    return;
  }
  if (!loaded_ || loadedTerm_ != alerts_.leaseTerm()) {
    // Another collector may have evaluated meanwhile: start again from what the store holds.
    auto open = alerts_.open();
    if (!open) return problem("reading the open alerts: " + open.error());
    const std::size_t count = open->size();
    engine_.reset(std::move(*open));
    engine_.listening(listeningSince_);
    loaded_ = true;
    loadedTerm_ = alerts_.leaseTerm();
    lastResend_ = now;
    if (!leading_.exchange(true))
      logLine("Alert evaluation: this collector evaluates (" + std::to_string(count) +
              " open alerts)");
    if (delivery_ != nullptr) delivery_->resume();
  }
  auto facts = gather(now);
  if (!facts) return problem(facts.error());

  const std::vector<AlertChange> changes = engine_.evaluate(*facts, now);
  std::vector<AlertRecord> saves;
  std::vector<const AlertChange*> saved;
  std::vector<std::int64_t> removed;
  std::vector<store::NewNotice> notices;
  for (const AlertChange& change : changes) {
    if (change.kind == AlertChange::Kind::cleared) {
      if (change.alert.id != 0) removed.push_back(change.alert.id);
      continue;
    }
    if (delivery_ != nullptr &&
        (change.kind == AlertChange::Kind::firing || change.kind == AlertChange::Kind::resolved)) {
      auto some = delivery_->noticesFor(saves.size(), noticeOf(change.alert), now);
      notices.insert(notices.end(), std::make_move_iterator(some.begin()),
                     std::make_move_iterator(some.end()));
    }
    saves.push_back(change.alert);
    saved.push_back(&change);
  }
  const auto applied = alerts_.apply(saves, removed, notices);
  if (delivery_ != nullptr) delivery_->stored(notices, applied.ok());
  if (!applied) {
    // The store and the engine disagree now: start again from the store next round, and
    // deliver nothing the store does not hold.
    loaded_ = false;
    if (!alerts_.holdsLease()) return follow();
    return problem("storing the alerts: " + applied.error());
  }
  for (std::size_t i = 0; i < saves.size(); ++i) {
    const AlertRecord& a = saves[i];
    const AlertChange& change = *saved[i];
    if (change.alert.id == 0) engine_.assignId(change.alert, a.id);
    if (change.kind == AlertChange::Kind::firing || change.kind == AlertChange::Kind::resolved)
      logLine("Alert " + std::string(alertStateName(a.state)) + ": " + a.rule + " on " +
              quote(shortened(a.nodeId, 256)) + ": " + a.summary);
  }
  firing_ = engine_.firingCount();
  lastProblem_.clear();

  if (delivery_ != nullptr && now - lastResend_ >= options_.rules.alertmanagerResend) {
    lastResend_ = now;
    std::vector<AlertNotice> firing;
    for (const AlertRecord& a : engine_.firing()) firing.push_back(noticeOf(a));
    if (!firing.empty()) delivery_->refresh(std::move(firing));
  }
  if (now - lastPrune_ >= kHour) {
    lastPrune_ = now;
    if (auto gone = alerts_.prune(now - options_.keepResolved); !gone)
      problem("deleting old alerts: " + gone.error());
    std::vector<std::string> served;
    if (delivery_ != nullptr) served = delivery_->keys();
    if (auto gone = alerts_.dropExpiredNotices(served, now); !gone)
      problem("deleting old notices: " + gone.error());
    else if (*gone > 0)
      logLine("Alert delivery: gave up on " + std::to_string(*gone) +
              " notices for destinations this collector does not send to: their retry time ran "
              "out");
  }
}

}  // namespace nodeagent::collector

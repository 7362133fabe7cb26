/*
 * Runs alerting in rounds on a thread of its own. A round adopts new rules, takes the evaluator
 * lease, gathers facts about the nodes, lets the engine turn them into changes, weighs those
 * against the silences, stores alerts and notices together, and logs once that has succeeded.
 * While loaded_ is true the engine's open alerts stand for the store's; a failed store or a lost
 * lease clears it, and the next round under the lease loads them again. Rounds do nothing more
 * than adopt rules until listening() is called, and stop() ends the thread and joins it.
 */
#include "alerts/evaluator.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string_view>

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

// A round with more transitions than this logs one summary line instead of a line each: a
// rack going dark must not bury the log under thousands of lines (each transition is still
// stored and listed by /api/alerts).
constexpr std::size_t kTransitionsLoggedEach = 10;

// 4812 -> "4,812".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  // Working from the right keeps the positions still to come unshifted by commas already inserted:
  // 1234567 becomes 1234,567 and then 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// "4,812 firing (stale 4,800, fetch_errors 12)": the count of one state and its rules, the
// rules in the order they first appear.
std::string countsOf(std::string_view state, const std::vector<const AlertRecord*>& alerts) {
  // The views borrow the records' rule text, so the records must outlive this vector. A vector
  // with a linear search, unlike a map, keeps the order of first appearance.
  std::vector<std::pair<std::string_view, std::size_t>> rules;
  std::size_t total = 0;
  for (const AlertRecord* a : alerts) {
    if (alertStateName(a->state) != state) continue;
    ++total;
    auto it =
        std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.first == a->rule; });
    if (it == rules.end())
      rules.emplace_back(a->rule, 1);
    else
      ++it->second;
  }
  // An empty text tells the caller to leave this state out, separator included.
  if (total == 0) return {};
  std::string text = grouped(total) + " " + std::string(state) + " (";
  for (std::size_t i = 0; i < rules.size(); ++i)
    text += (i > 0 ? ", " : "") + std::string(rules[i].first) + " " + grouped(rules[i].second);
  return text + ")";
}

}  // namespace

void logTransitions(const std::vector<const store::AlertRecord*>& transitions,
                    const std::vector<std::string>& notes) {
  if (transitions.size() <= kTransitionsLoggedEach) {
    // Notes belong to transitions by position. The list may be shorter or empty, as it is by
    // default, and the lines beyond it get no suffix.
    for (std::size_t i = 0; i < transitions.size(); ++i) {
      const AlertRecord* a = transitions[i];
      logLine("Alert " + std::string(alertStateName(a->state)) + ": " + a->rule + " on " +
              quote(shortened(a->nodeId, 256)) + ": " + a->summary +
              (i < notes.size() ? notes[i] : std::string()));
    }
    return;
  }
  std::string counts;
  // Ten transitions give ten lines, eleven give this one summary, in which the notes are dropped.
  for (const std::string_view state : {"firing", "resolved"}) {
    std::string some = countsOf(state, transitions);
    if (some.empty()) continue;
    counts += (counts.empty() ? "" : ", ") + some;
  }
  logLine("Alerts: " + counts + " in one round (each one in /api/alerts)");
}

// Members are initialised in the order the class declares them, so options_ must stay declared
// before engine_, which is built from its rules.
AlertEvaluator::AlertEvaluator(store::AlertStore& alerts, AlertDelivery* delivery,
                               AlertingOptions options)
    : alerts_(alerts),
      delivery_(delivery),
      options_(std::move(options)),
      engine_(options_.rules, options_.staleAfter) {
  // std::regex throws on an expression it cannot parse, so the text has to be checked before it
  // gets here.
  if (!options_.groupBy.empty()) groupBy_.emplace(options_.groupBy);
}

AlertEvaluator::~AlertEvaluator() { stop(); }

void AlertEvaluator::start() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    // Waits for either flag, so that stop() also ends a thread whose collector never began to
    // listen.
    wake_.wait(lock, [this] { return stopping_ || listening_; });
    while (!stopping_) {
      // The round runs without mutex_, so listening() and stop() can take it meanwhile; stop()
      // then waits in join() until the round is over.
      lock.unlock();
      evaluateOnce(options_.now ? options_.now() : wallNow());
      lock.lock();
      // The pause counts from the end of a round, and the interval is read afresh, so one adopted
      // in that round applies at once. The predicate lets stop() cut the pause short.
      wake_.wait_for(lock, std::chrono::nanoseconds(engine_.rules().evaluationInterval),
                     [this] { return stopping_; });
    }
  });
}

void AlertEvaluator::stop() {
  {
    // Set under the mutex, the flag cannot slip in between the thread's check of its predicate and
    // its falling asleep, which would lose the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A later call, such as the destructor's after an explicit stop(), finds nothing left to join.
  if (thread_.joinable()) thread_.join();
}

void AlertEvaluator::listening(Nanos since) {
  {
    std::lock_guard lock(mutex_);
    // Written before listening_, because evaluateOnce() reads both without the mutex: whoever sees
    // the flag set must also see the time.
    listeningSince_ = since;
    listening_ = true;
  }
  wake_.notify_all();
}

void AlertEvaluator::setRules(AlertRules rules) {
  std::lock_guard lock(rulesMutex_);
  // Only parked here, as a round may be reading options_.rules. Of several calls between two
  // rounds the last one wins.
  newRules_ = std::move(rules);
}

void AlertEvaluator::adoptRules() {
  std::optional<AlertRules> rules;
  {
    std::lock_guard lock(rulesMutex_);
    // The swap takes the parked rules and empties the slot in one step, so they are adopted once
    // and the lock is held briefly.
    rules.swap(newRules_);
  }
  if (!rules) return;
  // The evaluator and the engine each keep a copy, and the two must agree: gather() reads this
  // one, the thread's pause reads the engine's. Hence the copy first and the move after it.
  options_.rules = *rules;
  engine_.setRules(std::move(*rules));
  if (delivery_ != nullptr)
    delivery_->setTimings(std::chrono::nanoseconds(options_.rules.deliveryRetryFor),
                          std::chrono::nanoseconds(4 * options_.rules.alertmanagerResend));
}

void AlertEvaluator::problem(const std::string& text) {
  // One line per kind of failure, not one per round.
  if (text == lastProblem_) return;
  // evaluateOnce() empties this after a stored round, so a failure that comes back after a
  // recovery is logged again.
  lastProblem_ = text;
  logLine("Alert evaluation failed: " + text);
}

// Gives the first capture if it took part in the match, otherwise the whole match: for web-12,
// "([a-z]+)-" gives web and "[a-z]+-" gives web-. A node that does not match gets the empty name.
// Results are cached to spare a regex search per node and round; the returned reference lasts
// until gather() clears groups_.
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

// A binary search through byId_, which holds positions in facts_ sorted by node id, so it is right
// only while both come from the same read. The pointer lasts until facts_ is next resized.
NodeFacts* AlertEvaluator::factsOf(const std::string& nodeId) {
  const auto it = std::lower_bound(
      byId_.begin(), byId_.end(), nodeId,
      [this](std::uint32_t at, const std::string& id) { return facts_[at].nodeId < id; });
  if (it == byId_.end() || facts_[*it].nodeId != nodeId) return nullptr;
  return &facts_[*it];
}

Result<void> AlertEvaluator::gather(Nanos now) {
  // An idle fleet of 50,000 nodes would cost reading them all every round.
  auto writes = alerts_.writesSeen();
  if (!writes) return Error{"asking the store for writes: " + writes.error()};
  // A store that gives no mark has its figures read every round, and figuresAt_ then stays empty,
  // which also keeps evaluateOnce() from skipping rounds.
  if (!*writes || *writes != figuresAt_) {
    // Dropped before the read, so that after a failure the next round cannot take the old figures
    // for current ones.
    figuresAt_.reset();
    auto latest = alerts_.nodeFigures();
    if (!latest) return Error{"reading the latest figures: " + latest.error()};
    // Into the facts' room as it is: their strings and disks reused where they fit.
    facts_.resize(latest->size());
    for (std::size_t i = 0; i < latest->size(); ++i) {
      store::NodeFigures& figures = (*latest)[i];
      NodeFacts& f = facts_[i];
      f.nodeId = std::move(figures.nodeId);
      f.receivedAt = figures.receivedAt;
      f.heightChangedAt = figures.heightChangedAt;
      f.height = std::move(figures.height);
      f.memoryUsage = figures.memoryUsage;
      f.disks.clear();
      if (figures.fullestDisk) f.disks.push_back(std::move(*figures.fullestDisk));
      f.group = groupOf(f.nodeId);
    }
    // The strings have been moved out by now; the leftover array is given back here rather than
    // held for the rest of the round.
    latest->clear();
    latest->shrink_to_fit();
    facts_.shrink_to_fit();
    byId_.resize(facts_.size());
    for (std::size_t i = 0; i < byId_.size(); ++i) byId_[i] = static_cast<std::uint32_t>(i);
    // Sorts four-byte positions instead of the facts themselves: nodes c, a, b at 0, 1, 2 give 1,
    // 2, 0.
    std::sort(byId_.begin(), byId_.end(), [this](std::uint32_t a, std::uint32_t b) {
      return facts_[a].nodeId < facts_[b].nodeId;
    });
    byId_.shrink_to_fit();
    figuresAt_ = *writes;
  }
  const AlertRules& rules = options_.rules;

  std::unordered_map<std::string, std::vector<std::string>> duplicated;
  if (rules[Rule::duplicate].enabled) {
    auto found = alerts_.duplicates(now - options_.staleAfter);
    if (!found) return Error{"reading the recent addresses: " + found.error()};
    for (store::DuplicateNode& d : *found) duplicated.emplace(d.nodeId, std::move(d.addresses));
  }

  const auto cycles = static_cast<std::size_t>(rules[Rule::fetchErrors].threshold);
  // Built anew each round and swapped in after the loop, so nodes that recovered or left drop out,
  // and a failed read leaves the earlier runs in place.
  std::unordered_map<std::string, FetchErrorRun> fetchErrors;
  for (NodeFacts& f : facts_) {
    // What a round adds is reset for every node, since facts_ may be kept from the round before
    // and would otherwise carry old addresses and estimates along.
    f.addresses.clear();
    if (auto d = duplicated.find(f.nodeId); d != duplicated.end())
      f.addresses = std::move(d->second);
    f.fetchErrorRun = 0;
    if (rules[Rule::fetchErrors].enabled && isFetchError(f.height)) {
      // The run only grows with a new report: asked of the store once per report.
      auto known = fetchErrors_.find(f.nodeId);
      FetchErrorRun run;
      if (known != fetchErrors_.end() && known->second.receivedAt == f.receivedAt &&
          known->second.cycles == cycles) {
        // Reusable only for the same report and the same threshold, as the threshold decides how
        // many heights are asked for.
        run = known->second;
      } else {
        auto heights = alerts_.recentHeights(f.nodeId, cycles);
        if (!heights) return Error{"reading recent heights: " + heights.error()};
        // The run ends at the first height that is not an error: error, error, good, error counts
        // as 2.
        run.receivedAt = f.receivedAt;
        run.cycles = cycles;
        while (run.run < heights->size() && isFetchError((*heights)[run.run])) ++run.run;
      }
      f.fetchErrorRun = run.run;
      fetchErrors.emplace(f.nodeId, run);
    }
    f.disksFullIn.clear();
    f.heightDrop.reset();
    f.clockOffset.reset();
    f.gaining = false;
  }
  fetchErrors_ = std::move(fetchErrors);
  // Has to follow the loop above, which clears the fields filled here. Estimates for a node the
  // store's figures do not list are ignored.
  if (options_.foresight) {
    options_.foresight(now, [this](const std::string& nodeId, ForesightFacts&& estimates) {
      NodeFacts* f = factsOf(nodeId);
      if (f == nullptr) return;
      f->disksFullIn = std::move(estimates.disksFullIn);
      f->heightDrop = estimates.drop;
      f->clockOffset = estimates.clockOffset;
      f->gaining = estimates.gaining;
    });
  }
  // With 1,000 nodes the cache is emptied once it holds more than 3,024 names; groupOf() fills it
  // again on demand.
  if (groups_.size() > 2 * facts_.size() + 1024) groups_.clear();  // forgotten nodes
  return {};
}

AlertNotice AlertEvaluator::noticeOf(const AlertRecord& a) const {
  AlertNotice n;
  n.alert = a;
  // Severity comes from the current rules, not from the record, so changed rules show in the next
  // notice. A stored rule name that is no longer recognised still gets a notice, under its own
  // name and as a warning.
  if (const auto rule = ruleOf(a.rule)) {
    n.alertName = ruleAlertName(*rule);
    n.severity = options_.rules[*rule].severity;
  } else {
    n.alertName = a.rule;
    n.severity = "warning";
  }
  return n;
}

const silences::SilenceSet& AlertEvaluator::silencesAt(Nanos now) {
  if (!options_.silences) return silences_;
  auto rows = options_.silences();
  // On a failed read nextSilenceChange_ is kept along with the silences it was worked out from.
  if (!rows) {
    problem("reading the silences (the last ones read stay in force): " + rows.error());
    return silences_;
  }
  std::vector<silences::Silence> all;
  all.reserve(rows->size());
  std::vector<std::string> broken;
  for (const store::StoredSilence& row : *rows) {
    auto s = silences::fromStored(row);
    if (s)
      all.push_back(std::move(*s));
    else
      broken.push_back(s.error());
  }
  silences_ = silences::SilenceSet::activeAt(all, now, &broken);
  // A silence that begins or ends changes what a settled round would give: the first round
  // after it is a full one.
  nextSilenceChange_ = std::numeric_limits<Nanos>::max();
  for (const silences::Silence& one : all)
    for (const Nanos t : {one.startsAt, one.endsAt})
      if (t > now) nextSilenceChange_ = std::min(nextSilenceChange_, t);
  if (!broken.empty()) problem("a stored silence left out: " + broken.front());
  return silences_;
}

std::vector<std::string> AlertEvaluator::silencing(const AlertRecord& a) {
  if (silences_.empty()) return {};
  const AlertNotice n = noticeOf(a);
  return silences_.silencing({n.alertName, a.nodeId, a.rule, n.severity, groupOf(a.nodeId)});
}

// Also reached when the lease could not be asked for. The exchange logs and pauses only on the
// step from leading to following, while clearing loaded_ makes a later return to leading start
// from the store.
void AlertEvaluator::follow() {
  if (leading_.exchange(false)) {
    logLine("Alert evaluation: another collector evaluates now");
    if (delivery_ != nullptr) delivery_->pause();
  }
  loaded_ = false;
}

void AlertEvaluator::evaluateOnce(Nanos now) {
  // Comes first so that the lease below is already taken for the length the new rules give.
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
    // Only the count in the answer is used, so no rows are asked for. If the query fails, the last
    // count stays.
    query.limit = 0;
    if (auto list = alerts_.list(query)) firing_ = list->firing;
    return;
  }
  // A different term means the lease was lost and taken again between two rounds, so the engine
  // may have missed another collector's changes.
  if (!loaded_ || loadedTerm_ != alerts_.leaseTerm()) {
    // Another collector may have evaluated meanwhile: start again from what the store holds.
    auto open = alerts_.open();
    if (!open) return problem("reading the open alerts: " + open.error());
    const std::size_t count = open->size();
    engine_.reset(std::move(*open));
    engine_.listening(listeningSince_);
    loaded_ = true;
    loadedTerm_ = alerts_.leaseTerm();
    // The first resend comes a full period after taking over, not at once.
    lastResend_ = now;
    if (!leading_.exchange(true))
      logLine("Alert evaluation: this collector evaluates (" + std::to_string(count) +
              " open alerts)");
    if (delivery_ != nullptr) delivery_->resume();
  }
  // A settled fleet over figures the store did not change since gives the same round again:
  // skipped, but for one full round per resend period, so that what is resent is fresh.
  if (engine_.settled() && figuresAt_ && now - lastFullRound_ < options_.rules.alertmanagerResend &&
      now < nextSilenceChange_) {
    auto writes = alerts_.writesSeen();
    // A skipped round still does its resends and deletions. If the store cannot answer, the round
    // goes on in full.
    if (writes && *writes == figuresAt_) return afterRound(now);
  }
  if (auto gathered = gather(now); !gathered) return problem(gathered.error());
  lastFullRound_ = now;

  const std::vector<AlertChange> changes = engine_.evaluate(facts_, now);
  // Must run before silencing() is called below, which matches against the set refreshed here.
  silencesAt(now);
  // What each saved row is: a change of the engine, or a change of its silences alone (a
  // firing notice held back and released).
  struct Saved {
    std::optional<AlertChange::Kind> kind;  // none: its silences changed, not its state
    bool notified = false;
    bool released = false;  // a firing held back, announced now that no silence matches it
  };
  std::vector<AlertRecord> saves;
  std::vector<Saved> saved;
  std::vector<std::int64_t> removed;
  std::vector<store::NewNotice> notices;
  // Ties the notices to their alert by the index it is about to get in saves, so it has to be
  // called before the push_back.
  auto notify = [&](const AlertRecord& a) {
    if (delivery_ == nullptr) return;
    auto some = delivery_->noticesFor(saves.size(), noticeOf(a), now);
    notices.insert(notices.end(), std::make_move_iterator(some.begin()),
                   std::make_move_iterator(some.end()));
  };
  std::set<std::pair<std::string, std::string>> changed;
  for (const AlertChange& change : changes) {
    if (change.kind == AlertChange::Kind::cleared) {
      // An alert with id 0 has no row to delete.
      if (change.alert.id != 0) removed.push_back(change.alert.id);
      continue;
    }
    AlertRecord a = change.alert;
    a.silencedBy = silencing(a);
    const bool silenced = !a.silencedBy.empty();
    Saved s{change.kind};
    // A silenced alert's firing is held back (and sent once no silence matches it); its
    // resolution is sent only when its firing went out and no silence matches it now.
    if (change.kind == AlertChange::Kind::firing) {
      a.heldBack = silenced;
      s.notified = !silenced;
    } else if (change.kind == AlertChange::Kind::resolved) {
      // An alert that fired under a silence and resolves before its release sends nothing, so
      // receivers do not hear of the end of something they were never told about.
      s.notified = !silenced && !a.heldBack;
      a.heldBack = false;
    }
    if (s.notified) notify(a);
    // Hands silencedBy and heldBack back to the engine, whose open alerts the next rounds and the
    // resends are read from.
    engine_.annotate(a);
    changed.emplace(a.rule, a.nodeId);
    saves.push_back(std::move(a));
    saved.push_back(s);
  }
  // Alerts the engine left unchanged may still gain or lose a silence. Those handled above are
  // passed over, or they would be saved twice in one round.
  for (AlertRecord& a : engine_.open()) {
    if (changed.contains({a.rule, a.nodeId})) continue;
    std::vector<std::string> silencedBy = silencing(a);
    const bool release = a.state == AlertState::firing && a.heldBack && silencedBy.empty();
    // Writes a row only when its list of silences differs or a held firing is due, so quiet rounds
    // save nothing here.
    if (silencedBy == a.silencedBy && !release) continue;
    a.silencedBy = std::move(silencedBy);
    Saved s;
    if (release) {
      a.heldBack = false;
      s.notified = s.released = true;
      notify(a);
    }
    engine_.annotate(a);
    saves.push_back(std::move(a));
    saved.push_back(s);
  }
  const auto applied = alerts_.apply(saves, removed, notices);
  // Delivery hears of both outcomes, since it handed out these notices before knowing whether they
  // would be stored.
  if (delivery_ != nullptr) delivery_->stored(notices, applied.ok());
  if (!applied) {
    // The store and the engine disagree now: start again from the store next round, and
    // deliver nothing the store does not hold.
    loaded_ = false;
    if (!alerts_.holdsLease()) return follow();
    return problem("storing the alerts: " + applied.error());
  }
  std::vector<const AlertRecord*> transitions;
  std::vector<std::string> notes;  // what a silence did to each, for its own log line
  for (std::size_t i = 0; i < saves.size(); ++i) {
    const AlertRecord& a = saves[i];
    const Saved& s = saved[i];
    // Gives the engine the id of the stored row, by which a later clearing removes it.
    engine_.assignId(a, a.id);
    const bool transition =
        s.kind == AlertChange::Kind::firing || s.kind == AlertChange::Kind::resolved || s.released;
    if (!transition) continue;
    // The pointers lead into saves, which must not grow from here on. Each transition gets exactly
    // one note, even an empty one, to keep the two lists in step.
    transitions.push_back(&a);
    if (s.released)
      notes.push_back(" (no silence matches it now: its firing notice is sent)");
    else if (!a.silencedBy.empty())
      notes.push_back(" (silenced by " + a.silencedBy.front() +
                      (a.silencedBy.size() > 1 ? " and others" : "") + ": no notice)");
    else if (!s.notified)
      notes.push_back(" (its firing was held back by a silence: no notice)");
    else
      notes.emplace_back();
  }
  logTransitions(transitions, notes);
  firing_ = engine_.firingCount();
  lastProblem_.clear();
  afterRound(now);
}

void AlertEvaluator::afterRound(Nanos now) {
  if (delivery_ != nullptr && now - lastResend_ >= options_.rules.alertmanagerResend) {
    // Moves on even when nothing is firing, so the next check is a full period away.
    lastResend_ = now;
    std::vector<AlertNotice> firing;
    for (const AlertRecord& a : engine_.firing())
      if (a.silencedBy.empty() && !a.heldBack) firing.push_back(noticeOf(a));
    if (!firing.empty()) delivery_->refresh(std::move(firing));
  }
  if (now - lastPrune_ >= kHour) {
    // Set before the deletions, so a failed one is tried again after an hour rather than every
    // round.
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

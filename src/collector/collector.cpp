#include "collector/collector.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "collector/foresight_upkeep.hpp"
#include "collector/route_table.hpp"
#include "net/url.hpp"
#include "types/duration.hpp"
#include "types/log.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {

Resources::Resources(const CollectorConfig& config, store::ReportStore& store,
                     store::GroupCommit& writer, Fleet& fleet, Counters& counters,
                     PasswordChecks* checks, WorkQueue& work, WorkQueue& history,
                     const store::StoreClock& clock)
    : gate_(config, counters, checks),
      services_(config, store, writer, fleet, counters, work, history, clock) {}

void Resources::admit(const HttpRequest& head, std::chrono::steady_clock::time_point deadline,
                      Decide decide) {
  gate_.admit(head, deadline, std::move(decide));
}

void Resources::handle(HttpRequest request, Respond respond) {
  answer(services_, std::move(request), std::move(respond));
}

namespace {

using store::Nanos;

// How long requests in progress may take to finish once a stop signal came.
constexpr std::chrono::seconds kStopGrace{30};
// How long the store's writer, woken by a report, waits for more before it writes them: at 2,000
// reports a second a wake-up and a transaction serve about four, for at most this much more
// time to an acknowledgement.
constexpr std::chrono::milliseconds kGatherReports{2};
// How long a start may spend reading the nodes' history for their estimates (a few hundred
// nodes a second); the others start from their next reports.
constexpr std::chrono::seconds kPrimeLimit{10};
// How often a collector sharing its PostgreSQL store with others reads the fleet they stored.
constexpr std::int64_t kSharedFleetRefreshSeconds = 5;

// Room for every connection the flags allow, as far as the hard limit lets.
void raiseDescriptorLimit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The extra 256 leaves room for descriptors that are not client connections. With 10,000
  // connections the aim is 10,256; under a hard limit of 4096 it becomes 4096. A failure to read
  // or set the limit doesn't stop the start.
  const rlim_t want = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// SIGHUP's reading of the password file: the new users, or the old ones kept and why.
void reloadPasswords(PasswordFile& passwords, const std::string& path) {
  const std::size_t before = passwords.users();
  auto users = passwords.reload(path);
  if (users)
    logLine("Access: reloaded " + std::to_string(*users) + " users from " + path + " (on SIGHUP)");
  else
    logLine("Access: kept the " + std::to_string(before) +
            " users loaded before (on SIGHUP): " + users.error());
}

// Follows the database's clock: one measurement at a time, a line when this host's clock turns
// to differ from it by more than store::kClockAgreement (again when the difference moved by as
// much), one when they agree again, and one when measuring starts or stops failing.
class ClockWatch {
 public:
  explicit ClockWatch(store::StoreClock& clock) : clock_(clock) {}

  Result<void> measure(store::ReportStore& store) {
    auto measured = clock_.measure(store);
    if (!measured) {
      if (!failing_)
        logLine("Cannot read the database's clock: " + measured.error() +
                "; times follow the offset measured last");
      failing_ = true;
      return measured;
    }
    if (failing_) logLine("Reading the database's clock again");
    failing_ = false;
    noteOffset();
    return {};
  }

  // The line of the offset now measured, when it is due.
  void noteOffset() {
    const std::string disagreement = clock_.disagreement();
    const Nanos offset = clock_.offset();
    if (!disagreement.empty() && (!warned_ || offset - shown_ > store::kClockAgreement ||
                                  shown_ - offset > store::kClockAgreement)) {
      logLine("Clock: " + disagreement + "; the collector follows the database's");
      warned_ = true;
      shown_ = offset;
    } else if (disagreement.empty() && warned_) {
      logLine("Clock: this host's clock agrees with the database's again");
      warned_ = false;
    }
  }

 private:
  store::StoreClock& clock_;
  bool failing_ = false;
  bool warned_ = false;
  Nanos shown_ = 0;
};

// The rules and destinations of the command line; ends the program when they don't read.
// The rules of -alert-rules, or the defaults; ends the program when they don't read.
AlertRules rulesOf(const CollectorConfig& config) {
  if (config.alertRules.empty()) return AlertRules();
  auto rules = loadAlertRules(config.alertRules);
  if (!rules) logFatal("Failed to start: " + rules.error());
  return std::move(*rules);
}

std::unique_ptr<Alerting> startAlerting(const CollectorConfig& config,
                                        const store::StoreClock& clock,
                                        store::ReportStore& reportStore, const Fleet& fleet) {
  AlertingOptions options;
  options.rules = rulesOf(config);
  options.rulesFile = config.alertRules;
  options.foresight = [&fleet](Nanos now, const Fleet::ForesightVisitor& each) {
    fleet.forEachForesight(now, each);
  };
  options.staleAfter = config.staleAfter.count();
  options.groupBy = config.groupBy;
  options.keepResolved = config.rollupRetention.count();
  options.now = [&clock] { return clock.now(); };
  options.silences = [&reportStore] { return reportStore.silences(); };
  std::vector<AlertDestination> destinations;
  for (const std::string& url : config.alertmanagers)
    destinations.push_back({AlertDestination::Kind::alertmanager, url});
  for (const std::string& url : config.webhooks)
    destinations.push_back({AlertDestination::Kind::webhook, url});
  std::string shown;
  for (const AlertDestination& d : destinations)
    shown += (shown.empty() ? "" : ", ") + redactUrl(d.url);
  auto alerting = Alerting::start(config.db, std::move(options), std::move(destinations));
  if (!alerting) logFatal("Failed to start: alerts: " + alerting.error());
  logLine("Alerts: rules " +
          (config.alertRules.empty() ? std::string("(defaults)") : config.alertRules) +
          ", delivery to " + (shown.empty() ? std::string("none") : shown));
  return std::move(*alerting);
}

}  // namespace

// The normal entry uses the real store; the overload below takes the opener as a parameter, so a
// caller can supply another one.
int runCollector(int argc, char** argv) {
  return runCollector(argc, argv, [](std::string_view location, const store::StoreOptions& o) {
    return store::openStore(location, o);
  });
}

int runCollector(int argc, char** argv, const StoreOpener& open) {
  const CollectorConfig config = parseCollectorConfig(argc, argv);
  // The fleet view and /metrics are megabytes each. glibc raises its mmap threshold to the size
  // of the first such buffer freed, after which they come from the threads' heaps and stay
  // resident once freed (some 30 MiB at 10,000 nodes); a fixed threshold hands them back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // The stop signals and SIGHUP are taken by the main thread alone (sigtimedwait below); every
  // thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that left shows as an error of its write
  raiseDescriptorLimit(config.maxConnections);

  Counters counters;
  std::unique_ptr<Resources> resources;
  ServerOptions serverOptions;
  serverOptions.host = config.listenHost;
  serverOptions.port = config.listenPort;
  serverOptions.maxBody = config.maxBody;
  serverOptions.maxConnections = config.maxConnections;
  serverOptions.maxConnectionsPerClient = config.maxConnectionsPerAddress;
  serverOptions.idleTimeout = config.idleTimeout;
  serverOptions.readTimeout = config.readTimeout;
  serverOptions.writeTimeout = config.writeTimeout;
  serverOptions.tlsCert = config.tlsCert;
  serverOptions.tlsKey = config.tlsKey;
  serverOptions.threads = config.threads == 0 ? defaultThreads() : config.threads;
  // Bound before the store is opened, so that a second collector started by mistake stops here
  // without touching the database.
  auto server = HttpServer::create(
      serverOptions,
      [&resources](const HttpRequest& head, std::chrono::steady_clock::time_point deadline,
                   Decide decide) { resources->admit(head, deadline, std::move(decide)); },
      [&resources](HttpRequest request, Respond respond) {
        resources->handle(std::move(request), std::move(respond));
      },
      counters.server());
  if (!server) logFatal("Failed to start: " + server.error());

  std::unique_ptr<PasswordFile> passwords;
  std::unique_ptr<PasswordChecks> checks;
  if (!config.authFile.empty()) {
    auto loaded = PasswordFile::load(config.authFile);
    if (!loaded) logFatal("Failed to start: " + loaded.error());
    passwords = std::move(*loaded);
    // Threads of their own: a flood of guesses never takes the threads of the store queries.
    checks = std::make_unique<PasswordChecks>(*passwords, PasswordCheckOptions{});
  }

  if (store::carriesPassword(config.db))
    logLine(
        "Warning: the -db URL carries a password, which ps shows to every user of this host; "
        "leave it out and give it by PGPASSFILE, PGPASSWORD or a service file (PGSERVICEFILE)");
  store::StoreOptions storeOptions;
  storeOptions.retention.raw = config.rawRetention;
  storeOptions.retention.rollup = config.rollupRetention;
  storeOptions.forgetAfter = config.forgetAfter;
  auto opened = open(config.db, storeOptions);
  if (!opened)
    logFatal("Cannot open the store " + store::redactLocation(config.db) + ": " + opened.error());
  std::unique_ptr<store::ReportStore> reportStore = std::move(*opened);
  // Before anything is stamped: the store's clock.
  store::StoreClock clock;
  ClockWatch clockWatch(clock);
  if (auto measured = clock.measure(*reportStore); !measured)
    logFatal("Failed to start: " + measured.error());
  clockWatch.noteOffset();

  FleetOptions fleetOptions;
  fleetOptions.staleAfter = config.staleAfter.count();
  fleetOptions.groupBy = config.groupBy;
  fleetOptions.maxNodes = config.maxNodes;
  fleetOptions.maxBytes = config.maxFleetBytes;
  fleetOptions.foresight = foresightSettingsOf(rulesOf(config));
  Fleet fleet(fleetOptions);
  {
    auto latest = reportStore->latestStates();
    if (!latest) logFatal("Cannot read the fleet from the store: " + latest.error());
    std::vector<std::string> ids;
    ids.reserve(latest->size());
    for (const store::NodeState& n : *latest) ids.push_back(n.latest.status.NodeID);
    if (const std::size_t left = fleet.load(std::move(*latest)); left > 0)
      logLine("Fleet view: " + std::to_string(left) +
              " nodes of the store left out, beyond -max-nodes or -max-fleet-bytes");
    const auto primed = primeFleet(fleet, *reportStore, ids, clock.now(),
                                   fleetOptions.foresight.diskWindow, kPrimeLimit);
    if (!primed.error.empty()) logLine("Estimates: cannot read a node's history: " + primed.error);
    if (primed.left > 0)
      logLine("Estimates: " + std::to_string(primed.left) + " nodes start without their history (" +
              std::to_string(primed.primed) + " read within " +
              formatDuration(std::chrono::nanoseconds(kPrimeLimit).count()) + ")");
  }
  AvailabilityUpkeep availability(fleet, *reportStore);

  store::GroupCommit::Options writerOptions;
  writerOptions.now = [&clock] { return clock.now(); };
  writerOptions.gather = kGatherReports;
  writerOptions.onMaintenanceError = [](const std::string& text) {
    logLine("Store maintenance failed: " + text);
  };
  writerOptions.onForgotten = [&config](const std::vector<std::string>& nodes) {
    for (const std::string& id : nodes)
      logLine("Forgot node " + quote(shortened(id, 256)) + ": no report for " +
              formatDuration(config.forgetAfter.count()) + " (-forget-after)");
  };
  store::GroupCommit writer(*reportStore, writerOptions);
  // History and alert queries, and the pages' store reads.
  WorkQueue work(2, 256);
  WorkQueue history(2, 64);
  resources = std::make_unique<Resources>(config, *reportStore, writer, fleet, counters,
                                          checks.get(), work, history, clock);
  std::unique_ptr<Alerting> alerting = startAlerting(config, clock, *reportStore, fleet);
  resources->setAlerting(alerting.get());

  logLine("Store: " + std::string(reportStore->engine()) + " " + reportStore->shownName() + ", " +
          std::to_string(fleet.size()) + " nodes");
  if (passwords)
    logLine("Access: HTTP Basic, " + std::to_string(passwords->users()) + " users from " +
            config.authFile);
  (*server)->start();
  // A collector that was down cannot tell a silent node from its own absence: staleness counts
  // from here, and no evaluation runs before.
  alerting->listening(clock.now());
  std::string listening = config.tlsCert.empty() ? "Listening on " : "Listening (HTTPS) on ";
  const auto addresses = (*server)->addresses();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) listening += ", ";
    listening += addresses[i];
  }
  logLine(listening);

  // What SIGHUP does, in order: each action reads its file again and logs what came of it.
  std::vector<std::function<void()>> reloads;
  if (passwords)
    reloads.push_back([&passwords, &config] { reloadPasswords(*passwords, config.authFile); });
  // The rules file (or the defaults) again; a file that does not read keeps the rules in force.
  reloads.push_back([&alerting] { (void)alerting->reloadRules(); });

  // Until a stop signal: once a minute, nodes the store no longer keeps leave the fleet view.
  // A PostgreSQL store may be shared by several collectors behind one address, each receiving
  // part of the fleet: every few seconds the fleet view takes what the others stored, so that
  // any of them shows the whole fleet.
  const bool shared = reportStore->engine() == "postgresql";
  // Nodes forgotten by another collector, or by -forget-after in this one's maintenance, leave
  // the fleet view at the next wake.
  const bool forgets = shared || config.forgetAfter.count() > 0;
  const auto wakeEvery = std::chrono::seconds(forgets ? kSharedFleetRefreshSeconds : 60);
  // Forgets are read from a little before the last read: one committed meanwhile with an
  // earlier stamp (another collector's clock, a slow commit) is not missed.
  constexpr Nanos kForgetsOverlap = 60 * store::kNanosPerSecond;
  Nanos forgetsReadAt = clock.now();
  // The first wake comes soon: availability is read from the store then.
  auto nextWake = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  Nanos lastPrune = clock.now();
  bool refreshFailing = false;
  bool availabilityFailing = false;
  int received = 0;
  while (true) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               nextWake - std::chrono::steady_clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    received = sigtimedwait(&signals, nullptr, &wait);
    if (received == SIGHUP) {
      for (const auto& reload : reloads) reload();
      continue;
    }
    if (received > 0) break;
    if (std::chrono::steady_clock::now() < nextWake) continue;  // a signal not ours
    nextWake += wakeEvery;
    if (shared) {
      (void)clockWatch.measure(*reportStore);  // a failure is logged, and the offset stays
      auto latest = reportStore->latestStates();
      if (!latest) {
        if (!refreshFailing)
          logLine("Cannot read the other collectors' reports: " + latest.error());
        refreshFailing = true;
      } else {
        if (refreshFailing) logLine("Reading the other collectors' reports again");
        refreshFailing = false;
        fleet.merge(std::move(*latest), clock.now());
      }
    }
    if (auto r = availability.advance(clock.now()); !r) {
      if (!availabilityFailing) logLine("Cannot read availability from the store: " + r.error());
      availabilityFailing = true;
    } else {
      availabilityFailing = false;
    }
    if (forgets) {
      const Nanos readAt = clock.now();
      if (auto forgotten = reportStore->forgotten(forgetsReadAt - kForgetsOverlap)) {
        for (const store::ForgottenNode& f : *forgotten) fleet.forget(f.nodeId, f.forgottenAt);
        forgetsReadAt = readAt;
      } else if (!refreshFailing) {
        logLine("Cannot read the forgotten nodes: " + forgotten.error());
      }
    }
    if (const Nanos now = clock.now();
        now - lastPrune >= 60 * store::kNanosPerSecond || now < lastPrune) {
      lastPrune = now;
      const Nanos before = lastPrune - config.rollupRetention.count();
      if (const std::size_t gone = fleet.prune(before); gone > 0)
        logLine("Forgot " + std::to_string(gone) + " nodes without reports for " +
                formatDuration(config.rollupRetention.count()));
    }
  }

  logLine(std::string("Stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
          ": finishing the requests in progress");
  const std::size_t forced = (*server)->stop(kStopGrace);
  if (forced > 0) logLine("Closed " + std::to_string(forced) + " connections still busy");
  if (checks) checks->stop();
  work.stop();
  history.stop();
  alerting->stop();
  writer.stop();
  const auto stats = writer.stats();
  reportStore.reset();
  logLine("Stopped: " + std::to_string(stats.committed) + " reports stored since the start");
  return 0;
}

}  // namespace nodeagent::collector

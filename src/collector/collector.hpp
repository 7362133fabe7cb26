#pragma once
// The collector: its HTTP resources over the store, the fleet in memory and the counters, and
// the program's start-up and orderly stop.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "alerts/alerting.hpp"
#include "collector/auth.hpp"
#include "collector/config.hpp"
#include "collector/counters.hpp"
#include "collector/host_names.hpp"
#include "collector/password_checks.hpp"
#include "collector/report_parser.hpp"
#include "collector/work_queue.hpp"
#include "fleet/fleet.hpp"
#include "http/server.hpp"
#include "store/group_commit.hpp"
#include "store/report_store.hpp"
#include "store/store_clock.hpp"

namespace nodeagent::collector {

// What history reads may hold in all for answers not yet sent: a few dozen answers at their cap,
// hundreds of the node page's. A client that does not read holds its answer until the write
// limit ends its connection; beyond this the next history query is answered 503.
inline constexpr std::size_t kHistoryBytesHeld = std::size_t{128} << 20;

// Admits and answers every request; safe to call from any thread.
class Resources {
 public:
  // Without PASSWORDS (no -auth-file) there are no CHECKS either. CLOCK is the store's: what the
  // resources stamp and compare with stored times follows it.
  Resources(const CollectorConfig& config, store::ReportStore& store, store::GroupCommit& writer,
            Fleet& fleet, Counters& counters, PasswordChecks* checks, WorkQueue& work,
            WorkQueue& history, const store::StoreClock& clock);

  // The admission step of a request whose header block has been read: the cross-site rule,
  // then credentials (from the cache, else a password check), or without -auth-file the Host.
  void admit(const HttpRequest& head, std::chrono::steady_clock::time_point deadline,
             Decide decide);
  // An admitted request.
  void handle(HttpRequest request, Respond respond);
  // GET /api/alerts and the alert figures of /metrics; without it /api/alerts answers 503.
  void setAlerting(Alerting* alerting) { alerting_ = alerting; }

 private:
  void serve(HttpRequest request, Respond respond);
  void ingest(HttpRequest request, Respond respond);
  void nodeReports(const HttpRequest& request, Respond respond);
  void alerts(const HttpRequest& request, Respond respond);
  void storeFailed(const std::string& text);
  void storeWorks();
  HttpResponse unauthorized(bool report);
  // BYTES of history held for an answer until the result is let go; null when the budget has
  // no room.
  std::shared_ptr<void> holdHistory(std::size_t bytes);

  const CollectorConfig& config_;
  store::ReportStore& store_;
  store::GroupCommit& writer_;
  Fleet& fleet_;
  Counters& counters_;
  PasswordChecks* checks_;
  const HostNames hostNames_;
  WorkQueue& work_;
  WorkQueue& history_;  // history queries alone
  const store::StoreClock& clock_;
  ReportLimits limits_;
  std::atomic<bool> storeFailing_{false};
  std::atomic<std::size_t> historyHeld_{0};
  Alerting* alerting_ = nullptr;
};

// The program: parses the command line, runs until SIGINT or SIGTERM (SIGHUP reads the
// password file again), and returns the exit status.
int runCollector(int argc, char** argv);

// The same program over the store OPEN gives for the -db location: the load benchmark runs the
// real server over a store that keeps nothing, to measure the ceiling of the HTTP side.
using StoreOpener = std::function<Result<std::unique_ptr<store::ReportStore>>(
    std::string_view location, const store::StoreOptions& options)>;
int runCollector(int argc, char** argv, const StoreOpener& open);

}  // namespace nodeagent::collector

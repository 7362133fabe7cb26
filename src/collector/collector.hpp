#pragma once
// The collecting program: its start-up, the threads it starts and hands down, its orderly stop,
// and the one object the server calls for every request (admission, then the route table).

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "alerts/alerting.hpp"
#include "collector/admission.hpp"
#include "collector/auth.hpp"
#include "collector/config.hpp"
#include "collector/counters.hpp"
#include "collector/password_checks.hpp"
#include "collector/resource.hpp"
#include "collector/work_queue.hpp"
#include "fleet/fleet.hpp"
#include "http/server.hpp"
#include "store/group_commit.hpp"
#include "store/report_store.hpp"
#include "store/store_clock.hpp"

namespace nodeagent::collector {

// Admits and answers every request; safe to call from any thread.
class Resources {
 public:
  // Without PASSWORDS (no -auth-file) there are no CHECKS either. CLOCK is the store's: what the
  // resources stamp and compare with stored times follows it.
  Resources(const CollectorConfig& config, store::ReportStore& store, store::GroupCommit& writer,
            Fleet& fleet, Counters& counters, PasswordChecks* checks, WorkQueue& work,
            WorkQueue& history, const store::StoreClock& clock);

  // The admission step of a request whose header block has been read (admission.hpp).
  void admit(const HttpRequest& head, std::chrono::steady_clock::time_point deadline,
             Decide decide);
  // An admitted request, answered as the route table says.
  void handle(HttpRequest request, Respond respond);
  // GET /api/alerts and the alert figures of /metrics; without it /api/alerts answers 503.
  void setAlerting(Alerting* alerting) { services_.alerting = alerting; }

 private:
  Gate gate_;
  Services services_;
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

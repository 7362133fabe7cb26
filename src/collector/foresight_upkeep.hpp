#pragma once
// The estimates' upkeep while the collector runs: the fleet's estimates started from the
// store's history of each node at start (what the collector knew before it stopped), and each
// node's availability looked up in the store as the minutes pass.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "alerts/rules.hpp"
#include "fleet/fleet.hpp"
#include "foresight/availability.hpp"
#include "store/report_store.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

// The fleet's estimates follow the alert rules: disk_filling window, height_regressed blocks
// and for.
foresight::ForesightSettings foresightSettingsOf(const AlertRules& rules);

struct PrimeOutcome {
  std::size_t primed = 0;
  std::size_t left = 0;  // nodes beyond the time allowed, which start from their next reports
  std::string error;     // the first failed read, if any
};

// Starts the estimates of the nodes NODE_IDS of FLEET from STORE's history over WINDOW before
// NOW (roll-ups, then the raw reports not rolled up yet), within LIMIT of time in all.
PrimeOutcome primeFleet(Fleet& fleet, store::ReportStore& store,
                        const std::vector<std::string>& nodeIds, Nanos now, Nanos window,
                        std::chrono::steady_clock::duration limit);

// Availability over the last 24 h and 7 d of every node, kept by the minutes that moved since
// the last look and shown by the fleet. One thread at a time.
class AvailabilityUpkeep {
 public:
  AvailabilityUpkeep(Fleet& fleet, store::ReportStore& store) : fleet_(fleet), store_(store) {}
  // Moves both windows to NOW (a read of the minutes that moved, none within the same minute)
  // and hands the shares to the fleet.
  Result<void> advance(Nanos now);

 private:
  Fleet& fleet_;
  store::ReportStore& store_;
  foresight::SlidingAvailability day_{24 * 3600 * store::kNanosPerSecond};
  foresight::SlidingAvailability week_{7 * 24 * 3600 * store::kNanosPerSecond};
  bool looked_ = false;  // the first look, which reads the whole windows, is done
};

}  // namespace nodeagent::collector

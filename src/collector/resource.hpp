#pragma once
// What every resource is handed: the request as read, its target as the route table read it,
// the collector's services (the store and its writer, the fleet, the counters, the work queues,
// the clock, alerting), and the answer to call once. A resource family's file holds its
// resources; the route table (route_table.cpp) says which path, methods and callers each has.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/config.hpp"
#include "collector/counters.hpp"
#include "collector/report_parser.hpp"
#include "collector/work_queue.hpp"
#include "fleet/fleet.hpp"
#include "http/message.hpp"
#include "store/group_commit.hpp"
#include "store/report_store.hpp"
#include "store/store_clock.hpp"

namespace nodeagent::collector {

class Alerting;
struct Route;

inline constexpr std::string_view kJson = "application/json";

// A request target as the route table reads it.
struct Target {
  const Route* route = nullptr;  // none: no path of the table, or a query that does not read
  std::string nodeId;            // a {node_id} path: the decoded segment
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string problem;  // set when the target is malformed (a bad percent escape): a 400
};

// One line when the store's writes start failing, one when they work again: not one per report.
class StoreHealth {
 public:
  void failed(const std::string& text);
  void works();

 private:
  std::atomic<bool> failing_{false};
};

// Bytes held for answers not yet sent, up to a cap.
class HeldBytes {
 public:
  explicit HeldBytes(std::size_t cap) : cap_(cap) {}
  // BYTES held until the result is let go; null when the cap leaves no room (one holder at a
  // time always fits).
  std::shared_ptr<void> hold(std::size_t bytes);
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> held_{0};
};

struct Services {
  // CLOCK is the store's: what the resources stamp and compare with stored times follows it.
  Services(const CollectorConfig& config, store::ReportStore& store, store::GroupCommit& writer,
           Fleet& fleet, Counters& counters, WorkQueue& work, WorkQueue& history,
           const store::StoreClock& clock);

  const CollectorConfig& config;
  store::ReportStore& store;
  store::GroupCommit& writer;
  Fleet& fleet;
  Counters& counters;
  WorkQueue& work;     // alert queries and the pages' store reads
  WorkQueue& history;  // history queries alone
  const store::StoreClock& clock;
  const ReportLimits limits;
  StoreHealth storeHealth;
  HeldBytes historyHeld;
  Alerting* alerting = nullptr;  // none: /api/alerts answers 503
};

// What a resource is: it answers REQUEST (whose TARGET matched its line of the table, with a
// method the line allows) by calling RESPOND once, from any thread.
using Resource = void (*)(Services& services, HttpRequest request, const Target& target,
                          Respond respond);

// A plain-text answer.
HttpResponse text(unsigned status, std::string body);

}  // namespace nodeagent::collector

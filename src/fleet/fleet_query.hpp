#pragma once
// GET /api/fleet: one page of the fleet as the fleet page shows it, sorted and filtered here
// rather than in every browser (see Fleet::appendQueryJson). What a query may ask for and its
// bounds; the order it is answered from is in fleet_order.cpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "store/report_store.hpp"

namespace nodeagent::collector {

// Rows of one page: the page shows a hundred; a thousand rows are about 700 KB of JSON, the most
// one answer writes in one go on a serving thread.
inline constexpr std::size_t kFleetPageRows = 100;
inline constexpr std::size_t kMaxFleetPageRows = 1000;

// A filter longer than any text it could match in a node's row is a mistake, not a query.
inline constexpr std::size_t kMaxFleetFilterBytes = 256;

// How old the order a query is answered from may be: longer than the page's 3 s between
// refreshes, so that a tab's next refresh finds the order its last one was answered from, or a
// newer one. Every request within it shares one sorted order per column; the rows are written as
// the order saw the fleet, stamped with its time (generated_at). Once half this age, an order
// asked for since it was made is taken again by the order's own thread, so that a query finds
// one ready rather than pays for it (once per refresh of a tab, not once a period whatever the
// tabs); a query past this age (the first of a column, or after a pause) takes one itself.
inline constexpr store::Nanos kFleetOrderMaxAge = 4 * store::kNanosPerSecond;

// The states a query may ask for, as /api/nodes names them, each a bit of FleetQuery::states.
enum FleetStateBit : unsigned {
  kStateCurrent = 1,
  kStateStalled = 2,
  kStateFetchError = 4,
  kStateStale = 8,
};
std::optional<unsigned> fleetStateBit(std::string_view name);

// The default order: worst first (stale, fetch error, not moving, current; then the furthest
// behind; then the height that stood longest).
inline constexpr std::string_view kWorstFirst = "worst";

struct FleetQuery {
  std::string sort{kWorstFirst};
  bool descending = false;
  // Matched as the page does: without case (ASCII letters), leading and trailing blanks left
  // out, within the node_id, the state's label, the height text, both addresses, the group and
  // the disk paths.
  std::string filter;
  unsigned states = 0;  // FleetStateBit values; 0: every state
  std::size_t offset = 0;
  std::size_t limit = kFleetPageRows;
};

}  // namespace nodeagent::collector

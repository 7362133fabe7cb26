#pragma once
// GET /api/fleet: one page of the fleet as the fleet page shows it, sorted and filtered by the
// collector (sort, order, filter, state, offset, limit), with the number of nodes that match and
// the fleet's totals. The page asks for nothing else; GET /api/nodes stays the whole fleet for
// scripts.

#include "collector/resource.hpp"
#include "fleet/fleet_query.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

// The query's parameters, or the reason naming the one that is wrong (a 400). Parameters the
// query does not know are left alone (a cache breaker, say).
Result<FleetQuery> parseFleetQuery(const Target& target);

void fleetQuery(Services& services, HttpRequest request, const Target& target, Respond respond);

}  // namespace nodeagent::collector

#pragma once
// The fleet read API: GET /api/nodes (the fleet view, written a piece at a time while it is
// sent), GET /api/nodes/{node_id} (one node of it: the node page refreshes it every few seconds,
// and the whole fleet would cost megabytes each time) and GET /api/nodes/{node_id}/latest (its
// latest report as the agent sent it, read from the store). The last two are the node page's
// own data calls and carry the pages' safety headers.

#include "collector/resource.hpp"

namespace nodeagent::collector {

void fleetView(Services& services, HttpRequest request, const Target& target, Respond respond);
void oneNode(Services& services, HttpRequest request, const Target& target, Respond respond);
void latestReport(Services& services, HttpRequest request, const Target& target, Respond respond);

}  // namespace nodeagent::collector

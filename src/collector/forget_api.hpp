#pragma once
// Forgetting a node: DELETE /api/nodes/{node_id}[?history=delete].

#include "collector/resource.hpp"

namespace nodeagent::collector {

// The node leaves the store's latest states (so the fleet view, /metrics, the pages and the
// rules of every collector on the database), this collector's fleet view at once; its stored
// history stays for the retention, or goes now with ?history=delete. 204, or 404 for a node
// the store does not hold.
void forgetNode(Services& services, HttpRequest request, const Target& target, Respond respond);

// GET, HEAD: oneNode; DELETE: forgetNode.
void nodeResource(Services& services, HttpRequest request, const Target& target, Respond respond);

}  // namespace nodeagent::collector

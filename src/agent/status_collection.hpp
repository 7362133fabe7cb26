#pragma once
// One complete NodeStatus per cycle: the six probes in their fixed order, then the wall clock.

#include "agent/config.hpp"
#include "types/node_status.hpp"

namespace nodeagent {

class NodeClient;

// NODE is null when no node endpoint is configured. Never fails.
NodeStatus collectNodeStatus(const AgentConfig& config, NodeClient* node);

}  // namespace nodeagent

#pragma once
// One complete NodeStatus per cycle: the six probes in their fixed order, then the wall clock.

#include <functional>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "metrics/cpu_memory.hpp"
#include "net/network_context.hpp"
#include "types/node_status.hpp"

namespace nodeagent {

class NodeClient;

// NODE is null when no node endpoint is configured. Never fails. The probes read HOST_PROC and
// reach the echo service through NET.
NodeStatus collectNodeStatus(NetworkContext& net, const AgentConfig& config, NodeClient* node);

// The probes and the clock a collection calls, so tests can watch the order and the stamp.
struct StatusProbes {
  std::function<double()> cpuUsage;
  std::function<MemoryInfo()> memoryInfo;
  std::function<std::vector<DiskInfo>(const std::vector<std::string>&)> diskInfo;
  std::function<std::string()> privateIP;
  std::function<std::string()> publicIP;
  std::function<std::string(NodeClient*)> nodeHeight;
  std::function<Time()> wallClock;
};

// The real probes over NET (which outlives them) and wallClockNow.
StatusProbes systemStatusProbes(NetworkContext& net);

NodeStatus collectNodeStatus(const AgentConfig& config, NodeClient* node,
                             const StatusProbes& probes);

}  // namespace nodeagent

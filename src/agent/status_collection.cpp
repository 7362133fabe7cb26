#include "agent/status_collection.hpp"

#include "agent/clock.hpp"
#include "metrics/address.hpp"
#include "metrics/disk.hpp"
#include "metrics/node_height.hpp"
#include "metrics/public_ip.hpp"

namespace nodeagent {

StatusProbes systemStatusProbes(NetworkContext& net) {
  StatusProbes probes;
  probes.cpuUsage = [&net] { return getCPUUsage(net.env()); };
  probes.memoryInfo = [&net] { return getMemoryInfo(net.env()); };
  probes.diskInfo = getDiskInfo;
  probes.privateIP = getPrivateIP;
  probes.publicIP = [&net] { return getPublicIP(net); };
  probes.nodeHeight = getNodeHeight;
  probes.wallClock = wallClockNow;
  return probes;
}

NodeStatus collectNodeStatus(const AgentConfig& config, NodeClient* node,
                             const StatusProbes& probes) {
  // Each probe turns its own failures into its fallback value, so this never fails. The order is
  // fixed, and the stamp is read last: it marks when the record was complete.
  NodeStatus status;
  status.NodeID = config.NameTag;
  status.CPUUsage = probes.cpuUsage();
  const MemoryInfo memory = probes.memoryInfo();
  status.MemoryUsage = memory.usedPercent;
  status.MemoryTotal = memory.total;
  status.MemoryFree = memory.available;  // what new work can get, not the kernel's free pages
  status.DiskInfos = probes.diskInfo(config.DiskPaths);
  status.PrivateIP = probes.privateIP();
  status.PublicIP = probes.publicIP();
  status.Height = probes.nodeHeight(node);
  status.Timestamp = probes.wallClock();
  return status;
}

NodeStatus collectNodeStatus(NetworkContext& net, const AgentConfig& config, NodeClient* node) {
  return collectNodeStatus(config, node, systemStatusProbes(net));
}

}  // namespace nodeagent

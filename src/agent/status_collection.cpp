// Stand-in until the real implementation lands.
#include "agent/status_collection.hpp"
#include "metrics/disk.hpp"
namespace nodeagent {
NodeStatus collectNodeStatus(const AgentConfig& c, NodeClient*) { NodeStatus s; s.NodeID = c.NameTag; s.DiskInfos = getDiskInfo(c.DiskPaths); return s; }
}  // namespace nodeagent

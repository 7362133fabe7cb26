#pragma once
// A plausible report of one node for the collector's tests: one disk, fixed figures, a time with
// an offset and nanoseconds, so that every field's round trip shows.

#include <gtest/gtest.h>

#include <string>

#include "types/node_status.hpp"
#include "types/report_body.hpp"

namespace nodeagent::test {

inline NodeStatus sampleStatus(const std::string& nodeId, const std::string& height = "100",
                               const std::string& privateIp = "10.0.0.1") {
  NodeStatus s;
  s.NodeID = nodeId;
  s.CPUUsage = 12.5;
  s.MemoryUsage = 41.87;
  s.MemoryTotal = 8231661568;
  s.MemoryFree = 4785623040;
  s.DiskInfos = {{"/", 63.2, 52710469632, 19394220032}};
  s.PrivateIP = privateIp;
  s.PublicIP = "unknown";
  s.Height = height;
  s.Timestamp = Time{1741940813, 589793230, 3600};
  return s;
}

// STATUS as the agent sends it; a failure when it can't be written.
inline std::string bodyOf(const NodeStatus& status) {
  auto body = encodeReportBody(status);
  EXPECT_TRUE(body);
  return body ? *body : std::string();
}

}  // namespace nodeagent::test

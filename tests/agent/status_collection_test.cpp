#include "agent/status_collection.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/clock.hpp"
#include "net/fake_env.hpp"
#include "support/netns_child.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent {
namespace {

std::int64_t nanosOf(const Time& t) { return t.unixSeconds * 1'000'000'000 + t.nanos; }

// The whole collection with the real probes on a host with no network, no node and no readable
// kernel statistics. It runs first and in a child, so this process starts no probe threads of its
// own before the fork.
TEST(CollectNodeStatus, OnAHostWithNothingToMeasureStillGivesAFullRecord) {
  test::TempDir emptyProc;
  test::NetnsOutcome outcome = test::runInEmptyNetns([&]() -> std::string {
    NetworkContext net(test::fakeEnv({{"HOST_PROC", emptyProc.str()}}));
    AgentConfig config;
    config.NameTag = "node-7";
    config.DiskPaths = {"/proc", "", "/no/such/path", "/proc"};
    const Time start = wallClockNow();
    NodeStatus s = collectNodeStatus(net, config, nullptr);

    std::ostringstream problems;
    if (s.NodeID != "node-7") problems << "NodeID " << s.NodeID << "; ";
    if (s.CPUUsage != 0) problems << "CPUUsage " << s.CPUUsage << "; ";
    if (s.MemoryUsage != 0 || s.MemoryTotal != 0 || s.MemoryFree != 0) problems << "memory; ";
    std::vector<DiskInfo> zeros;
    for (const std::string& p : config.DiskPaths) zeros.push_back(DiskInfo{p, 0, 0, 0});
    if (s.DiskInfos != zeros) problems << "disks; ";
    if (s.PrivateIP != "unknown") problems << "PrivateIP " << s.PrivateIP << "; ";
    if (s.PublicIP != "unknown") problems << "PublicIP " << s.PublicIP << "; ";
    if (s.Height != "N/A") problems << "Height " << s.Height << "; ";
    if (nanosOf(s.Timestamp) < nanosOf(start) + 1'000'000'000) problems << "Timestamp early; ";
    if (s.Timestamp.offsetSeconds != start.offsetSeconds) problems << "Timestamp zone; ";
    if (!(s.LastHeartbeat == Time{})) problems << "LastHeartbeat set; ";
    return problems.str();
  });
  if (outcome.unsupported) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.output, "");
}

TEST(CollectNodeStatus, CallsTheProbesInOrderAndStampsTheRecordLast) {
  std::vector<std::string> calls;
  NodeClient* const node = reinterpret_cast<NodeClient*>(&calls);  // only passed through
  const Time stamp{1'700'000'000, 123'456'789, 3600};

  StatusProbes probes;
  probes.cpuUsage = [&] {
    calls.push_back("cpu");
    return 12.5;
  };
  probes.memoryInfo = [&] {
    calls.push_back("memory");
    return MemoryInfo{40, 1000, 700};
  };
  probes.diskInfo = [&](const std::vector<std::string>& paths) {
    calls.push_back("disks");
    std::vector<DiskInfo> out;
    for (const std::string& p : paths) out.push_back(DiskInfo{p, 1, 2, 3});
    return out;
  };
  probes.privateIP = [&] {
    calls.push_back("private");
    return std::string("192.0.2.10");
  };
  probes.publicIP = [&] {
    calls.push_back("public");
    return std::string("203.0.113.7");
  };
  probes.nodeHeight = [&](NodeClient* n) {
    calls.push_back(n == node ? "height" : "height with another node");
    return std::string("19000000");
  };
  probes.wallClock = [&] {
    calls.push_back("clock");
    return stamp;
  };

  AgentConfig config;
  config.NameTag = "tag with spaces";
  config.DiskPaths = {"/", "", "/"};
  config.ServerURL = "http://127.0.0.1:1";
  NodeStatus s = collectNodeStatus(config, node, probes);

  EXPECT_EQ(calls, (std::vector<std::string>{"cpu", "memory", "disks", "private", "public",
                                             "height", "clock"}));
  EXPECT_EQ(s.NodeID, "tag with spaces");
  EXPECT_EQ(s.CPUUsage, 12.5);
  EXPECT_EQ(s.MemoryUsage, 40);
  EXPECT_EQ(s.MemoryTotal, 1000u);
  EXPECT_EQ(s.MemoryFree, 700u);  // the available figure
  EXPECT_EQ(s.DiskInfos, (std::vector<DiskInfo>{{"/", 1, 2, 3}, {"", 1, 2, 3}, {"/", 1, 2, 3}}));
  EXPECT_EQ(s.PrivateIP, "192.0.2.10");
  EXPECT_EQ(s.PublicIP, "203.0.113.7");
  EXPECT_EQ(s.Height, "19000000");
  EXPECT_EQ(s.Timestamp, stamp);
  EXPECT_EQ(s.LastHeartbeat, Time{});
}

}  // namespace
}  // namespace nodeagent

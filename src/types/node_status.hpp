#pragma once
// The record one report carries, and its disk entries. Plain values without behaviour.

#include <cstdint>
#include <string>
#include <vector>

namespace nodeagent {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
inline constexpr std::int64_t kZeroTimeUnixSeconds = -62135596800;

// An instant with nanosecond resolution and the zone offset in force at that instant.
// The default value is the zero time, January 1 of year 1, 00:00:00 UTC.
struct Time {
  std::int64_t unixSeconds = kZeroTimeUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                           // 0 to 999999999
  std::int32_t offsetSeconds = 0;                   // east of UTC

  friend bool operator==(const Time&, const Time&) = default;
};

struct DiskInfo {
  std::string Path;
  double UsedPercent = 0;
  std::uint64_t Total = 0;
  std::uint64_t Free = 0;

  friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

struct NodeStatus {
  std::string NodeID;
  double CPUUsage = 0;
  double MemoryUsage = 0;
  std::uint64_t MemoryTotal = 0;
  std::uint64_t MemoryFree = 0;
  std::vector<DiskInfo> DiskInfos;
  std::string PrivateIP;
  std::string PublicIP;
  std::string Height;
  Time Timestamp;
  Time LastHeartbeat;  // never set by the agent: always the zero time
};

}  // namespace nodeagent

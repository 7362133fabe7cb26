#pragma once
// CPU busy percentage and memory figures from the process file system ("HOST_PROC", else /proc).

#include <cstdint>

namespace nodeagent {

struct MemoryInfo {
  double usedPercent = 0;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// Blocks one second between two samples of the first line of "stat"; 0 on every failure.
double getCPUUsage();

// All three 0 when the figures can't be read.
MemoryInfo getMemoryInfo();

}  // namespace nodeagent

#pragma once
// CPU busy percentage and memory figures from the process file system ("HOST_PROC", else /proc).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/environment.hpp"

namespace nodeagent {

struct MemoryInfo {
  double usedPercent = 0;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// Blocks one second between two samples of the first line of "stat"; 0 on every failure.
// The root is HOST_PROC from ENV (procRoot).
double getCPUUsage(const EnvLookup& env);

// All three 0 when the figures can't be read.
MemoryInfo getMemoryInfo(const EnvLookup& env);

// The pieces behind the two probes, with the process file system's root, the one-second wait and
// the page size passed in, so they can be driven from fixture trees without sleeping.

// The ten counters of the first line of "stat", in seconds (ticks / 100).
struct CpuSample {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  double steal = 0, guest = 0, guestNice = 0;
};

// Nothing unless the line has at least 8 fields, a name of 3 or more characters beginning with
// "cpu", and decimal numbers in every counter it has.
std::optional<CpuSample> parseCpuLine(std::string_view line);

// Busy share of the time between A and B, 0 to 100.
double cpuBusyPercent(const CpuSample& a, const CpuSample& b);

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// Sample ROOT/stat, SLEEP one second (always, even after a failed sample), sample again.
double getCPUUsageFrom(const std::string& root, const Sleeper& sleep);

// "meminfo" (and "zoneinfo" when the kernel gives no "MemAvailable") under ROOT.
MemoryInfo getMemoryInfoFrom(const std::string& root, std::uint64_t pageSize);

}  // namespace nodeagent

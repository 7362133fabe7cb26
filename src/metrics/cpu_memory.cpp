// Stand-in until the real implementation lands.
#include "metrics/cpu_memory.hpp"
namespace nodeagent {
double getCPUUsage() { return 0; }
MemoryInfo getMemoryInfo() { return {}; }
}  // namespace nodeagent

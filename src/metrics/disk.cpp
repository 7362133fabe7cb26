// Stand-in until the real implementation lands.
#include "metrics/disk.hpp"
namespace nodeagent {
std::vector<DiskInfo> getDiskInfo(const std::vector<std::string>& paths) {
  std::vector<DiskInfo> out;
  for (const auto& p : paths) out.push_back(DiskInfo{p, 0, 0, 0});
  return out;
}
}  // namespace nodeagent

#pragma once
// Usage of the file system under each configured path.

#include <string>
#include <vector>

#include "types/node_status.hpp"

namespace nodeagent {

// One entry per path, in order, the path as configured; zeros for a path that can't be measured.
std::vector<DiskInfo> getDiskInfo(const std::vector<std::string>& paths);

}  // namespace nodeagent

#pragma once
// Usage of the file system under each configured path.

#include <optional>
#include <string>
#include <vector>

#include "metrics/bounded_statfs.hpp"
#include "types/node_status.hpp"

namespace nodeagent {

// One entry per path, in order, the path as configured; zeros for a path that can't be measured.
// An empty list measures "/". Each statfs is bounded by BoundedStatfs::kDefaultLimit.
std::vector<DiskInfo> getDiskInfo(const std::vector<std::string>& paths);

// The same over STATFS.
std::vector<DiskInfo> getDiskInfoWith(const std::vector<std::string>& paths, BoundedStatfs& statfs);

// The entry for PATH from its statistics, or the path with zeros when there are none.
DiskInfo diskInfoFrom(const std::string& path, const std::optional<FsStats>& stats);

}  // namespace nodeagent

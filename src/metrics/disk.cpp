#include "metrics/disk.hpp"

#include <algorithm>

#include "metrics/saturating.hpp"

namespace nodeagent {

DiskInfo diskInfoFrom(const std::string& path, const std::optional<FsStats>& stats) {
  DiskInfo info;
  info.Path = path;
  if (!stats) return info;
  const std::uint64_t blockSize = stats->blockSize;
  // Some FUSE file systems report counts no disk has: byte figures saturate at 2^64-1 like the
  // memory figures rather than wrap into small ones.
  info.Total = mulSat(blockSize, stats->blocks);
  info.Free = mulSat(blockSize, stats->availBlocks);
  // A file system that claims more free blocks than it has (some FUSE ones do) counts as having
  // none used, rather than as nearly full through a wrapped-around subtraction.
  const std::uint64_t usedBlocks = subSat(stats->blocks, stats->freeBlocks);
  const std::uint64_t used = mulSat(blockSize, usedBlocks);
  // Reserved blocks count in Total but neither as used nor as free: the share is of the space
  // that unprivileged users can fill.
  const std::uint64_t open = addSat(used, info.Free);
  if (open == kSaturated) {
    // Past 2^64 bytes the byte figures no longer tell the share; the block counts still do, and
    // the block size cancels out.
    const double usedShare = static_cast<double>(usedBlocks);
    const double openShare = usedShare + static_cast<double>(stats->availBlocks);
    info.UsedPercent = openShare == 0 ? 0 : std::min(usedShare / openShare * 100, 100.0);
    return info;
  }
  info.UsedPercent = open == 0 ? 0 : static_cast<double>(used) / static_cast<double>(open) * 100;
  return info;
}

std::vector<DiskInfo> getDiskInfoWith(const std::vector<std::string>& paths,
                                      BoundedStatfs& statfs) {
  if (paths.empty()) return {diskInfoFrom("/", statfs.call("/"))};
  std::vector<DiskInfo> infos;
  infos.reserve(paths.size());
  for (const std::string& path : paths) infos.push_back(diskInfoFrom(path, statfs.call(path)));
  return infos;
}

std::vector<DiskInfo> getDiskInfo(const std::vector<std::string>& paths) {
  return getDiskInfoWith(paths, processStatfs());
}

}  // namespace nodeagent

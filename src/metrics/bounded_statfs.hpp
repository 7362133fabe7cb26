#pragma once
// statfs behind a seam and a time limit: a hung network mount must not hold up the cycle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace nodeagent {

// The four statfs fields the disk probe uses.
struct FsStats {
  std::uint64_t blockSize = 0;    // f_bsize
  std::uint64_t blocks = 0;       // f_blocks
  std::uint64_t freeBlocks = 0;   // f_bfree
  std::uint64_t availBlocks = 0;  // f_bavail
};

// Fills OUT and returns true on success. The real one is ::statfs on the path text as given.
using StatfsFn = std::function<bool(const std::string& path, FsStats& out)>;
StatfsFn systemStatfs();

// Runs each call on a worker thread and waits for it at most LIMIT.
//
// One long-lived worker serves every call, so a normal cycle costs a lock and two wake-ups per
// path and no thread creation. When a call overruns the limit the worker is left behind (detached)
// with its call and a fresh one is started on the next call. A path whose call is still stuck is
// answered with nothing at once and gets no second call, so left-behind threads never number more
// than the distinct paths configured; a left-behind thread ends as soon as its call returns.
//
// One caller at a time (the collection's thread).
class BoundedStatfs {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  explicit BoundedStatfs(StatfsFn statfs, std::chrono::milliseconds limit = kDefaultLimit);
  ~BoundedStatfs();
  BoundedStatfs(const BoundedStatfs&) = delete;
  BoundedStatfs& operator=(const BoundedStatfs&) = delete;

  // Nothing when the call failed, overran the limit, or an earlier call on PATH is still stuck.
  std::optional<FsStats> call(const std::string& path);

  // Calls that overran the limit and have not returned yet.
  std::size_t stuckCalls() const;

  struct Worker;
  struct Registry;

 private:
  StatfsFn statfs_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
};

// The process's instance over the real statfs with the default limit. Never destroyed, so threads
// left behind by stuck calls never outlive what they touch.
BoundedStatfs& processStatfs();

}  // namespace nodeagent

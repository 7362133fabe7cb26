#include "metrics/bounded_statfs.hpp"

#include <sys/vfs.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

namespace nodeagent {

StatfsFn systemStatfs() {
  return [](const std::string& path, FsStats& out) {
    if (path.find('\0') != std::string::npos) return false;  // would name another path
    struct statfs s {};
    if (::statfs(path.c_str(), &s) != 0) return false;
    out.blockSize = static_cast<std::uint64_t>(s.f_bsize);
    out.blocks = static_cast<std::uint64_t>(s.f_blocks);
    out.freeBlocks = static_cast<std::uint64_t>(s.f_bfree);
    out.availBlocks = static_cast<std::uint64_t>(s.f_bavail);
    return true;
  };
}

// Paths whose call overran the limit and is still running, shared with the threads running them.
struct BoundedStatfs::Registry {
  mutable std::mutex mutex;
  std::multiset<std::string> stuck;
};

// One worker's job slot, shared between the caller and the worker thread.
struct BoundedStatfs::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::string path;
  bool hasJob = false;
  bool done = false;
  bool ok = false;
  FsStats stats;
  bool abandoned = false;  // the caller stopped waiting: end after this call
  bool stop = false;
};

namespace {

void serve(std::shared_ptr<BoundedStatfs::Worker> w,
           std::shared_ptr<BoundedStatfs::Registry> registry, StatfsFn statfs) {
  std::unique_lock lock(w->mutex);
  for (;;) {
    w->wake.wait(lock, [&] { return w->hasJob || w->stop; });
    if (w->stop) return;
    const std::string path = w->path;
    lock.unlock();
    FsStats stats;
    bool ok = false;
    try {
      ok = statfs(path, stats);
    } catch (...) {
      ok = false;
    }
    lock.lock();
    w->hasJob = false;
    w->done = true;
    w->ok = ok;
    w->stats = stats;
    if (w->abandoned) {
      // The caller registered the path before giving up (under the worker's lock), so it is
      // there to remove.
      lock.unlock();
      std::lock_guard guard(registry->mutex);
      auto it = registry->stuck.find(path);
      if (it != registry->stuck.end()) registry->stuck.erase(it);
      return;
    }
    // Woken while this thread still held the lock, the caller would only block again on it.
    lock.unlock();
    w->wake.notify_all();
    lock.lock();
  }
}

}  // namespace

BoundedStatfs::BoundedStatfs(StatfsFn statfs, std::chrono::milliseconds limit)
    : statfs_(std::move(statfs)), limit_(limit), registry_(std::make_shared<Registry>()) {}

BoundedStatfs::~BoundedStatfs() {
  if (!worker_) return;
  {
    std::lock_guard guard(worker_->mutex);
    worker_->stop = true;
  }
  worker_->wake.notify_all();
  thread_.join();  // idle: a worker with a stuck call has already been left behind
}

std::optional<FsStats> BoundedStatfs::call(const std::string& path) {
  {
    std::lock_guard guard(registry_->mutex);
    if (registry_->stuck.count(path) != 0) return std::nullopt;
  }
  if (!worker_) {
    auto worker = std::make_shared<Worker>();
    try {
      thread_ = std::thread(serve, worker, registry_, statfs_);
    } catch (const std::system_error&) {
      return std::nullopt;  // no thread to be had: zeros now rather than an unbounded call
    }
    worker_ = std::move(worker);
  }

  {
    std::lock_guard guard(worker_->mutex);
    worker_->path = path;
    worker_->hasJob = true;
    worker_->done = false;
  }
  // Notified after the lock is let go, the worker does not wake only to wait for it.
  worker_->wake.notify_all();
  std::unique_lock lock(worker_->mutex);
  const bool finished = worker_->wake.wait_for(lock, limit_, [&] { return worker_->done; });
  if (finished) {
    if (!worker_->ok) return std::nullopt;
    return worker_->stats;
  }

  worker_->abandoned = true;
  {
    std::lock_guard guard(registry_->mutex);
    registry_->stuck.insert(path);
  }
  lock.unlock();
  thread_.detach();
  worker_.reset();
  return std::nullopt;
}

std::size_t BoundedStatfs::stuckCalls() const {
  std::lock_guard guard(registry_->mutex);
  return registry_->stuck.size();
}

BoundedStatfs& processStatfs() {
  static BoundedStatfs* instance = new BoundedStatfs(systemStatfs());
  return *instance;
}

}  // namespace nodeagent

/*
 * Worker threads start jobs in the order submit() queued them, sharing one deque and a stop flag
 * under a single mutex.
 */
#include "collector/work_queue.hpp"

#include <exception>
#include <string>

#include "types/log.hpp"

namespace nodeagent::collector {

WorkQueue::WorkQueue(unsigned threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() { stop(); }

bool WorkQueue::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Jobs already running have left the deque, so they don't count towards the limit.
    if (stopping_ || jobs_.size() >= maxQueued_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which the workers need to drain the queue and return.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Other threads can submit and take jobs while this one runs.
    lock.unlock();
    // This thread's one exception boundary: only an allocation can fail in a job.
    try {
      job();
    } catch (const std::exception& e) {
      logLine(std::string("Work queue job failed: ") + e.what());
    }
    // Destroys what the job captured before relocking, so no captured destructor runs under the
    // mutex.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace nodeagent::collector

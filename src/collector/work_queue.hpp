#pragma once
// A few threads for work that blocks (password hashing, history queries against the store), so
// that the threads serving connections never wait on it. Bounded: a full queue refuses at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nodeagent::collector {

class WorkQueue {
 public:
  WorkQueue(unsigned threads, std::size_t maxQueued);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False when the queue is full or stopped; JOB is then dropped without running.
  bool submit(std::function<void()> job);

  // Runs what is queued, then ends the threads. Further calls do nothing.
  void stop();

 private:
  void run();

  const std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nodeagent::collector

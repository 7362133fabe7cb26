#pragma once
// The process's single store writer: reports wait in a bounded queue, a thread commits them in
// batches (one transaction and one disk flush per batch), and each submitter learns the outcome
// only once its batch is committed. An engine that takes several batches at once
// (ReportStore::appendsInFlight: PostgreSQL's two writer connections) gets what is queued split
// into that many, sent together; their outcomes are told in queue order while the next ones are
// on their way. Between batches
// the same thread runs the store's maintenance in short steps, so roll-ups and deletions never
// contend with ingest.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/report_store.hpp"

namespace nodeagent::store {

class GroupCommit {
 public:
  // Called once on the writer thread with the batch's outcome; must be quick and not throw
  // (hand the answer to the caller's own thread). A store that appends at once
  // (ReportStore::appendsAtOnce) is written on the submitter's thread, and DONE is called there
  // before submit returns.
  using Done = std::function<void(const Result<void>&)>;

  struct Options {
    // Bounds of the queue: reports, and their bytes (bodies and texts).
    std::size_t maxQueued = 10000;
    std::size_t maxQueuedBytes = std::size_t{32} << 20;
    // Most reports in one transaction.
    std::size_t maxBatch = 1000;
    // How long a batch that is not full waits for more reports. Zero: the batch is whatever
    // queued up while the last one committed.
    std::chrono::microseconds linger{0};
    // How long the writer, woken from idle by a report, waits for more before it commits: at a
    // steady low rate one wake-up (and one transaction) then serves the reports of that time
    // instead of one each; under load the queue is never empty when a batch ends, and nothing
    // waits. Zero: every report that finds the writer idle wakes it.
    std::chrono::microseconds gather{0};
    // How often maintenance looks for work once it found none.
    std::chrono::milliseconds maintenanceEvery = std::chrono::seconds(10);
    // How long the outcome of the last write (a batch or a probe) answers readiness checks;
    // once it is older, the next check makes one probe write, shared by every check waiting.
    std::chrono::milliseconds readinessFresh = std::chrono::seconds(1);
    // The collector's clock (nanoseconds since the epoch) for maintenance and probes.
    std::function<Nanos()> now;
    // Told each failed maintenance step's text.
    std::function<void(const std::string&)> onMaintenanceError;
    // Told the nodes each maintenance step forgot (StoreOptions::forgetAfter).
    std::function<void(const std::vector<std::string>&)> onForgotten;
  };

  struct Stats {
    std::uint64_t committed = 0;  // reports acknowledged as stored
    std::uint64_t failed = 0;     // reports whose batch failed
    std::uint64_t batches = 0;
    std::size_t queued = 0;  // waiting now
  };

  // STORE must outlive this object.
  explicit GroupCommit(ReportStore& store);
  GroupCommit(ReportStore& store, Options options);
  // Stops as stop() does.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues REPORT; DONE follows once it is stored or its batch failed. A full queue or a
  // stopped writer refuses at once, and DONE is never called.
  Result<void> submit(Report report, Done done);

  // Readiness: DONE gets the outcome of the writer's last write when it is at most
  // readinessFresh old (at once, on this thread); else the writer runs the store's writable
  // check between batches, once for every check waiting then. Refused at once when too many
  // checks wait, so a flood of checks costs at most one store write a second.
  Result<void> probe(Done done);

  // Refuses new reports, commits everything queued, completes every callback, and ends the
  // writer thread. Further calls do nothing.
  void stop();

  Stats stats() const;

 private:
  struct Item {
    Report report;
    Done done;
    std::size_t bytes = 0;
  };

  // A batch sent to the store and not yet ended; OUTCOME is set when sending it failed.
  struct InFlight {
    std::vector<Item> items;
    std::optional<Result<void>> outcome;
  };

  void run();
  Result<void> appendAtOnce(Report report, Done done);
  void commit(std::vector<Item>& batch);
  void begin(std::vector<Item>& batch, std::deque<InFlight>& inFlight);
  // Waits for the oldest of INFLIGHT and moves it, with its outcome, to ENDED.
  void end(std::deque<InFlight>& inFlight, std::deque<InFlight>& ended);
  // Tells every report of BATCH its outcome R.
  void finish(std::vector<Item>& batch, const Result<void>& r);
  void maintain();
  // With mutex_ held: the last write's outcome, when it is recent enough to answer for the store.
  const Result<void>* freshOutcome() const;
  void noteWrite(const Result<void>& outcome);

  ReportStore& store_;
  const Options options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable filled_;  // a lingering batch waits on this
  std::deque<Item> queue_;
  std::size_t queuedBytes_ = 0;
  std::vector<Done> probes_;
  bool stopping_ = false;
  bool lingering_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastWriteAt_;
  Result<void> lastWrite_;

  std::chrono::steady_clock::time_point nextMaintenance_{};
  std::atomic<std::uint64_t> committed_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> batches_{0};

  // A store that appends at once: submissions appending now, which stop() waits for, and
  // whether it began (read by submitters without the mutex).
  const bool atOnce_;
  std::atomic<std::size_t> appending_{0};
  std::atomic<bool> refusing_{false};

  std::mutex stopMutex_;
  std::thread writer_;
};

}  // namespace nodeagent::store

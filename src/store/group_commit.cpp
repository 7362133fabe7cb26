#include "store/group_commit.hpp"

#include <algorithm>
#include <utility>

namespace nodeagent::store {
namespace {

// Checks waiting for one probe write: each holds a request. Checks only wait while that write
// (or a batch before it) runs, a few milliseconds unless the store hangs.
constexpr std::size_t kMaxProbes = 1024;

Nanos systemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a queued report holds on to, roughly.
std::size_t footprint(const Report& r) {
  std::size_t n = sizeof(Report) + r.body.size() + r.status.NodeID.size() +
                  r.status.PrivateIP.size() + r.status.PublicIP.size() + r.status.Height.size();
  for (const DiskInfo& d : r.status.DiskInfos) n += sizeof(DiskInfo) + d.Path.size();
  return n;
}

}  // namespace

GroupCommit::GroupCommit(ReportStore& store) : GroupCommit(store, Options()) {}

GroupCommit::GroupCommit(ReportStore& store, Options options)
    : store_(store), options_(std::move(options)), atOnce_(store.appendsAtOnce()) {
  writer_ = std::thread([this] { run(); });
}

GroupCommit::~GroupCommit() { stop(); }

Result<void> GroupCommit::submit(Report report, Done done) {
  if (atOnce_) return appendAtOnce(std::move(report), std::move(done));
  const std::size_t bytes = footprint(report);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return makeError("the store writer has stopped");
    if (queue_.size() >= options_.maxQueued || queuedBytes_ + bytes > options_.maxQueuedBytes) {
      return makeError("the store's queue is full (" + std::to_string(queue_.size()) +
                       " reports waiting)");
    }
    queue_.push_back(Item{std::move(report), std::move(done), bytes});
    queuedBytes_ += bytes;
    if (lingering_ && queue_.size() >= options_.maxBatch) filled_.notify_one();
  }
  wake_.notify_one();
  return {};
}

// Nothing queues and the writer is not woken: each report costs its submitter's thread the
// append and the callback, not two hand-offs between threads.
Result<void> GroupCommit::appendAtOnce(Report report, Done done) {
  appending_.fetch_add(1);
  if (refusing_.load()) {
    if (appending_.fetch_sub(1) == 1) appending_.notify_all();
    return makeError("the store writer has stopped");
  }
  const Result<void> r = store_.append(std::span<const Report>(&report, 1));
  batches_.fetch_add(1, std::memory_order_relaxed);
  (r ? committed_ : failed_).fetch_add(1, std::memory_order_relaxed);
  if (done) done(r);
  // stop() waits for the last one once it refuses new ones.
  if (appending_.fetch_sub(1) == 1 && refusing_.load()) appending_.notify_all();
  return {};
}

Result<void> GroupCommit::probe(Done done) {
  {
    std::unique_lock lock(mutex_);
    if (stopping_) return makeError("the store writer has stopped");
    if (const Result<void>* recent = freshOutcome()) {
      const Result<void> outcome = *recent;
      lock.unlock();
      if (done) done(outcome);
      return {};
    }
    if (probes_.size() >= kMaxProbes) return makeError("too many store checks waiting");
    probes_.push_back(std::move(done));
  }
  wake_.notify_one();
  return {};
}

const Result<void>* GroupCommit::freshOutcome() const {
  if (!lastWriteAt_ || std::chrono::steady_clock::now() - *lastWriteAt_ >= options_.readinessFresh)
    return nullptr;
  return &lastWrite_;
}

void GroupCommit::noteWrite(const Result<void>& outcome) {
  lastWriteAt_ = std::chrono::steady_clock::now();
  lastWrite_ = outcome;
}

void GroupCommit::stop() {
  std::lock_guard stopLock(stopMutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  refusing_.store(true);
  for (std::size_t n = appending_.load(); n != 0; n = appending_.load()) appending_.wait(n);
  wake_.notify_one();
  filled_.notify_one();
  if (writer_.joinable()) writer_.join();
}

GroupCommit::Stats GroupCommit::stats() const {
  Stats s;
  s.committed = committed_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  s.batches = batches_.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  s.queued = queue_.size();
  return s;
}

void GroupCommit::run() {
  std::vector<Item> batch;
  std::vector<Done> probes;
  std::unique_lock lock(mutex_);
  nextMaintenance_ = std::chrono::steady_clock::now();
  // Whether the writer found nothing to write when it last looked: a report that finds it so is
  // the first of a batch still to gather.
  bool idle = true;
  // An engine that takes several batches at once (appendsInFlight() > 1) gets rounds: what is
  // queued, split in turn into as many batches, each a stretch of the queue (so a node's
  // reports keep their order from batch to batch), sent together and ended in order. The
  // outcomes of a round are told while the next one is on its way.
  const std::size_t depth = std::max<std::size_t>(store_.appendsInFlight(), 1);
  std::deque<InFlight> inFlight;
  std::deque<InFlight> ended;
  while (true) {
    if (ended.empty()) {
      wake_.wait_until(lock, nextMaintenance_, [&] {
        return stopping_ || !queue_.empty() || !probes_.empty() ||
               std::chrono::steady_clock::now() >= nextMaintenance_;
      });
    }
    // A probe or a maintenance step comes before the next batch: the store runs either only
    // with no batch on its way.
    const bool drain =
        !probes_.empty() || (!stopping_ && std::chrono::steady_clock::now() >= nextMaintenance_);
    if (!queue_.empty() && !(drain && !ended.empty())) {
      const auto wait = std::max(options_.linger, idle ? options_.gather : options_.linger);
      const std::size_t most = std::max<std::size_t>(options_.maxBatch, 1);
      if (wait.count() > 0 && queue_.size() < most && !stopping_) {
        lingering_ = true;
        filled_.wait_for(lock, wait, [&] { return stopping_ || queue_.size() >= most; });
        lingering_ = false;
      }
      const std::size_t n = std::min(queue_.size(), most * depth);
      const std::size_t parts = std::min(depth, n);
      for (std::size_t part = 0; part < parts; ++part) {
        // Parts as even as can be, the first ones no smaller.
        const std::size_t size = n / parts + (part < n % parts ? 1 : 0);
        for (std::size_t i = 0; i < size; ++i) {
          queuedBytes_ -= queue_.front().bytes;
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        lock.unlock();
        if (depth == 1) {
          commit(batch);
        } else {
          begin(batch, inFlight);
        }
        lock.lock();
      }
    }
    if (!ended.empty()) {
      lock.unlock();
      for (InFlight& f : ended) finish(f.items, *f.outcome);
      ended.clear();
      lock.lock();
    }
    if (!inFlight.empty()) {
      lock.unlock();
      while (!inFlight.empty()) end(inFlight, ended);
      lock.lock();
      idle = false;
      continue;
    }
    idle = queue_.empty();
    if (!probes_.empty()) {
      probes.swap(probes_);
      // The batch just committed may answer for the store.
      const Result<void>* recent = freshOutcome();
      Result<void> r = recent ? *recent : Result<void>();
      lock.unlock();
      if (!recent) {
        r = store_.checkWritable(options_.now ? options_.now() : systemNow());
        std::lock_guard again(mutex_);
        noteWrite(r);
      }
      for (Done& done : probes) {
        if (done) done(r);
      }
      probes.clear();
      lock.lock();
    }
    if (stopping_) {
      if (queue_.empty() && probes_.empty()) break;
      continue;
    }
    // One maintenance step at a time, between batches: under load, ingest and maintenance
    // take turns; the step is short, so no batch waits long.
    if (std::chrono::steady_clock::now() >= nextMaintenance_) {
      lock.unlock();
      maintain();
      lock.lock();
    }
  }
}

void GroupCommit::commit(std::vector<Item>& batch) {
  std::vector<Report> reports;
  reports.reserve(batch.size());
  for (Item& item : batch) reports.push_back(std::move(item.report));
  finish(batch, store_.append(reports));
}

void GroupCommit::begin(std::vector<Item>& batch, std::deque<InFlight>& inFlight) {
  std::vector<Report> reports;
  reports.reserve(batch.size());
  for (Item& item : batch) reports.push_back(std::move(item.report));
  InFlight& f = inFlight.emplace_back();
  f.items.swap(batch);
  if (auto r = store_.beginAppend(reports); !r) f.outcome = std::move(r);
}

void GroupCommit::end(std::deque<InFlight>& inFlight, std::deque<InFlight>& ended) {
  InFlight& f = inFlight.front();
  if (!f.outcome) f.outcome = store_.endAppend();
  ended.push_back(std::move(f));
  inFlight.pop_front();
}

void GroupCommit::finish(std::vector<Item>& batch, const Result<void>& r) {
  {
    std::lock_guard lock(mutex_);
    noteWrite(r);
  }
  batches_.fetch_add(1, std::memory_order_relaxed);
  (r ? committed_ : failed_).fetch_add(batch.size(), std::memory_order_relaxed);
  for (Item& item : batch) {
    if (item.done) item.done(r);
  }
  batch.clear();
}

void GroupCommit::maintain() {
  const auto r = store_.maintain(options_.now ? options_.now() : systemNow());
  const auto now = std::chrono::steady_clock::now();
  if (!r) {
    if (options_.onMaintenanceError) options_.onMaintenanceError(r.error());
    nextMaintenance_ = now + options_.maintenanceEvery;
  } else {
    if (!r->forgottenNodes.empty() && options_.onForgotten) options_.onForgotten(r->forgottenNodes);
    nextMaintenance_ = r->more ? now : now + options_.maintenanceEvery;
  }
}

}  // namespace nodeagent::store

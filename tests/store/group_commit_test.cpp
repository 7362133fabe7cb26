#include "store/group_commit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/store_test_support.hpp"

namespace nodeagent::store {
namespace {

using test::Engine;
using test::makeReport;
using test::TestDatabase;
using ::testing::ElementsAre;

constexpr Nanos kT0 = 1'760'000'000 * kNanosPerSecond;
constexpr auto kWait = std::chrono::seconds(30);

// Collects the outcomes handed to the callbacks.
class Outcomes {
 public:
  GroupCommit::Done callback() {
    return [this](const Result<void>& r) {
      std::lock_guard lock(mutex_);
      texts_.push_back(r ? "ok" : r.error());
      changed_.notify_all();
    };
  }
  // Waits (bounded) for N outcomes.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return texts_.size() >= n; });
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

// The read and operator side of the fake stores below: the group commit only writes.
class WriteOnlyStore : public ReportStore {
 public:
  Result<std::vector<NodeState>> latest() override { return std::vector<NodeState>{}; }
  Result<std::optional<History>> history(const HistoryQuery&) override {
    return std::optional<History>();
  }
  Result<std::vector<Report>> reports(std::string_view, Nanos, Nanos, std::size_t) override {
    return std::vector<Report>{};
  }
  Result<bool> forget(std::string_view, Nanos, ForgottenHistory) override { return false; }
  Result<void> saveSilences(std::span<const StoredSilence>) override { return {}; }
  Result<std::vector<ForgottenNode>> forgotten(Nanos) override {
    return std::vector<ForgottenNode>{};
  }
  Result<std::vector<StoredSilence>> silences() override { return std::vector<StoredSilence>{}; }
};

// A store whose writes wait at a gate the test opens, and that records what it was asked.
class GatedStore final : public WriteOnlyStore {
 public:
  Result<void> append(std::span<const Report> reports) override {
    std::unique_lock lock(mutex_);
    ++appendsStarted_;
    changed_.notify_all();
    changed_.wait_for(lock, kWait, [&] { return open_; });
    batches_.push_back(reports.size());
    if (!appendError_.empty()) return Error{appendError_};
    return {};
  }
  Result<MaintenanceStep> maintain(Nanos) override {
    std::lock_guard lock(mutex_);
    ++maintenanceSteps_;
    changed_.notify_all();
    if (!maintainError_.empty()) return Error{maintainError_};
    MaintenanceStep step;
    step.more = maintenanceSteps_ <= moreSteps_;
    return step;
  }
  Result<void> checkWritable(Nanos) override {
    std::lock_guard lock(mutex_);
    ++writeChecks_;
    if (!writableError_.empty()) return Error{writableError_};
    return {};
  }
  bool appendsAtOnce() const override { return atOnce_; }
  std::string_view engine() const override { return "gated"; }
  const std::string& shownName() const override { return name_; }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForAppends(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return appendsStarted_ >= n; });
  }
  bool waitForMaintenance(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return maintenanceSteps_ >= n; });
  }
  std::vector<std::size_t> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  int maintenanceSteps() {
    std::lock_guard lock(mutex_);
    return maintenanceSteps_;
  }
  int writeChecks() {
    std::lock_guard lock(mutex_);
    return writeChecks_;
  }
  void setWritableError(std::string text) {
    std::lock_guard lock(mutex_);
    writableError_ = std::move(text);
  }

  std::string appendError_;
  std::string maintainError_;
  std::string writableError_;
  int moreSteps_ = 0;    // maintenance steps that report more work
  bool atOnce_ = false;  // appendsAtOnce(), before a writer is made over it

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int appendsStarted_ = 0;
  int maintenanceSteps_ = 0;
  int writeChecks_ = 0;
  std::vector<std::size_t> batches_;
  std::string name_ = "gated";
};

GroupCommit::Options quietOptions() {
  GroupCommit::Options o;
  o.maintenanceEvery = std::chrono::hours(1);
  return o;
}

TEST(GroupCommit, BatchesWhatQueuedWhileTheLastBatchCommitted) {
  GatedStore store;
  auto options = quietOptions();
  options.maxBatch = 40;
  GroupCommit writer(store, options);
  Outcomes outcomes;
  store.close();
  ASSERT_TRUE(writer.submit(makeReport("n0", kT0), outcomes.callback()).ok());
  ASSERT_TRUE(store.waitForAppends(1));
  for (int i = 1; i < 100; ++i) {
    ASSERT_TRUE(writer.submit(makeReport("n" + std::to_string(i), kT0), outcomes.callback()).ok());
  }
  EXPECT_TRUE(outcomes.texts().empty()) << "no answer before the batch is stored";
  store.open();
  ASSERT_TRUE(outcomes.waitFor(100));
  EXPECT_THAT(store.batches(), ElementsAre(1u, 40u, 40u, 19u));
  EXPECT_EQ(outcomes.texts(), std::vector<std::string>(100, "ok"));
  const auto stats = writer.stats();
  EXPECT_EQ(stats.committed, 100u);
  EXPECT_EQ(stats.batches, 4u);
}

// Woken from idle, the writer waits up to its gathering time for more reports (a full batch
// ends the wait); after a batch, what queued while it was written goes at once.
TEST(GroupCommit, WriterWokenFromIdleGathersReportsIntoOneBatch) {
  GatedStore store;
  store.close();
  auto options = quietOptions();
  options.maxBatch = 5;
  options.gather = kWait;
  GroupCommit writer(store, options);
  Outcomes outcomes;
  auto submit = [&](int i) {
    return writer.submit(makeReport("n" + std::to_string(i), kT0), outcomes.callback()).ok();
  };
  ASSERT_TRUE(submit(0));
  // Time for the writer to wake for the first (without gathering, it would write it alone).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(submit(i));
  ASSERT_TRUE(store.waitForAppends(1));
  ASSERT_TRUE(submit(5));
  ASSERT_TRUE(submit(6));
  store.open();
  ASSERT_TRUE(outcomes.waitFor(7));
  EXPECT_THAT(store.batches(), ElementsAre(5u, 2u));
}

// A store that appends at once is written on the submitter's thread, each report alone, and
// answered before submit returns; stop() waits for an append in progress, then refuses.
TEST(GroupCommit, AStoreThatAppendsAtOnceIsWrittenByTheSubmitter) {
  GatedStore store;
  store.atOnce_ = true;
  GroupCommit writer(store, quietOptions());
  std::vector<std::pair<std::string, std::thread::id>> outcomes;
  auto submit = [&](const std::string& node) {
    return writer.submit(makeReport(node, kT0), [&](const Result<void>& r) {
      outcomes.emplace_back(r ? "ok" : r.error(), std::this_thread::get_id());
    });
  };
  ASSERT_TRUE(submit("a").ok());
  ASSERT_TRUE(submit("b").ok());
  store.appendError_ = "disk full";
  ASSERT_TRUE(submit("c").ok());
  const auto self = std::this_thread::get_id();
  using Outcome = std::pair<std::string, std::thread::id>;
  EXPECT_THAT(outcomes,
              ElementsAre(Outcome{"ok", self}, Outcome{"ok", self}, Outcome{"disk full", self}));
  EXPECT_THAT(store.batches(), ElementsAre(1u, 1u, 1u));
  EXPECT_EQ(writer.stats().committed, 2u);
  EXPECT_EQ(writer.stats().failed, 1u);

  store.appendError_.clear();
  store.close();
  std::atomic<bool> answered{false};
  std::thread submitter([&] {
    (void)writer.submit(makeReport("d", kT0), [&](const Result<void>&) { answered = true; });
  });
  ASSERT_TRUE(store.waitForAppends(4));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    writer.stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped) << "stop() returned while a report was being appended";
  store.open();
  stopper.join();
  submitter.join();
  EXPECT_TRUE(answered);
  auto after = writer.submit(makeReport("after", kT0), nullptr);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "the store writer has stopped");
}

TEST(GroupCommit, FullQueueRefusesAtOnce) {
  GatedStore store;
  auto options = quietOptions();
  options.maxQueued = 3;
  options.maxQueuedBytes = 64 * 1024;
  GroupCommit writer(store, options);
  Outcomes outcomes;
  store.close();
  ASSERT_TRUE(writer.submit(makeReport("a", kT0), outcomes.callback()).ok());
  ASSERT_TRUE(store.waitForAppends(1));  // the writer holds the first one
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(writer.submit(makeReport("b", kT0 + i), outcomes.callback()).ok());

  // The writer is still stuck: these return without waiting for it.
  auto refused = writer.submit(makeReport("c", kT0), outcomes.callback());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the store's queue is full (3 reports waiting)");
  EXPECT_EQ(writer.stats().queued, 3u);

  store.open();
  ASSERT_TRUE(outcomes.waitFor(4));
  // A report larger than the whole byte bound never fits, also into an empty queue.
  Report huge = makeReport("huge", kT0);
  huge.body.assign(100 * 1024, 'x');
  auto tooBig = writer.submit(std::move(huge), outcomes.callback());
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error(), "the store's queue is full (0 reports waiting)");
  writer.stop();
  EXPECT_EQ(outcomes.texts().size(), 4u) << "a refused report is never answered";
}

TEST(GroupCommit, FailedBatchGivesEveryCallerItsError) {
  GatedStore store;
  store.appendError_ = "cannot store 3 reports in PostgreSQL database \"x\": connection refused";
  GroupCommit writer(store, quietOptions());
  Outcomes outcomes;
  store.close();
  ASSERT_TRUE(writer.submit(makeReport("a", kT0), outcomes.callback()).ok());
  ASSERT_TRUE(store.waitForAppends(1));
  ASSERT_TRUE(writer.submit(makeReport("b", kT0), outcomes.callback()).ok());
  ASSERT_TRUE(writer.submit(makeReport("c", kT0), outcomes.callback()).ok());
  store.open();
  ASSERT_TRUE(outcomes.waitFor(3));
  EXPECT_EQ(outcomes.texts(), std::vector<std::string>(3, store.appendError_));
  EXPECT_EQ(writer.stats().failed, 3u);
  EXPECT_EQ(writer.stats().committed, 0u);
}

TEST(GroupCommit, StopCommitsEverythingQueuedThenRefuses) {
  GatedStore store;
  GroupCommit writer(store, quietOptions());
  Outcomes outcomes;
  store.close();
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(writer.submit(makeReport("s", kT0 + i), outcomes.callback()).ok());
  ASSERT_TRUE(store.waitForAppends(1));
  std::thread stopper([&] { writer.stop(); });
  // Submissions are refused once stopping began; those before it count as queued.
  std::size_t accepted = 20;
  while (writer.submit(makeReport("late", kT0), outcomes.callback()).ok()) {
    ++accepted;
    std::this_thread::yield();
  }
  store.open();
  stopper.join();
  // stop() returned: every queued report was committed and answered.
  EXPECT_EQ(outcomes.texts(), std::vector<std::string>(accepted, "ok"));
  auto after = writer.submit(makeReport("after", kT0), outcomes.callback());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "the store writer has stopped");
  EXPECT_FALSE(writer.probe(outcomes.callback()).ok());
  writer.stop();  // again: nothing to do
}

TEST(GroupCommit, ProbeRunsTheStoresWriteCheck) {
  GatedStore store;
  auto options = quietOptions();
  options.readinessFresh = std::chrono::milliseconds(0);  // no outcome answers for a later one
  GroupCommit writer(store, options);
  Outcomes outcomes;
  ASSERT_TRUE(writer.probe(outcomes.callback()).ok());
  ASSERT_TRUE(outcomes.waitFor(1));
  store.writableError_ = "cannot write to SQLite database \"x\": database or disk is full";
  ASSERT_TRUE(writer.probe(outcomes.callback()).ok());
  ASSERT_TRUE(outcomes.waitFor(2));
  EXPECT_THAT(outcomes.texts(), ElementsAre("ok", store.writableError_));
}

// Readiness costs no write per request: a batch's or a probe's outcome answers every check for
// a second, and after that one probe write answers all that wait for it. A store that cannot
// write still turns readiness to failure, and back once it can.
TEST(GroupCommit, ReadinessChecksShareRecentWritesAndAtMostOneProbeASecond) {
  GatedStore store;
  GroupCommit writer(store, quietOptions());
  Outcomes outcomes;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 125; ++i) EXPECT_TRUE(writer.probe(outcomes.callback()).ok());
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_TRUE(outcomes.waitFor(1000));
  EXPECT_EQ(outcomes.texts(), std::vector<std::string>(1000, "ok"));
  EXPECT_LE(store.writeChecks(), 2) << "1000 checks within a second";

  // A committed batch answers for the store: no probe write.
  const int before = store.writeChecks();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(writer.submit(makeReport("r", kT0), outcomes.callback()).ok());
  ASSERT_TRUE(outcomes.waitFor(1001));
  ASSERT_TRUE(writer.probe(outcomes.callback()).ok());
  ASSERT_TRUE(outcomes.waitFor(1002));
  EXPECT_EQ(store.writeChecks(), before);

  // So does a failed one, at once.
  store.appendError_ = "cannot store 1 report in SQLite database \"x\": disk I/O error";
  ASSERT_TRUE(writer.submit(makeReport("r", kT0 + 1), outcomes.callback()).ok());
  ASSERT_TRUE(outcomes.waitFor(1003));
  ASSERT_TRUE(writer.probe(outcomes.callback()).ok());
  ASSERT_TRUE(outcomes.waitFor(1004));
  EXPECT_EQ(outcomes.texts().back(), store.appendError_);

  // Without batches, a probe write after a second: it fails, then works again.
  store.setWritableError("cannot write to SQLite database \"x\": database or disk is full");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(writer.probe(outcomes.callback()).ok());
  ASSERT_TRUE(outcomes.waitFor(1005));
  EXPECT_EQ(outcomes.texts().back(),
            "cannot write to SQLite database \"x\": database or disk is full");
  store.setWritableError("");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(writer.probe(outcomes.callback()).ok());
  ASSERT_TRUE(outcomes.waitFor(1006));
  EXPECT_EQ(outcomes.texts().back(), "ok");
  EXPECT_EQ(store.writeChecks(), before + 2);
}

TEST(GroupCommit, MaintenanceRepeatsWhileThereIsMoreThenWaits) {
  GatedStore store;
  store.moreSteps_ = 3;
  GroupCommit writer(store, quietOptions());
  ASSERT_TRUE(store.waitForMaintenance(4));
  // A batch after that is not followed by another step: the next is an hour away.
  Outcomes outcomes;
  ASSERT_TRUE(writer.submit(makeReport("m", kT0), outcomes.callback()).ok());
  ASSERT_TRUE(outcomes.waitFor(1));
  writer.stop();
  EXPECT_EQ(store.maintenanceSteps(), 4);
}

TEST(GroupCommit, MaintenanceErrorsAreReported) {
  GatedStore store;
  store.maintainError_ = "maintenance of SQLite database \"x\": disk I/O error";
  std::mutex m;
  std::vector<std::string> errors;
  auto options = quietOptions();
  options.onMaintenanceError = [&](const std::string& text) {
    std::lock_guard lock(m);
    errors.push_back(text);
  };
  {
    GroupCommit writer(store, options);
    ASSERT_TRUE(store.waitForMaintenance(1));
  }
  std::lock_guard lock(m);
  EXPECT_THAT(errors, ElementsAre(store.maintainError_));
}

// A store that takes two batches at once: each begun batch waits at a gate the test opens
// before it ends; it records the batches begun (their node ids) and whether maintenance or a
// write check ever ran while one was on its way.
class TwoWriterStore final : public WriteOnlyStore {
 public:
  std::size_t appendsInFlight() const override { return 2; }
  Result<void> append(std::span<const Report>) override { return makeError("append alone"); }
  Result<void> beginAppend(std::span<const Report> reports) override {
    std::lock_guard lock(mutex_);
    if (inFlight_ >= 2) return makeError("a third batch on its way");
    std::vector<std::string> ids;
    for (const Report& r : reports) ids.push_back(r.status.NodeID);
    begun_.push_back(ids);
    ++inFlight_;
    mostInFlight_ = std::max(mostInFlight_, inFlight_);
    changed_.notify_all();
    return {};
  }
  Result<void> endAppend() override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return open_; });
    const std::size_t index = ended_++;
    --inFlight_;
    if (index == failing_) return makeError("batch " + std::to_string(index) + " failed");
    return {};
  }
  Result<MaintenanceStep> maintain(Nanos) override {
    std::lock_guard lock(mutex_);
    if (inFlight_ > 0) aside_ = true;
    return MaintenanceStep{};
  }
  Result<void> checkWritable(Nanos) override {
    std::lock_guard lock(mutex_);
    if (inFlight_ > 0) aside_ = true;
    return {};
  }
  std::string_view engine() const override { return "two writers"; }
  const std::string& shownName() const override { return name_; }

  void setOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  bool waitForBegun(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return begun_.size() >= n; });
  }
  std::vector<std::vector<std::string>> begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }
  int mostInFlight() {
    std::lock_guard lock(mutex_);
    return mostInFlight_;
  }
  bool ranAside() {
    std::lock_guard lock(mutex_);
    return aside_;
  }

  std::size_t failing_ = std::numeric_limits<std::size_t>::max();  // the batch that fails

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int inFlight_ = 0;
  int mostInFlight_ = 0;
  std::size_t ended_ = 0;
  bool aside_ = false;
  std::vector<std::vector<std::string>> begun_;
  std::string name_ = "two writers";
};

// What queued while a batch committed goes out split in two stretches of the queue at once
// (a node's later report in the later batch), each capped by maxBatch; the callers hear in
// queue order, a failed batch fails only its own reports, and maintenance and write checks
// wait for the batches on their way.
TEST(GroupCommit, AStoreOfTwoWritersGetsTheQueueSplitAndAnswersInQueueOrder) {
  TwoWriterStore store;
  store.failing_ = 2;
  auto options = quietOptions();
  options.maxBatch = 4;
  options.maintenanceEvery = std::chrono::milliseconds(1);
  GroupCommit writer(store, options);
  std::mutex m;
  std::vector<std::string> heard;
  auto submit = [&](const std::string& id) {
    return writer
        .submit(makeReport(id, kT0),
                [&, id](const Result<void>& r) {
                  std::lock_guard lock(m);
                  heard.push_back(id + (r ? " ok" : " " + r.error()));
                })
        .ok();
  };
  store.setOpen(false);
  ASSERT_TRUE(submit("a"));
  ASSERT_TRUE(store.waitForBegun(1));
  for (const char* id : {"b", "c", "d", "a", "e", "f", "g", "h", "i", "j"}) ASSERT_TRUE(submit(id));
  ASSERT_TRUE(writer.probe(nullptr).ok());
  store.setOpen(true);
  writer.stop();
  using V = std::vector<std::string>;
  EXPECT_THAT(store.begun(),
              ElementsAre(V{"a"}, V{"b", "c", "d", "a"}, V{"e", "f", "g", "h"}, V{"i"}, V{"j"}));
  EXPECT_EQ(store.mostInFlight(), 2);
  EXPECT_FALSE(store.ranAside()) << "maintenance or a write check beside a batch";
  EXPECT_EQ(heard, (V{"a ok", "b ok", "c ok", "d ok", "a ok", "e batch 2 failed",
                      "f batch 2 failed", "g batch 2 failed", "h batch 2 failed", "i ok", "j ok"}));
  EXPECT_EQ(writer.stats().failed, 4u);
}

// With a real store: every caller is answered after its report can be read back, from
// several submitting threads at once.
class GroupCommitStoreTest : public ::testing::TestWithParam<Engine> {};

TEST_P(GroupCommitStoreTest, AnswersEachCallerOnlyOnceItsReportIsStored) {
  TestDatabase db(GetParam());
  if (db.location().empty()) GTEST_SKIP() << test::postgresServer().unavailable;
  auto opened = openStore(db.location());
  ASSERT_TRUE(opened.ok()) << opened.error();
  ReportStore& store = **opened;
  GroupCommit writer(store, quietOptions());

  // Arrival times of now: the writer's maintenance must not find them old.
  const Nanos start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::mutex m;
  std::condition_variable cv;
  int answered = 0, storedBeforeAnswer = 0;
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string node = "node-" + std::to_string(t) + "-" + std::to_string(i % 5);
        const Nanos at = start + i;
        auto r = writer.submit(makeReport(node, at), [&, node, at](const Result<void>& result) {
          auto found = store.reports(node, at, at + 1, 1);
          std::lock_guard lock(m);
          ++answered;
          if (result && found && found->size() == 1) ++storedBeforeAnswer;
          cv.notify_all();
        });
        EXPECT_TRUE(r.ok()) << r.error();
      }
    });
  }
  for (auto& s : submitters) s.join();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return answered == 200; }));
    EXPECT_EQ(storedBeforeAnswer, 200);
  }
  writer.stop();
  EXPECT_EQ(writer.stats().committed, 200u);
  EXPECT_LE(writer.stats().batches, 200u);
  auto latest = store.latest();
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Engines, GroupCommitStoreTest,
                         ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return test::engineName(info.param); });

}  // namespace
}  // namespace nodeagent::store

/*
 * Checks how file system counts become disk usage figures, and how a hung file system call is kept
 * from holding up the measurement. The first tests feed fixed counts to the conversion and then
 * measure real paths of the host. The later ones put a fake call behind the prober, which runs it
 * on worker threads under a time limit. Test and workers share the fake's state under one mutex,
 * and a path marked as hanging blocks its worker until the test releases it.
 */
#include "metrics/disk.hpp"

#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace nodeagent {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The counts are block size, blocks, free blocks and blocks available to ordinary users. Used is
// blocks minus free, and the share is used over used plus available: 1000 - 300 = 700, and 700 /
// (700 + 250) gives about 73.7 percent. The free figure comes from the available count, so the
// reserve of 50 blocks shows up in neither number.
TEST(DiskInfo, FiguresFromStatfs) {
  struct Case {
    const char* name;
    std::optional<FsStats> stats;
    DiskInfo expected;
  } cases[] = {
      {"reserved blocks are neither used nor free",
       FsStats{4096, 1000, 300, 250},
       {"/p", 700.0 / 950.0 * 100, 1000 * 4096, 250 * 4096}},
      {"no reserve", FsStats{512, 10, 5, 5}, {"/p", 50, 5120, 2560}},
      {"pseudo file system without blocks", FsStats{4096, 0, 0, 0}, {"/p", 0, 0, 0}},
      {"call failed", std::nullopt, {"/p", 0, 0, 0}},
      {"more free blocks than blocks: nothing used",
       FsStats{4096, 10, 20, 5},
       {"/p", 0, 40960, 20480}},
      // Counts no real file system reports (some FUSE ones do): the byte figures saturate at
      // 2^64-1 and the share comes from the block counts, never from wrapped products.
      {"products past 2^64 bytes",
       FsStats{1 << 20, 1ull << 50, 1ull << 49, 1ull << 48},
       {"/p", 200.0 / 3, kMax, kMax}},
      {"used plus free past 2^64 bytes",
       FsStats{4096, (1ull << 52) - 1, 0, 1ull << 51},
       {"/p", double((1ull << 52) - 1) / (double((1ull << 52) - 1) + double(1ull << 51)) * 100,
        kMax - 4095, 1ull << 63}},
      {"every field at its largest", FsStats{kMax, kMax, 0, kMax}, {"/p", 50, kMax, kMax}},
  };
  for (const Case& c : cases) {
    DiskInfo got = diskInfoFrom("/p", c.stats);
    EXPECT_EQ(got.Path, c.expected.Path) << c.name;
    EXPECT_DOUBLE_EQ(got.UsedPercent, c.expected.UsedPercent) << c.name;
    EXPECT_EQ(got.Total, c.expected.Total) << c.name;
    EXPECT_EQ(got.Free, c.expected.Free) << c.name;
  }
}

TEST(DiskInfo, MeasuresEveryConfiguredPathInOrder) {
  struct statfs root {};
  ASSERT_EQ(::statfs("/", &root), 0);
  // Both factors are widened before multiplying so the product is formed in 64 unsigned bits. The
  // total can be compared exactly because ordinary writes don't change it, while the free and used
  // figures may move between the two calls and only get range checks.
  const std::uint64_t rootTotal =
      static_cast<std::uint64_t>(root.f_bsize) * static_cast<std::uint64_t>(root.f_blocks);

  // Duplicates and odd spellings are deliberate: each entry must yield its own result at the same
  // index, with the path text as given and not normalised.
  const std::vector<std::string> paths = {"/", "/proc", "/no/such/path", "", "/", "/./", "/"};
  std::vector<DiskInfo> got = getDiskInfo(paths);
  ASSERT_EQ(got.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(got[i].Path, paths[i]);
  for (std::size_t i : {0u, 4u, 5u, 6u}) {  // "/" each time, and as written with "/./"
    EXPECT_EQ(got[i].Total, rootTotal) << paths[i];
    EXPECT_GT(got[i].UsedPercent, 0) << paths[i];
    EXPECT_LE(got[i].UsedPercent, 100) << paths[i];
    EXPECT_LE(got[i].Free, got[i].Total) << paths[i];
  }
  for (std::size_t i : {1u, 2u, 3u}) {  // no blocks, missing, empty
    EXPECT_EQ(got[i], (DiskInfo{paths[i], 0, 0, 0})) << paths[i];
  }
}

// With no configured paths the result is one entry for the root, not an empty list.
TEST(DiskInfo, AnEmptyListMeasuresTheRoot) {
  std::vector<DiskInfo> got = getDiskInfo({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/");
  EXPECT_GT(got[0].Total, 0u);
}

// A statfs whose calls on chosen paths block until released; shared with the worker threads,
// which may outlive the test's own frame.
struct FakeStatfs {
  // Guards the containers below, which worker threads and the test both touch once probing has
  // begun.
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> hanging;
  std::set<std::string> failing;
  std::map<std::string, int> calls;
  std::set<std::thread::id> threads;

  static StatfsFn fn(const std::shared_ptr<FakeStatfs>& fake) {
    // The closure owns a reference to the fake, so a worker that is still blocked keeps the mutex
    // and condition variable alive after the test has returned.
    return [fake](const std::string& path, FsStats& out) {
      std::unique_lock lock(fake->mutex);
      // Counted before the wait, so a call that is still hanging already shows up in callsOf.
      ++fake->calls[path];
      fake->threads.insert(std::this_thread::get_id());
      // Waiting gives up the mutex, so calls on other paths proceed while this one hangs. The
      // condition looks only at this path, so releasing another one leaves it blocked.
      fake->released.wait(lock, [&] { return fake->hanging.count(path) == 0; });
      if (fake->failing.count(path) != 0) return false;
      out = FsStats{4096, 1000, 300, 250};
      return true;
    };
  }
  // A path that was not called reads as 0, because the lookup inserts a zero count.
  int callsOf(const std::string& path) {
    std::lock_guard guard(mutex);
    return calls[path];
  }
  // The path is erased under the mutex, so a worker can't miss the wakeup between testing its
  // condition and going to sleep. All waiters are woken because different paths share one
  // condition variable.
  void release(const std::string& path) {
    std::lock_guard guard(mutex);
    hanging.erase(path);
    released.notify_all();
  }
};

// What the counts returned by the fake convert to: about 73.7 percent used, 4096000 bytes in total
// and 1024000 free. The path is left empty for named() to fill in.
const DiskInfo kFakeFigures{"", 700.0 / 950.0 * 100, 1000 * 4096, 250 * 4096};

DiskInfo named(const std::string& path, DiskInfo info) {
  info.Path = path;
  return info;
}

// Three cycles over three paths make nine calls, and all must come from one thread that is not the
// caller's. A call that fails, as on "/bad", yields zeros and doesn't cost the worker its place.
TEST(BoundedStatfs, OneWorkerServesEveryCallWhileNoneHangs) {
  auto fake = std::make_shared<FakeStatfs>();
  fake->failing.insert("/bad");
  BoundedStatfs statfs(FakeStatfs::fn(fake), 2s);
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::vector<DiskInfo> got = getDiskInfoWith({"/a", "/bad", "/b"}, statfs);
    EXPECT_EQ(got, (std::vector<DiskInfo>{named("/a", kFakeFigures), DiskInfo{"/bad", 0, 0, 0},
                                          named("/b", kFakeFigures)}));
  }
  std::lock_guard guard(fake->mutex);
  EXPECT_EQ(fake->threads.size(), 1u);
  EXPECT_NE(*fake->threads.begin(), std::this_thread::get_id());
}

TEST(BoundedStatfs, AHungCallCostsOneLimitThenZerosWithoutASecondCall) {
  auto fake = std::make_shared<FakeStatfs>();
  fake->hanging.insert("/hung");
  BoundedStatfs statfs(FakeStatfs::fn(fake), 1s);
  const std::vector<std::string> paths = {"/a", "/hung", "/b", "/hung"};
  const std::vector<DiskInfo> whileHung = {named("/a", kFakeFigures), DiskInfo{"/hung", 0, 0, 0},
                                           named("/b", kFakeFigures), DiskInfo{"/hung", 0, 0, 0}};

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getDiskInfoWith(paths, statfs), whileHung);
  auto first = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the hung path was given its full limit before being reported as
  // zeros.
  EXPECT_GE(first, 1s);
  EXPECT_LT(first, 5s);                  // it did not wait for the hung call
  EXPECT_EQ(fake->callsOf("/hung"), 1);  // the duplicate entry did not start another call
  EXPECT_EQ(statfs.stuckCalls(), 1u);

  // While the call is still stuck, the path reads as zeros at once.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(getDiskInfoWith(paths, statfs), whileHung);
  // Staying below the limit of one second shows that a path known to be stuck is not waited for
  // again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(fake->callsOf("/hung"), 1);
  // Healthy paths are still measured in both rounds, so a hung neighbour doesn't freeze their
  // figures.
  EXPECT_EQ(fake->callsOf("/a"), 2);

  // Once the call returns, its thread ends and the path is measured again.
  fake->release("/hung");
  // Releasing only wakes the blocked thread, and the stuck count drops a little later, once that
  // call has finished. Polling with a deadline allows for the delay, and if it runs out the check
  // after the loop fails instead of the test hanging.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       statfs.stuckCalls() != 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(statfs.stuckCalls(), 0u);
  EXPECT_EQ(getDiskInfoWith({"/hung"}, statfs),
            (std::vector<DiskInfo>{named("/hung", kFakeFigures)}));
  EXPECT_EQ(fake->callsOf("/hung"), 2);
}

TEST(BoundedStatfs, LeftBehindThreadsNeverOutnumberTheHungPaths) {
  auto fake = std::make_shared<FakeStatfs>();
  fake->hanging = {"/x", "/y"};
  // Held by pointer so that the test can destroy the prober while calls are still blocked. The
  // short limit keeps the waits on the two hung paths brief.
  auto statfs = std::make_unique<BoundedStatfs>(FakeStatfs::fn(fake), 50ms);
  for (int cycle = 0; cycle < 5; ++cycle) {
    std::vector<DiskInfo> got = getDiskInfoWith({"/x", "/y", "/x", "/z"}, *statfs);
    EXPECT_EQ(got.back(), named("/z", kFakeFigures));
    // The count stays at two through five cycles: repeated entries and later rounds reuse the
    // knowledge that a path is stuck instead of leaving another thread behind.
    EXPECT_EQ(statfs->stuckCalls(), 2u);
  }
  EXPECT_EQ(fake->callsOf("/x"), 1);
  EXPECT_EQ(fake->callsOf("/y"), 1);
  // Destroying the prober while calls are stuck neither blocks nor disturbs them.
  statfs.reset();
  // Lets the abandoned threads run to their end. This works after the prober is gone because the
  // blocked calls use the fake's own state.
  fake->release("/x");
  fake->release("/y");
}

}  // namespace
}  // namespace nodeagent

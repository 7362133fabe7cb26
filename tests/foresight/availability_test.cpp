#include "foresight/availability.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nodeagent::foresight {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kMinute = 60 * kSecond;
constexpr Nanos kDay = 24 * 60 * kMinute;
constexpr Nanos kHour = 60 * kMinute;
constexpr Nanos kNow = 28'333'333 * kMinute + 20 * kSecond;  // 20 s into a minute

TEST(AvailabilityTest, ShareOfTheMinutesSinceFirstSeen) {
  struct Case {
    std::string name;
    std::int64_t reported;
    Nanos from, firstSeen;
    std::int64_t minutes;  // of the window
    std::optional<double> share;
  };
  const Nanos weekAgo = kNow - 7 * kDay;
  const std::vector<Case> cases = {
      {"every minute of a week", 7 * 1440, weekAgo, weekAgo - kDay, 7 * 1440, 1.0},
      {"half of a day", 720, kNow - kDay, weekAgo, 1440, 0.5},
      {"none", 0, kNow - kDay, weekAgo, 1440, 0.0},
      // Added a day ago, reporting since: fully available, not a seventh.
      {"first seen a day into a week", 1440, weekAgo, kNow - kDay, 1440, 1.0},
      // First seen late in its minute: that minute counts, it holds the first report.
      {"first seen in the window's last minute", 1, weekAgo, kNow - 5 * kSecond - kMinute, 1, 1.0},
      {"first seen this minute: no whole minute yet", 0, weekAgo, kNow - 5 * kSecond, 0,
       std::nullopt},
      {"more minutes counted than the window holds", 2000, kNow - kDay, weekAgo, 1440, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowMinutes(c.from, kNow, c.firstSeen), c.minutes);
    const auto got = availability(c.reported, c.from, kNow, c.firstSeen);
    ASSERT_EQ(got.has_value(), c.share.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.share);
    }
  }
}

TEST(AvailabilityTest, MinutesBeforeTheEpochFloor) {
  EXPECT_EQ(minuteOf(-1), -kMinute);
  EXPECT_EQ(minuteOf(-kMinute), -kMinute);
  EXPECT_EQ(minuteOf(kMinute + 59 * kSecond), kMinute);
}

// A store's minutes with reports, as reportedMinutes counts them.
struct FakeStore {
  std::map<std::string, Nanos> firstSeen;
  std::map<std::string, std::set<Nanos>> minutes;  // minute starts
  int reads = 0;
  Nanos readMinutes = 0;

  void report(const std::string& node, Nanos at) {
    firstSeen.try_emplace(node, at);
    minutes[node].insert(minuteOf(at));
  }
  Result<std::vector<store::ReportedMinutes>> read(Nanos from, Nanos to) {
    ++reads;
    readMinutes += std::max<Nanos>(0, to - from) / kMinute;
    std::vector<store::ReportedMinutes> out;
    for (const auto& [node, seen] : firstSeen) {
      const auto& m = minutes[node];
      out.push_back({node, seen,
                     static_cast<std::int64_t>(std::distance(m.lower_bound(minuteOf(from)),
                                                             m.lower_bound(minuteOf(to))))});
    }
    return out;
  }
};

// The window slid by what entered and left it reads the same as the whole window read afresh,
// however far it moves, and reads the store for the minutes that moved.
TEST(AvailabilityTest, ASlidingWindowReadsWhatMovedAndAgreesWithAWholeRead) {
  FakeStore store;
  SlidingAvailability day(kDay);
  const SlidingAvailability::Read read = [&](Nanos from, Nanos to) { return store.read(from, to); };
  const Nanos t0 = kNow - 3 * kDay;
  // "steady" reports every minute; "flaky" in 20 minutes of each hour; "new" from day 2.
  Nanos at = t0;
  const auto until = [&](Nanos end) {
    for (; at < end; at += 20 * kSecond) {
      store.report("steady", at);
      if ((at / kMinute) % 60 < 20) store.report("flaky", at);
      if (at >= t0 + 2 * kDay) store.report("new", at);
    }
  };
  const std::vector<std::pair<std::string, Nanos>> steps = {
      {"a first look", t0 + kDay + kMinute},
      {"a minute later", t0 + kDay + 2 * kMinute},
      {"five minutes later", t0 + kDay + 7 * kMinute},
      {"within the same minute", t0 + kDay + 7 * kMinute + 5 * kSecond},
      {"a day and more later", t0 + 2 * kDay + 3 * kHour},
      {"an hour later", t0 + 2 * kDay + 4 * kHour},
      {"the clock set back", t0 + 2 * kDay + 2 * kHour},
  };
  for (const auto& [name, now] : steps) {
    SCOPED_TRACE(name);
    until(std::max(at, now));
    const int readsBefore = store.reads;
    const Nanos minutesBefore = store.readMinutes;
    ASSERT_TRUE(day.advance(now, read).ok());
    SlidingAvailability fresh(kDay);
    ASSERT_TRUE(fresh.advance(now, read).ok());
    for (const std::string node : {"steady", "flaky", "new"}) {
      SCOPED_TRACE(node);
      ASSERT_EQ(day.share(node).has_value(), fresh.share(node).has_value());
      if (day.share(node)) {
        EXPECT_DOUBLE_EQ(*day.share(node), *fresh.share(node));
      }
    }
    if (name == "a minute later") {
      EXPECT_EQ(store.reads - readsBefore - 1, 2) << "what entered and what left";
      EXPECT_EQ(store.readMinutes - minutesBefore - 1440, 2);
    }
    if (name == "within the same minute") {
      EXPECT_EQ(store.reads - readsBefore, 1) << "no read";
    }
  }
  EXPECT_DOUBLE_EQ(*day.share("steady"), 1.0);
  EXPECT_NEAR(*day.share("flaky"), 1.0 / 3, 0.01);
  EXPECT_FALSE(day.share("nobody"));

  // A node the store no longer holds is gone from the next look.
  store.firstSeen.erase("flaky");
  ASSERT_TRUE(day.advance(at + 2 * kMinute, read).ok());
  EXPECT_FALSE(day.share("flaky"));

  // A failed read leaves the window as it was.
  const SlidingAvailability::Read failing =
      [](Nanos, Nanos) -> Result<std::vector<store::ReportedMinutes>> {
    return Error{"store away"};
  };
  EXPECT_FALSE(day.advance(at + 5 * kMinute, failing).ok());
  EXPECT_DOUBLE_EQ(*day.share("steady"), 1.0);
}

// A week read a day at a time sums to what one read of it counts.
TEST(AvailabilityTest, ALongWindowIsReadADayAtATime) {
  FakeStore store;
  for (Nanos at = kNow - 8 * kDay; at < kNow; at += 45 * kSecond) {
    store.report("a", at);
    if (at > kNow - 3 * kDay + 7 * kMinute) store.report("late", at);
  }
  const auto read = [&](Nanos from, Nanos to) { return store.read(from, to); };
  const auto whole = store.read(kNow - 7 * kDay, kNow);
  const int before = store.reads;
  const auto chunked = readReportedMinutes(read, kNow - 7 * kDay, kNow);
  ASSERT_TRUE(whole.ok() && chunked.ok());
  EXPECT_EQ(store.reads - before, 7);
  ASSERT_EQ(chunked->size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i) {
    EXPECT_EQ((*chunked)[i].nodeId, (*whole)[i].nodeId);
    EXPECT_EQ((*chunked)[i].minutes, (*whole)[i].minutes);
    EXPECT_EQ((*chunked)[i].firstSeen, (*whole)[i].firstSeen);
  }
}

}  // namespace
}  // namespace nodeagent::foresight

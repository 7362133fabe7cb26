#include "agent/ticker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "support/fake_monotonic_clock.hpp"

namespace nodeagent {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::FakeMonotonicClock;

// Runs cycles of the given lengths as the driver does (work, then wait for the tick) and returns
// when each cycle started, relative to the ticker's origin.
std::vector<nanoseconds> cycleStarts(nanoseconds period, const std::vector<nanoseconds>& lengths) {
  FakeMonotonicClock clock;
  Ticker ticker(clock, period);
  std::vector<nanoseconds> starts;
  for (nanoseconds length : lengths) {
    starts.push_back(clock.now() - ticker.origin());
    clock.advance(length);
    ticker.waitForTick();
  }
  starts.push_back(clock.now() - ticker.origin());
  return starts;
}

TEST(TickerTest, ShortCyclesStartOnTheGrid) {
  EXPECT_EQ(
      cycleStarts(seconds(5), {seconds(1), milliseconds(4999), seconds(0), seconds(3)}),
      (std::vector<nanoseconds>{seconds(0), seconds(5), seconds(10), seconds(15), seconds(20)}));
}

TEST(TickerTest, AnOverrunIsFollowedAtOnceByOneCycleThenTheGridResumes) {
  // 7 s cycles at a 5 s interval run back to back, never faster; a cycle that spans two ticks
  // is followed by exactly one cycle, not two.
  EXPECT_EQ(cycleStarts(seconds(5), {seconds(1), seconds(7), seconds(1), seconds(12), seconds(1)}),
            (std::vector<nanoseconds>{seconds(0), seconds(5), seconds(12), seconds(15), seconds(27),
                                      seconds(30)}));
  EXPECT_EQ(cycleStarts(seconds(5), {seconds(7), seconds(7), seconds(7)}),
            (std::vector<nanoseconds>{seconds(0), seconds(7), seconds(14), seconds(21)}));
}

TEST(TickerTest, ACycleEndingExactlyOnATickStartsTheNextAtOnce) {
  EXPECT_EQ(cycleStarts(seconds(5), {seconds(5), seconds(1)}),
            (std::vector<nanoseconds>{seconds(0), seconds(5), seconds(10)}));
}

TEST(TickerTest, TheSecondCycleOfAnHourlyScheduleStartsAnHourAfterTheOrigin) {
  EXPECT_EQ(cycleStarts(hours(1), {seconds(1)}), (std::vector<nanoseconds>{seconds(0), hours(1)}));
  EXPECT_EQ(cycleStarts(hours(1), {std::chrono::minutes(59)}),
            (std::vector<nanoseconds>{seconds(0), hours(1)}));
}

TEST(TickerTest, TheOriginIsCreationNotTheFirstWait) {
  FakeMonotonicClock clock;
  Ticker ticker(clock, seconds(5));
  clock.advance(seconds(3));  // the node connection and the first cycle count against it
  ticker.waitForTick();
  EXPECT_EQ(clock.now() - ticker.origin(), seconds(5));
  EXPECT_EQ(clock.sleeps, std::vector<nanoseconds>{ticker.origin() + seconds(5)});
}

TEST(TickerTest, AnIntervalOfCenturiesDoesNotWrapIntoThePast) {
  FakeMonotonicClock clock;
  Ticker ticker(clock, nanoseconds(std::numeric_limits<nanoseconds::rep>::max()));
  EXPECT_GT(ticker.nextTick(), ticker.origin());
  Ticker oneNanosecond(clock, nanoseconds(1));
  clock.advance(seconds(2));
  oneNanosecond.waitForTick();
  EXPECT_TRUE(clock.sleeps.empty());
}

// When keep-alive calls come during one wait after WORK of a cycle, relative to the origin.
std::vector<nanoseconds> keepAlivesDuringWait(nanoseconds period, nanoseconds work,
                                              nanoseconds every) {
  FakeMonotonicClock clock;
  Ticker ticker(clock, period);
  clock.advance(work);
  std::vector<nanoseconds> calls;
  ticker.waitForTick(every, [&] { calls.push_back(clock.now() - ticker.origin()); });
  EXPECT_EQ(clock.now() - ticker.origin(), work < period ? period : work) << "tick moved";
  return calls;
}

TEST(TickerTest, KeepAlivesComeEveryGivenSpanOfALongWaitButNeverAtTheTick) {
  std::vector<nanoseconds> every45s;
  for (int k = 1; k <= 13; ++k) every45s.push_back(seconds(1 + 45 * k));  // last at 586 s
  EXPECT_EQ(keepAlivesDuringWait(seconds(600), seconds(1), seconds(45)), every45s);
  // The tick falls due exactly when the next keep-alive would: the cycle's own notice follows.
  EXPECT_EQ(keepAlivesDuringWait(seconds(91), seconds(1), seconds(45)),
            std::vector<nanoseconds>{seconds(46)});
  EXPECT_EQ(keepAlivesDuringWait(seconds(5), seconds(1), seconds(45)), std::vector<nanoseconds>{});
  EXPECT_EQ(keepAlivesDuringWait(seconds(5), seconds(7), seconds(1)), std::vector<nanoseconds>{});
  EXPECT_EQ(keepAlivesDuringWait(seconds(600), seconds(1), seconds(0)), std::vector<nanoseconds>{});
}

}  // namespace
}  // namespace nodeagent

#pragma once
// A monotonic clock that moves only when told to, or when something sleeps on it: schedules are
// tested without sleeping.

#include <chrono>
#include <vector>

#include "agent/clock.hpp"

namespace nodeagent::test {

class FakeMonotonicClock final : public MonotonicClock {
 public:
  explicit FakeMonotonicClock(Nanos start = std::chrono::hours(1000)) : now_(start) {}

  Nanos now() override { return now_; }
  void sleepUntil(Nanos deadline) override {
    sleeps.push_back(deadline);
    if (deadline > now_) now_ = deadline;
  }

  void advance(Nanos by) { now_ += by; }

  std::vector<Nanos> sleeps;  // every deadline slept until, in order

 private:
  Nanos now_;
};

}  // namespace nodeagent::test

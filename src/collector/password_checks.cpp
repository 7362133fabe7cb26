/*
 * Decides passwords on a small pool of threads, fed from a map sorted by how suspect the client
 * address is. A check is answered at once where possible; otherwise it waits in the map until a
 * thread takes the first entry, verifies it, records the result for the address and calls back.
 * One mutex guards the queue, the address records and the stop flag. Hashing and callbacks run
 * with it released, so neither holds up other callers.
 */
#include "collector/password_checks.hpp"

#include <algorithm>
#include <exception>

#include "types/log.hpp"

namespace nodeagent::collector {
namespace {

// Rounds up so that a client told to wait does not return too early: 1.2 s gives 2, and anything
// up to 1 s gives 1.
std::chrono::seconds roundedUp(PasswordChecks::Clock::duration d) {
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
}

}  // namespace

PasswordChecks::PasswordChecks(PasswordFile& file, PasswordCheckOptions options)
    : file_(file), options_(options) {
  // Even a thread count of 0 starts one thread, as otherwise the waiting checks would never be
  // taken.
  for (unsigned i = 0; i < std::max(1u, options_.threads); ++i)
    threads_.emplace_back([this] { run(); });
}

PasswordChecks::~PasswordChecks() { stop(); }

PasswordChecks::Address& PasswordChecks::addressOf(const std::string& address,
                                                   Clock::time_point now) {
  Address& a = addresses_[address];
  // Old failures are dropped when the address is next looked up, so no timer is needed. The active
  // count stays, because those checks are still waiting or running.
  if (a.failures > 0 && now - a.lastFailure > options_.forgetAfter) {
    a.failures = 0;
    a.blockedUntil = {};
  }
  return a;
}

void PasswordChecks::check(const std::string& address, const Credentials& credentials,
                           Clock::time_point deadline, Done done) {
  // A success remembered passes even from an address that is backing off: an agent behind the
  // same address as a guesser keeps reporting.
  if (file_.recentlyVerified(credentials)) return done(CheckOutcome::Accepted, {});
  const auto now = Clock::now();
  // Holds the callback of a check pushed out of the queue until the lock is released, since a
  // callback may call check again.
  Done displaced;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      return done(CheckOutcome::Stopped, std::chrono::seconds(1));
    }
    Address& a = addressOf(address, now);
    if (a.blockedUntil > now) {
      const auto wait = roundedUp(a.blockedUntil - now);
      lock.unlock();
      return done(CheckOutcome::BackingOff, wait);
    }
    if (a.active >= options_.perAddress) {
      lock.unlock();
      return done(CheckOutcome::TooManyFromAddress, std::chrono::seconds(1));
    }
    // The arrival number makes keys unique, so the emplace below cannot collide. An address with
    // no failures sorts {0,0,n} for its first check, ahead of its second at {0,1,n} and of another
    // address at {3,0,n}.
    const Order order{a.failures, a.active, arrivals_++};
    if (waiting_.size() >= options_.maxWaiting) {
      // The last in the order gives way to one before it.
      auto worst = std::prev(waiting_.end());
      if (!(order < worst->first)) {
        lock.unlock();
        return done(CheckOutcome::Busy, std::chrono::seconds(1));
      }
      displaced = std::move(worst->second.done);
      const std::string other = std::move(worst->second.address);
      waiting_.erase(worst);
      if (auto it = addresses_.find(other); it != addresses_.end() && it->second.active > 0)
        --it->second.active;
    }
    ++a.active;
    waiting_.emplace(order, Job{address, credentials, deadline, std::move(done)});
  }
  wake_.notify_one();
  if (displaced) displaced(CheckOutcome::Busy, std::chrono::seconds(1));
}

void PasswordChecks::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Job job = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    lock.unlock();
    // This thread's one exception boundary: only an allocation can fail here.
    try {
      CheckOutcome outcome = CheckOutcome::Late;
      // The deadline is tested once, when a thread takes the job; a hash already begun runs to its
      // end.
      if (Clock::now() <= job.deadline)
        outcome = file_.verify(job.credentials) ? CheckOutcome::Accepted : CheckOutcome::Rejected;
      // Recorded before the callback, so a client that asks again as soon as it is answered finds
      // its slot free and its failure counted.
      finished(job.address, outcome, Clock::now());
      job.done(outcome,
               outcome == CheckOutcome::Late ? std::chrono::seconds(1) : std::chrono::seconds(0));
    } catch (const std::exception& e) {
      logLine(std::string("Password check failed: ") + e.what());
    }
    job = Job{};
    lock.lock();
  }
}

void PasswordChecks::finished(const std::string& address, CheckOutcome outcome,
                              Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Address& a = addressOf(address, now);
  if (a.active > 0) --a.active;
  if (outcome == CheckOutcome::Accepted) {
    a.failures = 0;
    a.blockedUntil = {};
  } else if (outcome == CheckOutcome::Rejected) {
    ++a.failures;
    a.lastFailure = now;
    if (a.failures > options_.freeFailures) {
      // With the default options the fifth failure in a row blocks for 1 s, the sixth for 2 s and
      // the tenth for 32 s; the eleventh would give 64 s and is held to 60 s. The limit of 16
      // keeps the shift in range.
      const unsigned doublings = std::min(a.failures - options_.freeFailures - 1, 16u);
      a.blockedUntil =
          now + std::min(options_.firstBackoff * (1u << doublings), options_.maxBackoff);
    }
  }
  // Such a record equals a new one, so dropping it loses nothing and keeps the map small.
  if (a.active == 0 && a.failures == 0) addresses_.erase(address);
  if (addresses_.size() > options_.maxAddresses) forgetSome(now);
}

void PasswordChecks::forgetSome(Clock::time_point now) {
  // Those that stopped failing long ago first; if that is not enough, any that waits for
  // nothing (its next guess is then checked as a first one).
  std::erase_if(addresses_, [&](const auto& e) {
    return e.second.active == 0 && now - e.second.lastFailure > options_.forgetAfter;
  });
  // Records with active checks stay, because finished must still find their count, so the map can
  // remain above its limit for a while.
  for (auto it = addresses_.begin();
       addresses_.size() > options_.maxAddresses && it != addresses_.end();) {
    if (it->second.active == 0)
      it = addresses_.erase(it);
    else
      ++it;
  }
}

// The flag is set and the queue emptied under one lock, so no check can slip in between and go
// unanswered. Must not be called from a Done on a check thread, which would then join itself. A
// second call after the threads have ended returns at once.
void PasswordChecks::stop() {
  std::map<Order, Job> left;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    left.swap(waiting_);
  }
  wake_.notify_all();
  for (auto& [order, job] : left) job.done(CheckOutcome::Stopped, std::chrono::seconds(1));
  left.clear();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace nodeagent::collector

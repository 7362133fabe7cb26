#pragma once
// Password checks for the admission step of a request. bcrypt costs milliseconds of a thread, so
// the checks run on threads of their own, apart from the store queries, with a bounded number
// waiting. Checks wait in the order of their client addresses' recent failures, fewest first
// (and an address's first check before its second), and an address that keeps failing is
// refused before its guesses cost a hash: a flood of guesses from some addresses keeps an agent
// with good credentials waiting at most behind one first guess of each of them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/auth.hpp"

namespace nodeagent::collector {

struct PasswordCheckOptions {
  unsigned threads = 2;
  std::size_t maxWaiting = 256;  // checks waiting for a thread, all addresses together
  std::size_t perAddress = 2;    // checks waiting or running for one address
  unsigned freeFailures = 4;     // failures of an address that cost it nothing...
  std::chrono::milliseconds firstBackoff{1000};  // ...then a wait after each, doubled each time...
  std::chrono::milliseconds maxBackoff{60000};   // ...up to this
  std::chrono::seconds forgetAfter{600};  // an address without a failure this long starts over
  std::size_t maxAddresses = 10000;       // addresses with failures remembered
};

enum class CheckOutcome {
  Accepted,
  Rejected,            // wrong user or password
  BackingOff,          // the address failed too often of late: not checked
  TooManyFromAddress,  // the address has perAddress checks waiting or running
  Busy,                // no place to wait (or one taken by a client with fewer failures)
  Late,                // waited past its deadline: not checked
  Stopped,
};

class PasswordChecks {
 public:
  using Clock = std::chrono::steady_clock;
  // The outcome, and for a refusal how long the client had better wait before asking again.
  using Done = std::function<void(CheckOutcome, std::chrono::seconds retryAfter)>;

  PasswordChecks(PasswordFile& file, PasswordCheckOptions options);
  ~PasswordChecks();
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // Decides CREDENTIALS sent from the client ADDRESS: at once when remembered from a recent
  // check or refused for the address's failures or lack of room, else on a check thread, not
  // after DEADLINE. DONE is called once, on this thread or a check thread.
  void check(const std::string& address, const Credentials& credentials, Clock::time_point deadline,
             Done done);

  // Answers what waits with Stopped, lets the running checks end and ends the threads.
  void stop();

 private:
  struct Address {
    unsigned failures = 0;
    Clock::time_point lastFailure{};
    Clock::time_point blockedUntil{};
    std::size_t active = 0;  // waiting or running
  };
  struct Job {
    std::string address;
    Credentials credentials;
    Clock::time_point deadline;
    Done done;
  };
  // Fewest failures first, then an address's first check before its second, then first come.
  struct Order {
    unsigned failures = 0;
    std::size_t earlier = 0;  // checks of the same address waiting or running before this one
    std::uint64_t arrival = 0;
    auto operator<=>(const Order&) const = default;
  };

  void run();
  Address& addressOf(const std::string& address, Clock::time_point now);  // with mutex_ held
  void finished(const std::string& address, CheckOutcome outcome, Clock::time_point now);
  void forgetSome(Clock::time_point now);  // with mutex_ held

  PasswordFile& file_;
  const PasswordCheckOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Order, Job> waiting_;
  std::uint64_t arrivals_ = 0;
  std::unordered_map<std::string, Address> addresses_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nodeagent::collector

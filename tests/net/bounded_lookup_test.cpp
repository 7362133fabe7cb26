// The bounded lookup with a resolver that answers only when the test lets it: callers leave at
// their deadline, share the lookup under way, and a late answer reaches nobody who has left.

#include "net/bounded_lookup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace nodeagent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

LookupAnswer answerWith(const std::string& ipv4) {
  LookupAnswer answer;
  LookupAddress address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, ipv4.c_str(), &in->sin_addr);
  address.length = sizeof(sockaddr_in);
  answer.addresses.push_back(address);
  return answer;
}

// Stands in for getaddrinfo: every call waits until the test answers its name.
class HeldResolver {
 public:
  HeldResolver() {
    replaceResolverForTesting([this](const std::string& host) { return resolve(host); });
  }
  ~HeldResolver() {
    {
      std::lock_guard lock(mutex_);
      releasedAll_ = true;
    }
    changed_.notify_all();
    // The threads left behind use this object until their calls return.
    const auto until = Clock::now() + 10s;
    while (lookupsUnderWay() != 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    replaceResolverForTesting({});
  }

  void answer(const std::string& host, LookupAnswer answer) {
    {
      std::lock_guard lock(mutex_);
      answers_[host] = std::move(answer);
    }
    changed_.notify_all();
  }
  int calls(const std::string& host) {
    std::lock_guard lock(mutex_);
    return calls_[host];
  }

 private:
  LookupAnswer resolve(const std::string& host) {
    std::unique_lock lock(mutex_);
    ++calls_[host];
    changed_.wait(lock, [&] { return releasedAll_ || answers_.count(host) != 0; });
    auto it = answers_.find(host);
    if (it != answers_.end()) return it->second;
    LookupAnswer none;
    none.status = EAI_AGAIN;
    return none;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, LookupAnswer> answers_;
  std::map<std::string, int> calls_;
  bool releasedAll_ = false;
};

// Waits (bounded) for a condition that another thread brings about.
template <class Condition>
bool eventually(Condition condition) {
  const auto until = Clock::now() + 10s;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BoundedLookup, CallersLeaveAtTheirDeadlineAndShareTheLookupUnderWay) {
  HeldResolver resolver;
  EXPECT_FALSE(lookUpName("node.test", Clock::now() + 50ms));
  EXPECT_FALSE(lookUpName("node.test", Clock::now() + 50ms));
  std::atomic<int> hooks{0};
  auto pending = startLookup("node.test", [&] { ++hooks; });
  EXPECT_FALSE(answerOf(*pending));
  EXPECT_EQ(resolver.calls("node.test"), 1);
  EXPECT_EQ(lookupsUnderWay(), 1u);

  // Another name has a lookup of its own.
  EXPECT_FALSE(lookUpName("proxy.test", Clock::now()));
  EXPECT_EQ(lookupsUnderWay(), 2u);

  // A caller still waiting gets the answer as it comes.
  auto waiting =
      std::async(std::launch::async, [] { return lookUpName("node.test", Clock::now() + 30s); });
  std::this_thread::sleep_for(50ms);  // to let it start waiting; were it late, it would ask anew
  resolver.answer("node.test", answerWith("192.0.2.7"));
  auto answer = waiting.get();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok());
  ASSERT_EQ(answer->addresses.size(), 1u);
  EXPECT_EQ(answer->addresses[0].text(), "192.0.2.7");
  EXPECT_TRUE(eventually([&] { return hooks == 1; }));
  ASSERT_TRUE(answerOf(*pending));
  EXPECT_EQ(answerOf(*pending)->addresses.size(), 1u);
  EXPECT_TRUE(eventually([] { return lookupsUnderWay() == 1; }));  // proxy.test's
}

TEST(BoundedLookup, ALateAnswerReachesNobodyWhoLeft) {
  HeldResolver resolver;
  // The hook of a caller that has gone: it may run, but finds nothing to wake.
  auto waiter = std::make_shared<int>(0);
  std::weak_ptr<int> gone = waiter;
  std::atomic<bool> hookRan{false};
  std::atomic<bool> woke{false};
  startLookup("collector.test", [gone, &hookRan, &woke] {
    if (auto alive = gone.lock()) woke = true;
    hookRan = true;
  });
  waiter.reset();
  EXPECT_FALSE(lookUpName("collector.test", Clock::now() + 20ms));

  LookupAnswer missing;
  missing.status = EAI_NONAME;
  resolver.answer("collector.test", missing);
  ASSERT_TRUE(eventually([&] { return hookRan.load(); }));
  EXPECT_FALSE(woke);
  EXPECT_TRUE(eventually([] { return lookupsUnderWay() == 0; }));

  // The answer is not kept: the next caller asks again, and now gets its own answer.
  resolver.answer("collector.test", answerWith("192.0.2.9"));
  auto again = lookUpName("collector.test", Clock::now() + 10s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ok());
  EXPECT_EQ(resolver.calls("collector.test"), 2);
}

TEST(BoundedLookup, FailuresComeBackAsTheResolverGaveThem) {
  HeldResolver resolver;
  LookupAnswer missing;
  missing.status = EAI_NONAME;
  missing.addresses = answerWith("192.0.2.1").addresses;  // dropped: a failed answer has none
  resolver.answer("missing.test", missing);
  auto answer = lookUpName("missing.test", Clock::now() + 10s);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok());
  EXPECT_EQ(answer->status, EAI_NONAME);
  EXPECT_TRUE(answer->addresses.empty());
}

// Through getaddrinfo itself: localhost comes from the hosts file, no name server is asked.
TEST(BoundedLookup, SystemResolverGivesAddressesWithoutPort) {
  auto answer = lookUpName("localhost", Clock::now() + 10s);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok()) << answer->status;
  ASSERT_FALSE(answer->addresses.empty());
  for (const auto& address : answer->addresses) {
    EXPECT_TRUE(address.text() == "127.0.0.1" || address.text() == "::1") << address.text();
    const auto port = address.family() == AF_INET
                          ? reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port
                          : reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port;
    EXPECT_EQ(port, 0);
  }
}

}  // namespace
}  // namespace nodeagent

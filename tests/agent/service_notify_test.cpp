#include "agent/service_notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ServiceNotifier, OnlyANonEmptyNotifySocketAsksForNotifications) {
  EXPECT_EQ(ServiceNotifier::fromEnvironment(envOf({})), nullptr);
  EXPECT_EQ(ServiceNotifier::fromEnvironment(envOf({{"NOTIFY_SOCKET", ""}})), nullptr);
  EXPECT_NE(ServiceNotifier::fromEnvironment(envOf({{"NOTIFY_SOCKET", "/run/x"}})), nullptr);
}

TEST(ServiceNotifier, AddressesThatCanNotBeSentToFailTheSend) {
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"relative/notify.sock", "NOTIFY_SOCKET is neither an absolute path nor an abstract name"},
      {"", "NOTIFY_SOCKET is neither an absolute path nor an abstract name"},
      {"/" + std::string(107, 'x'), "NOTIFY_SOCKET is too long"},
      {"@" + std::string(108, 'x'), "NOTIFY_SOCKET is too long"},
      {"/no/such/dir/notify.sock", "send to /no/such/dir/notify.sock: no such file or directory"},
  };
  for (const Case& c : cases) {
    ServiceNotifier notifier(c.address);
    auto sent = notifier.send("READY=1");
    ASSERT_FALSE(sent) << c.address;
    EXPECT_EQ(sent.error(), c.error);
  }
}

// A listener that never reads: once its queue is full the send fails at once rather than waits.
TEST(ServiceNotifier, AFullQueueFailsTheSendInsteadOfWaiting) {
  test::TempDir dir;
  const std::string path = (dir.path() / "notify.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ServiceNotifier notifier(path);
  auto firstFailure = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    for (int i = 0; i < 10000; ++i) {
      auto sent = notifier.send("WATCHDOG=1");
      if (!sent) return sent.error();
    }
    return std::nullopt;
  });
  if (firstFailure.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "a send waits for the listener";
    char buf[64];
    while (firstFailure.wait_for(10ms) != std::future_status::ready) {
      while (::recv(listener, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    }
  }
  EXPECT_EQ(firstFailure.get(), "send to " + path + ": resource temporarily unavailable");
  // The datagrams that went out are whole messages.
  char buf[64];
  ssize_t n = ::recv(listener, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "WATCHDOG=1");
  ::close(listener);
}

TEST(WatchdogTimeout, IsReadForThisProcessOnly) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::chrono::microseconds> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{{"WATCHDOG_USEC", "180000000"}}, 180s},
      {{{"WATCHDOG_USEC", "180000000"}, {"WATCHDOG_PID", "4242"}}, 180s},
      {{{"WATCHDOG_USEC", "180000000"}, {"WATCHDOG_PID", "4243"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "180000000"}, {"WATCHDOG_PID", "x"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "0"}}, std::nullopt},
      {{{"WATCHDOG_USEC", ""}}, std::nullopt},
      {{{"WATCHDOG_USEC", "-5"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "18s"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "99999999999999999999"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchdogTimeout(envOf(c.env), 4242), c.expected)
        << (c.env.count("WATCHDOG_USEC") ? c.env.at("WATCHDOG_USEC") : "(unset)");
  }
}

}  // namespace
}  // namespace nodeagent

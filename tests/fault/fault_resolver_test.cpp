// The built agent where no name resolves: in a network namespace of its own whose name server
// takes every query and answers none. Every peer is named, so each of the cycle's three bounded
// waits (public address, node call, report) is spent in name resolution. Seen from outside, by
// the queries reaching the name server and the agent's lines: each wait ends at its own bound,
// the cycle logs one report line, and the agent goes on.
//
// The test binary is also the launcher: run as
//   fault_resolver_test --silent-resolver SOCKET AGENT ARGS...
// it enters the namespaces, hands the name server's socket to the test over the Unix socket
// SOCKET, and becomes the agent.

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/silent_resolver.hpp"
#include "support/fault_agent.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent::test {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLauncherFlag = "--silent-resolver";
constexpr int kUnsupported = 77;

// The documented bounds, in seconds, and the slack added for a slow (sanitized) build.
constexpr double kCpuSample = 1;
constexpr double kEcho = 10;
constexpr double kNodeCall = 30;
constexpr double kReport = 30;
constexpr double kSlack = 2.5;

// ------------------------------------------------------------------------------------------
// The launcher.

bool sendDescriptor(const char* path, int fd) {
  const int link = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (link < 0 || ::connect(link, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return false;
  char byte = 'r';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  const bool sent = ::sendmsg(link, &message, MSG_NOSIGNAL) == 1;
  ::close(link);
  return sent;
}

int launch(int argc, char** argv) {
  if (argc < 4) return 2;
  auto refuse = [](const std::string& why) {
    std::fprintf(stderr, "silent resolver: %s\n", why.c_str());
    return kUnsupported;
  };
  if (::unshare(CLONE_NEWNET) != 0)
    return refuse("no network namespace: " + std::string(std::strerror(errno)));
  // The lookups last minutes: far beyond every bound of the agent.
  test::SilentResolver resolver = test::enterSilentResolver("options timeout:30 attempts:2\n");
  if (resolver.socket < 0) return refuse(resolver.failure);
  if (!sendDescriptor(argv[2], resolver.socket)) return refuse("cannot hand the socket over");
  ::close(resolver.socket);
  ::execv(argv[3], argv + 3);
  std::perror("execv");
  return 127;
}

// ------------------------------------------------------------------------------------------
// The test's side.

std::string selfPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

// A listening Unix socket at PATH that receives one descriptor.
class DescriptorInbox {
 public:
  explicit DescriptorInbox(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
  }
  ~DescriptorInbox() { ::close(listener_); }

  // The descriptor, or -1 when none came within TIMEOUT.
  int receive(std::chrono::milliseconds timeout) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return -1;
    const int link = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (link < 0) return -1;
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    int fd = -1;
    if (::recvmsg(link, &message, MSG_CMSG_CLOEXEC) == 1) {
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      if (header != nullptr && header->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    }
    ::close(link);
    return fd;
  }

 private:
  int listener_ = -1;
};

// Reads the queries that reach the silent name server and notes when each name was first asked.
class QueryLog {
 public:
  explicit QueryLog(int fd) : fd_(fd), reader_([this] { run(); }) {}
  ~QueryLog() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

  // When NAME was first asked for after FROM.
  std::optional<Clock::time_point> firstAsked(const std::string& name,
                                              Clock::time_point from = {}) const {
    std::lock_guard lock(mutex_);
    auto it = asked_.find(name);
    if (it == asked_.end()) return std::nullopt;
    for (const auto& at : it->second)
      if (at > from) return at;
    return std::nullopt;
  }

 private:
  // The question's name: length-prefixed labels after the 12-byte header.
  static std::string questionName(const unsigned char* packet, std::size_t size) {
    std::string name;
    for (std::size_t at = 12; at < size && packet[at] != 0;) {
      const std::size_t length = packet[at];
      if (length > 63 || at + 1 + length > size) return "";
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(packet + at + 1), length);
      at += 1 + length;
    }
    return name;
  }

  void run() {
    unsigned char packet[1500];
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
      if (n <= 0) continue;
      const auto at = Clock::now();
      const std::string name = questionName(packet, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      asked_[name].push_back(at);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Clock::time_point>> asked_;
  std::thread reader_;
};

double between(Clock::time_point from, Clock::time_point to) { return Seconds(to - from).count(); }

TEST(FaultResolver, SilentNameServerCostsEachWaitItsOwnBound) {
  test::TempDir dir;
  const std::string inboxPath = dir.str() + "/resolver.sock";
  DescriptorInbox inbox(inboxPath);
  const std::string collector = "http://collector.invalid:8080";
  AgentRun agent(
      selfPath(),
      {std::string(kLauncherFlag), inboxPath, NODE_AGENT_BINARY, "-name-tag", "fault", "-interval",
       "2s", "-server", collector, "-local-rpc", "http://node.invalid:8545"},
      {"TZ=UTC", "PUBLIC_IP_URL=http://echo.invalid/?format=text"});
  const int nameServer = inbox.receive(20s);
  if (nameServer < 0) {
    agent.waitExit(5s);
    if (agent.status() && WIFEXITED(*agent.status()) &&
        WEXITSTATUS(*agent.status()) == kUnsupported)
      GTEST_SKIP() << "no silent name server here: " << agent.partial()
                   << (agent.lines().empty() ? "" : agent.lines().front().text);
    FAIL() << "the launcher handed no socket over; the agent " << agent.describeEnd();
  }
  QueryLog queries(nameServer);

  ASSERT_TRUE(agent.waitForLines(2, 20s)) << "no start lines; the agent " << agent.describeEnd();
  const double limit = kCpuSample + kEcho + kNodeCall + kReport + 4 * kSlack;
  ASSERT_TRUE(agent.waitForLines(3, Seconds(limit)))
      << "no report line within " << limit << " s; the agent "
      << (agent.alive() ? "runs" : agent.describeEnd());
  const auto lines = agent.lines();
  const auto end = lines[2].at;
  // The next cycle follows at once after the overrun (after its CPU sample); the agent is still
  // there for it while the lookups left behind run on.
  std::this_thread::sleep_for(Seconds(kCpuSample + kSlack));
  EXPECT_TRUE(agent.alive()) << "the agent " << agent.describeEnd();
  // Two start lines and one report line: nothing else (no sanitizer's report either).
  EXPECT_EQ(agent.lines().size(), 3u) << agent.lines().back().text;
  agent.kill();

  EXPECT_EQ(lines[2].text.substr(std::min<std::size_t>(20, lines[2].text.size())),
            "Failed to report to server: failed to post to server: Post \"" + collector +
                "/api/report\": no final answer within the exchange time limit of 30s");

  // The cycle's waits, one after another, each ending at its own bound.
  const auto echo = queries.firstAsked("echo.invalid");
  const auto node = queries.firstAsked("node.invalid");
  const auto report = queries.firstAsked("collector.invalid");
  ASSERT_TRUE(echo && node && report) << "a name was never asked for";
  const double echoWait = between(*echo, *node);
  const double nodeWait = between(*node, *report);
  const double reportWait = between(*report, end);
  std::printf("public address %.2f s, node call %.2f s, report %.2f s, then line %s\n", echoWait,
              nodeWait, reportWait, lines[2].text.c_str());
  EXPECT_GT(echoWait, kEcho - 0.3);
  EXPECT_LT(echoWait, kEcho + kSlack);
  EXPECT_GT(nodeWait, kNodeCall - 0.3);
  EXPECT_LT(nodeWait, kNodeCall + kSlack);
  EXPECT_GT(reportWait, kReport - 0.3);
  EXPECT_LT(reportWait, kReport + kSlack);
  EXPECT_LT(between(lines[1].at, end), kCpuSample + kEcho + kNodeCall + kReport + kSlack);
  EXPECT_TRUE(queries.firstAsked("echo.invalid", end)) << "the next cycle did not start at once";
}

}  // namespace
}  // namespace nodeagent::test

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == nodeagent::test::kLauncherFlag)
    return nodeagent::test::launch(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

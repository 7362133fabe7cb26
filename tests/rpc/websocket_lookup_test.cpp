// The WebSocket dialer's name lookups are held to the connect limit when the name server never
// answers. Each case runs in a child with a network namespace of its own and a private mount
// namespace whose resolv.conf names a UDP listener on the namespace's loopback; nothing leaves
// the machine. The child copies only the forking thread, so this process starts no streaming
// transport of its own before forking.

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>

#include "net/bounded_lookup.hpp"
#include "net/url.hpp"
#include "rpc/websocket_stream.hpp"
#include "support/fake_ws_node.hpp"
#include "support/netns_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_network.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSkip = "skip: ";

// A name server on 127.0.0.1:53 that answers "node.example" with 127.0.0.1 (A) and nothing
// (AAAA) while ANSWERING holds, and otherwise reads queries and never replies.
class NameServer {
 public:
  NameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (bound_) std::thread([this] { serve(); }).detach();  // ends with the child
  }
  bool bound() const { return bound_; }
  std::atomic<bool> answering{false};

 private:
  void serve() {
    unsigned char query[512];
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12 || !answering) continue;
      // The question: labels up to the empty one, then type and class.
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && query[at] != 0) at += 1 + query[at];
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      const bool typeA = query[at + 1] == 0 && query[at + 2] == 1;
      std::string reply(reinterpret_cast<char*>(query), at + 5);
      reply[2] = static_cast<char>(0x81);  // an answer, recursion desired
      reply[3] = static_cast<char>(0x80);  // recursion available, no error
      const char counts[] = {0, 1, 0, static_cast<char>(typeA ? 1 : 0), 0, 0, 0, 0};
      reply.replace(4, 8, counts, 8);
      if (typeA) {
        const char record[] = {'\xc0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        reply.append(record, sizeof record);
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
  int fd_ = -1;
  bool bound_ = false;
};

// In the child: the loopback up, and resolv.conf and nsswitch.conf from DIR in place of the
// system's, seen by this process alone. An empty text, or why not (starting with kSkip when the
// machine refuses).
std::string isolateResolver(const test::TempDir& dir) {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string(kSkip) + "no mount namespace: " + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string(kSkip) + "mounts cannot be made private: " + std::strerror(errno);
  }
  for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
    const std::string target = std::string("/etc/") + name;
    if (::mount((dir.str() + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string(kSkip) + "cannot bind-mount over " + target + ": " + std::strerror(errno);
    }
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) return std::string(kSkip) + "the loopback cannot be brought up";
  return "";
}

Result<std::unique_ptr<RpcTransport>> openWs(const std::string& endpoint,
                                             const StreamTimings& timings,
                                             NetworkContext& net = test::plainNetwork()) {
  auto url = parseUrl(endpoint);
  if (!url) return Error{"bad test URL: " + url.error()};
  return openWebSocketTransport(net, *url, timings);
}

std::string request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"eth_blockNumber"})";
}

class SilentResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system's own retries would hold a lookup far past the limit: 30 s per try, five tries.
    dir_.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    dir_.write("nsswitch.conf", "hosts: files dns\n");
    timings_.connect = 1s;
  }

  // Runs BODY in the child once its resolver is in place with a name server there.
  void inChild(const std::function<std::string(NameServer&)>& body) {
    test::NetnsOutcome outcome = test::runInEmptyNetns([&]() -> std::string {
      std::string isolated = isolateResolver(dir_);
      if (!isolated.empty()) return isolated;
      // Left to the child's end, as is its thread.
      auto* server = new NameServer;
      if (!server->bound()) return std::string(kSkip) + "no name server can listen on 127.0.0.1:53";
      return body(*server);
    });
    if (outcome.unsupported) GTEST_SKIP() << "no network namespace can be made here";
    if (outcome.output.rfind(kSkip, 0) == 0) GTEST_SKIP() << outcome.output;
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.output, "");
  }

  test::TempDir dir_;
  StreamTimings timings_;
};

// Start-up, for the node's name and for a proxy's.
TEST_F(SilentResolverTest, StartUpEndsWithinTheConnectLimit) {
  struct Case {
    const char* proxy;  // HTTP_PROXY, or nullptr for none
    std::string error;
  };
  const std::vector<Case> cases = {
      {nullptr, "dial tcp: lookup node.example: timed out after 1s"},
      {"http://proxy.example:3128",
       "proxyconnect tcp: dial tcp: lookup proxy.example: timed out after 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy ? c.proxy : "no proxy");
    inChild([&](NameServer&) -> std::string {
      // Left to the child's end, like the name server: a stuck dial may still hold it.
      auto* net = new NetworkContext(c.proxy ? test::fakeEnv({{"HTTP_PROXY", c.proxy}})
                                             : test::fakeEnv({}));
      std::ostringstream problems;
      for (int attempt = 0; attempt < 2; ++attempt) {
        const auto started = Clock::now();
        auto transport = openWs("ws://node.example:8546/", timings_, *net);
        const auto took = Clock::now() - started;
        if (transport.ok())
          problems << "attempt " << attempt << " connected; ";
        else if (transport.error() != c.error)
          problems << "attempt " << attempt << ": " << transport.error() << "; ";
        if (took > 3s) problems << "attempt " << attempt << " took " << (took / 1ms) << " ms; ";
      }
      // The second attempt waited for the first one's lookup, which is still stuck.
      if (lookupsUnderWay() != 1) problems << lookupsUnderWay() << " lookups under way; ";
      return problems.str();
    });
  }
}

// The stream is opened while the name server answers; it then falls silent and the node goes
// away: every re-establishment ends within the connect limit, and the stuck lookups do not pile up.
TEST_F(SilentResolverTest, ReEstablishmentEndsWithinTheConnectLimit) {
  inChild([&](NameServer& server) -> std::string {
    server.answering = true;
    nodeagent::test::FakeWsNode node;
    auto transport = openWs("ws://node.example:" + std::to_string(node.port()) + "/", timings_);
    if (!transport.ok()) return "opening: " + transport.error();
    auto first = (*transport)->roundTrip(request(1), "1", 5s);
    if (!first.ok()) return "first call: " + first.error();

    server.answering = false;
    node.stop();
    if (!node.waitFor([&] { return node.ended() == 1; })) return "the stream did not end";
    std::ostringstream problems;
    for (int id = 2; id <= 4; ++id) {
      const auto started = Clock::now();
      auto answer = (*transport)->roundTrip(request(id), std::to_string(id), 10s);
      const auto took = Clock::now() - started;
      if (answer.ok())
        problems << "call " << id << " answered; ";
      else if (answer.error() != "dial tcp: lookup node.example: timed out after 1s") {
        problems << "call " << id << ": " << answer.error() << "; ";
      }
      if (took > 3s) problems << "call " << id << " took " << (took / 1ms) << " ms; ";
    }
    if (lookupsUnderWay() != 1) problems << lookupsUnderWay() << " lookups under way; ";
    return problems.str();
  });
}

}  // namespace
}  // namespace nodeagent

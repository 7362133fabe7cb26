/*
 * Checks how address bytes are written as text and which local address is reported as the private
 * one. The text cases need no network. The address tests compare the result with what the kernel
 * chooses for a route, first on the host as it is and then in separate network namespaces with no
 * route or with a single one. Repeated calls are bracketed by descriptor counts to show that no
 * socket stays open.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "metrics/address.hpp"
#include "support/netns_child.hpp"
#include "types/unique_fd.hpp"

namespace nodeagent {
namespace {

// The byte count decides the form: 4 bytes are IPv4, 16 are IPv6, and the 3-byte case gives an
// empty string. IPv4-mapped addresses are written dotted. In the other IPv6 cases groups are lower
// case without leading zeros, so the bytes 00 0F become "f" and 0F 00 become "f00".
TEST(IpAddressText, WritesIPv4DottedAndIPv6InItsCanonicalForm) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* expected;
  } cases[] = {
      {{192, 0, 2, 10}, "192.0.2.10"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {{10, 0, 100, 7}, "10.0.100.7"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10}, "192.0.2.10"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      // The first of two equally long zero runs is shortened.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      // The longest run wins even when it comes later.
      {{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}, "1:0:0:2::3"},
      // A single zero group stays.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0xAB, 0xCD, 0x00, 0x0F, 0x0F, 0x00, 0, 0x10, 0xff, 0xff, 1, 2, 3, 4, 5, 6},
       "abcd:f:f00:10:ffff:102:304:506"},
      // IPv4-compatible (not mapped) stays IPv6.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 10}, "::c000:20a"},
      {{1, 2, 3}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ipAddressText(c.bytes), c.expected) << c.expected;
}

// Listing the directory opens a descriptor of its own, which is counted as well. That adds the
// same amount to each count, so only comparisons between two results are meaningful.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(PrivateIP, IsTheSourceAddressTheKernelPicksForTheRoute) {
  // The same question asked directly: connecting a datagram socket sends nothing.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ASSERT_EQ(::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr), 1);
  // Stays the expected value if connecting fails, so the test also holds on a host without a route
  // to the target.
  std::string expected = "unknown";
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Connecting made the kernel choose a route and bind the socket to a source address, which is
    // read back here.
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    char text[INET_ADDRSTRLEN];
    ASSERT_NE(::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text), nullptr);
    expected = text;
  }
  EXPECT_EQ(getPrivateIP(), expected);

  // The test's own socket is still open now and at the second count, so it cancels out. Fifty
  // calls would turn a leak of one descriptor per call into a difference of fifty.
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 50; ++i) (void)getPrivateIP();
  EXPECT_EQ(openDescriptors(), before);
}

TEST(PrivateIP, IsUnknownWithoutAnyRouteAndLeavesNoSocketOpen) {
  // The body reports through its returned string, which is checked as outcome.output afterwards:
  // empty means success and other text names the problem.
  test::NetnsOutcome outcome = test::runInEmptyNetns([]() -> std::string {
    const std::size_t before = openDescriptors();
    for (int i = 0; i < 50; ++i) {
      std::string ip = getPrivateIP();
      if (ip != "unknown") return "got " + ip;
    }
    if (openDescriptors() != before) return "a socket was left open";
    return "";
  });
  if (outcome.unsupported) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.output, "");
}

TEST(PrivateIP, IsTheAddressOfTheInterfaceTheDefaultRouteLeavesBy) {
  // A namespace whose only way out is a veth link at 192.0.2.10; nothing is ever sent on it.
  test::NetnsOutcome outcome = test::runInEmptyNetns([]() -> std::string {
    // The steps are chained because each needs the earlier ones: the route's gateway is reachable
    // only once v0 has its address and is up. Both ends are brought up since a veth link has no
    // carrier while its peer is down. A failure at any step gives a nonzero status, which is
    // treated as a reason to skip.
    if (std::system("ip link add v0 type veth peer name v1 && ip addr add 192.0.2.10/24 dev v0 &&"
                    " ip link set v0 up && ip link set v1 up &&"
                    " ip route add default via 192.0.2.1 dev v0 2>/dev/null") != 0) {
      return "skip";
    }
    std::string ip = getPrivateIP();
    return ip == "192.0.2.10" ? "" : "got " + ip;
  });
  if (outcome.unsupported || outcome.output == "skip") {
    GTEST_SKIP() << "no network namespace with a veth link can be made here";
  }
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.output, "");
}

}  // namespace
}  // namespace nodeagent

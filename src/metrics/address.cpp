/*
 * Turns raw address bytes into text and finds the host's outbound IPv4 address by asking the
 * kernel which source address it would use. ipAddressText picks the format by length and prefix;
 * the two local formatters do no length check and rely on it for that. getPrivateIP passes the
 * socket's local address through the same function.
 */
#include "metrics/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "types/text.hpp"
#include "types/unique_fd.hpp"

namespace nodeagent {

namespace {

std::string dottedDecimal(const std::uint8_t* b) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

std::string ipv6Text(const std::uint8_t* b) {
  std::uint16_t groups[8];
  // High byte first, whatever the host's byte order: 0x20, 0x01 gives 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first of equal runs wins: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  if (bestLength < 2) bestStart = -1;  // a single zero group is never shortened

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i supplies the last step: a run of 3 from group 2 resumes at 5.
      i += bestLength - 1;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = groups[i] >> shift & 0xf;
      // Skips leading zeros but keeps the last digit, so 0x0a0b gives "a0b" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        out += kLowerHexDigits[digit];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

std::string ipAddressText(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) return dottedDecimal(bytes.data());
  if (bytes.size() != 16) return "";
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return dottedDecimal(bytes.data() + 12);
  }
  return ipv6Text(bytes.data());
}

std::string getPrivateIP() {
  static constexpr const char* kUnknown = "unknown";
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return kUnknown;

  // Connecting a datagram socket sends nothing: the kernel only picks the route and, with it,
  // the source address.
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(80);
  destination.sin_addr.s_addr = htonl(0x08080808);  // 8.8.8.8
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&destination), sizeof destination) !=
      0) {
    return kUnknown;
  }

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return kUnknown;

  std::string text;
  // The length shows how much the kernel filled in, so it is checked before the cast.
  if (local.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&local);
    text =
        ipAddressText(std::span(reinterpret_cast<const std::uint8_t*>(&in4->sin_addr.s_addr), 4));
  } else if (local.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
    text = ipAddressText(std::span(in6->sin6_addr.s6_addr, 16));
  }
  // Text is still empty here when neither branch matched.
  return text.empty() ? kUnknown : text;
}

}  // namespace nodeagent

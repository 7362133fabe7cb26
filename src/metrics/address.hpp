#pragma once
// The host's private address (of the outbound interface) and the text form of addresses.

#include <cstdint>
#include <span>
#include <string>

namespace nodeagent {

// The local address the kernel picks for a UDP socket connected to 8.8.8.8:80, or "unknown".
std::string getPrivateIP();

// Text form of an address in network byte order: 4 bytes as dotted decimal; 16 bytes as dotted
// decimal when IPv4-mapped (::ffff:a.b.c.d), else RFC 5952 (lower-case hex, no leading zeros, the
// first longest run of two or more zero groups as "::"). Empty for any other length.
std::string ipAddressText(std::span<const std::uint8_t> bytes);

}  // namespace nodeagent

#pragma once
// The host's private (outbound interface) and public (as an echo service sees it) addresses.

#include <string>

namespace nodeagent {

// The local address the kernel picks for a UDP socket connected to 8.8.8.8:80, or "unknown".
std::string getPrivateIP();

// The echo service's trimmed answer body (any status), or "unknown" without a usable answer.
std::string getPublicIP();

}  // namespace nodeagent

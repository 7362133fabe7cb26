#pragma once
// The host's public address, as an echo service sees it.

#include <string>

#include "net/network_context.hpp"

namespace nodeagent {

// The echo service's trimmed answer body (any status), or "unknown" without a usable answer.
// The service is PUBLIC_IP_URL from NET's environment when set and not empty.
std::string getPublicIP(NetworkContext& net);

}  // namespace nodeagent

#pragma once
// The host's public address, as an echo service sees it.

#include <string>

namespace nodeagent {

// The echo service's trimmed answer body (any status), or "unknown" without a usable answer.
std::string getPublicIP();

}  // namespace nodeagent

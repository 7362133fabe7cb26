#pragma once
// Delivers one status to the collecting server: POST SERVER_URL + "/api/report", 200 or failure.

#include <string_view>

#include "net/network_context.hpp"
#include "types/node_status.hpp"
#include "types/result.hpp"

namespace nodeagent {

// Errors: "failed to marshal status: ...", "failed to post to server: ...",
// "server returned status: %d".
Result<void> reportToServer(NetworkContext& net, NodeStatus status, std::string_view serverURL);

}  // namespace nodeagent

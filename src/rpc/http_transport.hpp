#pragma once
// The HTTP node transport: one POST per call through the HTTP client.

#include <memory>
#include <string>

#include "net/network_context.hpp"
#include "rpc/node_client.hpp"
#include "types/result.hpp"

namespace nodeagent {

// Sends nothing now; every call is its own exchange with ENDPOINT.
// NET outlives the transport.
std::unique_ptr<RpcTransport> makeHttpTransport(NetworkContext& net, std::string endpoint);

}  // namespace nodeagent

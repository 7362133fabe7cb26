#pragma once
// The HTTP node transport: one POST per call through the HTTP client.

#include <memory>
#include <string>

#include "rpc/node_client.hpp"
#include "types/result.hpp"

namespace nodeagent {

// Sends nothing now; every call is its own exchange with ENDPOINT.
std::unique_ptr<RpcTransport> makeHttpTransport(std::string endpoint);

}  // namespace nodeagent

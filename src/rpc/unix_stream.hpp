#pragma once
// The Unix domain socket node transport (an endpoint without a scheme is a socket path).

#include <memory>
#include <string>

#include "rpc/node_client.hpp"
#include "rpc/stream_timings.hpp"
#include "types/result.hpp"

namespace nodeagent {

// Connects now (bounded by the connect limit) and re-establishes on the next write after a loss.
Result<std::unique_ptr<RpcTransport>> openUnixTransport(std::string path,
                                                        const StreamTimings& timings);
Result<std::unique_ptr<RpcTransport>> openUnixTransport(std::string path);

}  // namespace nodeagent

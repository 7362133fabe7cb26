#pragma once
// The WebSocket node transport (ws: and wss:, through a proxy when one is chosen).

#include <memory>
#include <string>

#include "net/url.hpp"
#include "rpc/node_client.hpp"
#include "rpc/stream_timings.hpp"
#include "types/result.hpp"

namespace nodeagent {

// Connects now (bounded by the connect limit) and re-establishes on the next write after a loss.
Result<std::unique_ptr<RpcTransport>> openWebSocketTransport(const Url& url,
                                                             const StreamTimings& timings);
Result<std::unique_ptr<RpcTransport>> openWebSocketTransport(const Url& url);

}  // namespace nodeagent

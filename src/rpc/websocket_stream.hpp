#pragma once
// The WebSocket node transport (ws: and wss:, through a proxy when one is chosen).

#include <memory>
#include <string>

#include "net/network_context.hpp"
#include "net/url.hpp"
#include "rpc/node_client.hpp"
#include "rpc/stream_timings.hpp"
#include "types/result.hpp"

namespace nodeagent {

// Connects now (bounded by the connect limit) and re-establishes on the next write after a loss.
// The proxy choice and trusted roots are NET's, borrowed from the I/O thread; NET outlives the
// transport.
Result<std::unique_ptr<RpcTransport>> openWebSocketTransport(NetworkContext& net, const Url& url,
                                                             const StreamTimings& timings);
Result<std::unique_ptr<RpcTransport>> openWebSocketTransport(NetworkContext& net, const Url& url);

}  // namespace nodeagent

#pragma once
// The streaming node transports (WebSocket, Unix domain socket, standard streams) with their time
// limits spelled out, so that tests can shorten them. connectNode uses the factories of
// transports.hpp, which take the defaults below.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "net/url.hpp"
#include "rpc/node_client.hpp"
#include "types/result.hpp"

namespace nodeagent {

struct StreamTimings {
  // Connect and handshake together, at start-up and on every re-establishment.
  std::chrono::milliseconds connect{10000};
  // One write of a request or an error reply (standard streams have none).
  std::chrono::milliseconds write{10000};
  // WebSocket keep-alive: idle time after the last request written before a ping is sent...
  std::chrono::milliseconds keepAlive{30000};
  // ...the limit on writing that ping...
  std::chrono::milliseconds pingWrite{5000};
  // ...and how long the node has to answer it with a pong before the stream counts as lost.
  std::chrono::milliseconds pongWait{30000};
  // Writing a close frame (the node's close echoed, or ours for an over-long message).
  std::chrono::milliseconds closeWrite{1000};
  // Largest WebSocket message, and largest JSON value on a byte stream.
  std::size_t maxMessage = 33554432;
};

Result<std::unique_ptr<RpcTransport>> openWebSocketTransport(std::string endpoint, const Url& url,
                                                             const StreamTimings& timings);
Result<std::unique_ptr<RpcTransport>> openUnixTransport(std::string path,
                                                        const StreamTimings& timings);
// Requests go to OUT_FD and answers come from IN_FD (the process's own 1 and 0 for "stdio:").
// The descriptors stay open and owned by the caller; the transport works on its own copies.
Result<std::unique_ptr<RpcTransport>> openStdioTransport(int inFd, int outFd,
                                                         const StreamTimings& timings);

}  // namespace nodeagent

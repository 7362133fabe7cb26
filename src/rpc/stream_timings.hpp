#pragma once
// Time and size limits of the streaming node transports, spelled out so that tests can shorten
// them; the factories without timings take these defaults.

#include <chrono>
#include <cstddef>

#include "types/limits.hpp"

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
  std::size_t maxMessage = kMaxNodeMessageBytes;
};

}  // namespace nodeagent

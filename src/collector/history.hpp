#pragma once
// GET /api/nodes/{node_id}/reports: a node's history from the store, raw reports or roll-ups
// over a time range, written a piece at a time while it is sent.

#include <cstddef>

#include "collector/resource.hpp"

namespace nodeagent::collector {

// What history reads may hold in all for answers not yet sent: a few dozen answers at their cap,
// hundreds of the node page's. A client that does not read holds its answer until the write
// limit ends its connection; beyond this the next history query is answered 503.
inline constexpr std::size_t kHistoryBytesHeld = std::size_t{128} << 20;

void nodeHistory(Services& services, HttpRequest request, const Target& target, Respond respond);

}  // namespace nodeagent::collector

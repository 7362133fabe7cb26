#pragma once
// Caps on what a peer can make the agent hold in memory, shared by every path that reads it.

#include <cstddef>

namespace nodeagent {

// The largest answer or message a node may send, over HTTP or a stream: a whole block with its
// transactions fits many times over, and a hostile node can't grow the agent past it.
inline constexpr std::size_t kMaxNodeMessageBytes = 32 * 1024 * 1024;

}  // namespace nodeagent

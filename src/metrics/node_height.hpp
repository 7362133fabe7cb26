#pragma once
// The node's latest block number as decimal text, "N/A" without a node, or "fetch error:..."

#include <cstdint>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace nodeagent {

class NodeClient;

std::string getNodeHeight(NodeClient* node);

// The hexadecimal quantity rules applied to a raw JSON value (the "result" member's text).
// The error is the decoder's type-mismatch message carrying the reason.
Result<std::uint64_t> decodeHexQuantity(std::string_view rawJson);

}  // namespace nodeagent

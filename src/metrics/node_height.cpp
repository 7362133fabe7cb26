// Stand-in until the real implementation lands.
#include "metrics/node_height.hpp"
namespace nodeagent {
std::string getNodeHeight(NodeClient* node) { return node ? "fetch error:not implemented" : "N/A"; }
Result<std::uint64_t> decodeHexQuantity(std::string_view) { return Error{"not implemented"}; }
}  // namespace nodeagent

// Stand-in until the real implementation lands.
#include "rpc/rpc_message.hpp"
namespace nodeagent {
Result<RpcAnswer> parseRpcObject(std::string_view) { return Error{"not implemented"}; }
}  // namespace nodeagent

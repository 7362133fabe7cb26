// Stand-in until the real implementation lands.
#include "rpc/transports.hpp"
namespace nodeagent {
Result<std::unique_ptr<RpcTransport>> openWebSocketTransport(std::string, const Url&) { return Error{"not implemented"}; }
Result<std::unique_ptr<RpcTransport>> openUnixTransport(std::string) { return Error{"not implemented"}; }
Result<std::unique_ptr<RpcTransport>> openStdioTransport() { return Error{"not implemented"}; }
}  // namespace nodeagent

// Stand-in until the real implementation lands.
#include "rpc/node_client.hpp"
namespace nodeagent {
NodeClient::NodeClient(std::unique_ptr<RpcTransport> t) : transport_(std::move(t)) {}
NodeClient::~NodeClient() = default;
Result<RpcAnswer> NodeClient::call(std::string_view, std::chrono::milliseconds) { return Error{"not implemented"}; }
Result<std::unique_ptr<NodeClient>> connectNode(std::string_view) { return Error{"not implemented"}; }
}  // namespace nodeagent

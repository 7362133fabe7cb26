// Stand-in until the real implementation lands.
#include "rpc/transports.hpp"
namespace nodeagent {
std::unique_ptr<RpcTransport> makeHttpTransport(std::string, const Url&) { return nullptr; }
}  // namespace nodeagent

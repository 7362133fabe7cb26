#pragma once
// Factories of the transports that connectNode chooses between.

#include <memory>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "rpc/node_client.hpp"

namespace nodeagent {

// One HTTP POST per call through the shared HTTP client. Sends nothing now.
std::unique_ptr<RpcTransport> makeHttpTransport(std::string endpoint, const Url& url);

// Streaming transports: connect now (bounded), re-establish on the next write after a loss.
Result<std::unique_ptr<RpcTransport>> openWebSocketTransport(std::string endpoint, const Url& url);
Result<std::unique_ptr<RpcTransport>> openUnixTransport(std::string path);
Result<std::unique_ptr<RpcTransport>> openStdioTransport();

}  // namespace nodeagent

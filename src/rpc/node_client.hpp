#pragma once
// The connection to the local node: a transport chosen by the endpoint's scheme and the request
// id counter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/network_context.hpp"
#include "rpc/rpc_answer.hpp"
#include "types/result.hpp"

namespace nodeagent {

// How long a call waits for the node's answer; a late answer is dropped when it comes.
inline constexpr std::chrono::seconds kNodeCallTimeout{30};

class RpcTransport {
 public:
  virtual ~RpcTransport() = default;
  // Writes REQUEST (a JSON text without line feed) and waits for the answer whose id has the
  // JSON text ID. The error is the failure text that the height text carries.
  virtual Result<RpcAnswer> roundTrip(const std::string& request, const std::string& id,
                                      std::chrono::milliseconds timeout) = 0;
};

class NodeClient {
 public:
  explicit NodeClient(std::unique_ptr<RpcTransport> transport);
  ~NodeClient();

  // Calls METHOD without parameters: {"jsonrpc":"2.0","id":N,"method":"..."}, N from the counter.
  // The driver's boundary for node calls: whatever a transport throws comes back as the error.
  Result<RpcAnswer> call(std::string_view method,
                         std::chrono::milliseconds timeout = kNodeCallTimeout);

  std::uint32_t lastId() const { return counter_.load(); }

 private:
  std::atomic<std::uint32_t> counter_{0};
  std::unique_ptr<RpcTransport> transport_;
};

// Opens the connection for ENDPOINT (the local-rpc text); HTTP and WebSocket transports use NET,
// which outlives the client. Errors are the texts of the fatal start-up line.
Result<std::unique_ptr<NodeClient>> connectNode(NetworkContext& net, std::string_view endpoint);

}  // namespace nodeagent

/*
 * Chooses the transport to the node by the endpoint's scheme and sends numbered calls through it.
 * connectNode parses the endpoint, opens the matching transport and hands it to a NodeClient,
 * which owns it; call then builds each request and passes it on. Both turn exceptions derived from
 * std::exception into errors.
 */
#include "rpc/node_client.hpp"

#include <exception>

#include "net/url.hpp"
#include "rpc/http_transport.hpp"
#include "rpc/stdio_stream.hpp"
#include "rpc/unix_stream.hpp"
#include "rpc/websocket_stream.hpp"
#include "types/json_writer.hpp"
#include "types/text.hpp"

namespace nodeagent {

NodeClient::NodeClient(std::unique_ptr<RpcTransport> transport)
    : transport_(std::move(transport)) {}
NodeClient::~NodeClient() = default;

// fetch_add returns the old counter, so the first call gets id 1, and concurrent calls get
// different ids until the counter wraps.
Result<RpcAnswer> NodeClient::call(std::string_view method, std::chrono::milliseconds timeout) {
  // Unsigned arithmetic: 4294967295 is followed by 0.
  const std::uint32_t id = counter_.fetch_add(1) + 1;
  try {
    // The same text goes into the request and to the transport, which finds the answer by exactly
    // this text.
    const std::string idText = std::to_string(id);
    std::string request = R"({"jsonrpc":"2.0","id":)";
    request += idText;
    request += R"(,"method":)";
    appendJsonString(request, method);
    request += '}';
    // Checked after the id is taken, so a call without a transport uses up a number too.
    if (!transport_) return Error{"no transport to the node"};
    return transport_->roundTrip(request, idText, timeout);
  } catch (const std::exception& e) {
    return Error{std::string("calling the node: ") + e.what()};
  }
}

Result<std::unique_ptr<NodeClient>> connectNode(NetworkContext& net, std::string_view endpoint) {
  try {
    Result<Url> url = parseUrl(endpoint);
    if (!url) return Error{parseErrorText(endpoint, url.error())};
    const std::string& scheme = url->scheme;  // lower-cased by the parser

    std::unique_ptr<RpcTransport> transport;
    if (scheme == "http" || scheme == "https") {
      transport = makeHttpTransport(net, std::string(endpoint));
    } else if (scheme == "ws" || scheme == "wss") {
      auto opened = openWebSocketTransport(net, *url);
      if (!opened) return Error{opened.error()};
      transport = std::move(opened.value());
    } else if (scheme == "stdio") {
      // Only the scheme counts here: whatever follows it in the endpoint is not passed on.
      auto opened = openStdioTransport();
      if (!opened) return Error{opened.error()};
      transport = std::move(opened.value());
    } else if (scheme.empty()) {
      // Without a scheme the whole text is a socket path, so the bare word stdio is a file.
      auto opened = openUnixTransport(std::string(endpoint));
      if (!opened) return Error{opened.error()};
      transport = std::move(opened.value());
    } else {
      return Error{"no known transport for URL scheme " + quote(scheme)};
    }
    return std::make_unique<NodeClient>(std::move(transport));
  } catch (const std::exception& e) {
    return Error{std::string("connecting to the node: ") + e.what()};
  }
}

}  // namespace nodeagent

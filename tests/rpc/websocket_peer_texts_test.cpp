// Texts that a WebSocket node or the proxy in front of it sends reach the start-up line and the
// height text cut like every text a peer controls: after 4096 bytes, with "..." appended.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "net/fake_env.hpp"
#include "net/url.hpp"
#include "rpc/websocket_stream.hpp"
#include "support/fake_http_server.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;

Result<std::unique_ptr<RpcTransport>> openWs(NetworkContext& net, const std::string& endpoint) {
  auto url = parseUrl(endpoint);
  if (!url) return Error{"bad test URL: " + url.error()};
  StreamTimings timings;
  timings.connect = 2s;
  return openWebSocketTransport(net, *url, timings);
}

Reply refusal(const std::string& reason) {
  Reply r;
  r.bytes = "HTTP/1.1 403 " + reason + "\r\nContent-Length: 0\r\n\r\n";
  r.closeAfter = true;
  return r;
}

TEST(WebSocketPeerTexts, CutsTheStatusTextsOfNodeAndProxy) {
  const std::string longReason(6000, 'r');
  const std::string cut = "403 " + std::string(4096 - 4, 'r') + "...";
  FakeHttpServer node([&](const RecordedRequest&) { return refusal(longReason); });
  FakeHttpServer proxy([&](const RecordedRequest&) { return refusal(longReason); });
  // A loopback node is reached directly all the same.
  NetworkContext net(test::fakeEnv({{"HTTP_PROXY", proxy.url()}}));

  auto direct = openWs(net, "ws://127.0.0.1:" + std::to_string(node.port()) + "/");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "websocket: bad handshake (HTTP status " + cut + ")");

  auto tunnelled = openWs(net, "ws://node.test:8546/");
  ASSERT_FALSE(tunnelled.ok());
  EXPECT_EQ(tunnelled.error(), "proxyconnect tcp: proxy answered " + cut);
}

}  // namespace
}  // namespace nodeagent

// WebSocket endpoints reach the node through the HTTP proxy of the environment with a CONNECT
// tunnel. The node's name (node.test) resolves nowhere: the fake proxy connects every tunnel to
// the fake node on 127.0.0.1, so nothing leaves the machine.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "net/url.hpp"
#include "rpc/stream_transports.hpp"
#include "support/fake_ws_node.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;
using fakenode::FakeWsNode;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers CONNECT with 200 and joins the tunnel to TARGET_PORT on 127.0.0.1, or refuses with 403.
class FakeConnectProxy {
 public:
  FakeConnectProxy() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeConnectProxy() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void tunnelTo(unsigned short port) { targetPort_ = port; }
  void refuse(bool refusing) { refusing_ = refusing; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    std::string request;
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(request), "\r\n\r\n", tuple);
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (refusing_) {
      co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), tuple);
      co_return;
    }
    auto node = std::make_shared<tcp::socket>(io_);
    auto [cec] = co_await node->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), targetPort_), tuple);
    if (cec) co_return;
    co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), tuple);
    asio::co_spawn(io_, pump(client, node), asio::detached);
    asio::co_spawn(io_, pump(node, client), asio::detached);
  }

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<unsigned short> targetPort_{0};
  std::atomic<bool> refusing_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

Result<std::unique_ptr<RpcTransport>> openWs(const std::string& endpoint) {
  auto url = parseUrl(endpoint);
  if (!url) return Error{"bad test URL: " + url.error()};
  StreamTimings timings;
  timings.connect = 2s;
  return openWebSocketTransport(endpoint, *url, timings);
}

std::string request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"eth_blockNumber"})";
}

TEST(WebSocketProxy, TheEnvironmentsProxyCarriesTheStreamThroughATunnel) {
  FakeConnectProxy proxy;
  FakeWsNode node;
  proxy.tunnelTo(node.port());
  // Read once, at the process's first use of the proxy choice.
  setenv("HTTP_PROXY", ("http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");

  const std::string authority = "node.test:" + std::to_string(node.port());
  auto transport = openWs("ws://" + authority + "/");
  ASSERT_TRUE(transport.ok()) << transport.error();
  auto answer = (*transport)->roundTrip(request(1), "1", 5s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].rfind("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n", 0), 0u)
      << proxy.requests()[0];
  EXPECT_NE(proxy.requests()[0].find("\r\nProxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n"), std::string::npos);
  ASSERT_EQ(node.handshakes().size(), 1u);
  EXPECT_NE(node.handshakes()[0].find("\r\nHost: " + authority + "\r\n"), std::string::npos);

  // A loopback node is reached directly.
  auto direct = openWs(node.url());
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(proxy.requests().size(), 1u);

  proxy.refuse(true);
  auto refused = openWs("ws://" + authority + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "proxyconnect tcp: proxy answered 403 Forbidden");
}

}  // namespace
}  // namespace nodeagent

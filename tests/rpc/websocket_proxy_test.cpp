// WebSocket endpoints reach the node through the HTTP proxy of the environment with a CONNECT
// tunnel. The node's name (node.test) resolves nowhere: the fake proxy connects every tunnel to
// the fake node on 127.0.0.1, so nothing leaves the machine.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "net/fake_env.hpp"
#include "net/tls_test_server.hpp"
#include "net/url.hpp"
#include "rpc/websocket_stream.hpp"
#include "support/fake_ws_node.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;
using nodeagent::test::FakeWsNode;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers CONNECT with 200 and joins the tunnel to TARGET_PORT on 127.0.0.1, or refuses with the
// status line it is given.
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
  void refuseWith(std::string statusLine) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(statusLine);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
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
    auto [ec, n] =
        co_await asio::async_read_until(*client, asio::dynamic_buffer(request), "\r\n\r\n", tuple);
    if (ec) co_return;
    std::string refusal;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      refusal = refusal_;
    }
    if (!refusal.empty()) {
      co_await asio::async_write(*client, asio::buffer(refusal + "\r\nContent-Length: 0\r\n\r\n"),
                                 tuple);
      co_return;
    }
    auto node = std::make_shared<tcp::socket>(io_);
    auto [cec] = co_await node->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), targetPort_), tuple);
    if (cec) co_return;
    co_await asio::async_write(
        *client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), tuple);
    asio::co_spawn(io_, pump(client, node), asio::detached);
    asio::co_spawn(io_, pump(node, client), asio::detached);
  }

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<unsigned short> targetPort_{0};
  std::string refusal_;  // empty: tunnels are made
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The context every test here opens with: the proxy and the authority of the suite.
NetworkContext* proxied = nullptr;

Result<std::unique_ptr<RpcTransport>> openWs(const std::string& endpoint) {
  auto url = parseUrl(endpoint);
  if (!url) return Error{"bad test URL: " + url.error()};
  StreamTimings timings;
  timings.connect = 2s;
  return openWebSocketTransport(*proxied, *url, timings);
}

std::string request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"eth_blockNumber"})";
}

// The proxy is given by address, as http and https proxy alike; one proxy and one authority
// serve every test here.
class WebSocketProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proxy_ = new FakeConnectProxy;
    pki_ = new test::TestPki("DNS:node.test", "DNS:other.test");
    const std::string proxyUrl = "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy_->port());
    proxied = new NetworkContext(test::fakeEnv(
        {{"HTTP_PROXY", proxyUrl}, {"HTTPS_PROXY", proxyUrl}, {"SSL_CERT_FILE", pki_->caFile()}}));
  }
  static void TearDownTestSuite() {
    delete proxied;
    proxied = nullptr;
    delete proxy_;
    delete pki_;
  }
  void SetUp() override {
    proxy_->refuseWith("");
    proxy_->clear();
  }

  static std::unique_ptr<asio::ssl::context> serverContext(const std::string& cert,
                                                           const std::string& key) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain_file(cert);
    context->use_private_key_file(key, asio::ssl::context::pem);
    return context;
  }

  static inline FakeConnectProxy* proxy_ = nullptr;
  static inline test::TestPki* pki_ = nullptr;
};

TEST_F(WebSocketProxyTest, TheEnvironmentsProxyCarriesTheStreamThroughATunnel) {
  FakeConnectProxy& proxy = *proxy_;
  FakeWsNode node;
  proxy.tunnelTo(node.port());

  const std::string authority = "node.test:" + std::to_string(node.port());
  auto transport = openWs("ws://" + authority + "/");
  ASSERT_TRUE(transport.ok()) << transport.error();
  auto answer = (*transport)->roundTrip(request(1), "1", 5s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].rfind(
                "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n", 0),
            0u)
      << proxy.requests()[0];
  EXPECT_NE(proxy.requests()[0].find("\r\nProxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n"),
            std::string::npos);
  ASSERT_EQ(node.handshakes().size(), 1u);
  EXPECT_NE(node.handshakes()[0].find("\r\nHost: " + authority + "\r\n"), std::string::npos);

  // A loopback node is reached directly.
  auto direct = openWs(node.url());
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(proxy.requests().size(), 1u);

  // The proxy's status text is cut as every text a peer controls.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"HTTP/1.1 403 Forbidden", "403 Forbidden"},
      {"HTTP/1.1 403 " + std::string(10000, 'y'), "403 " + std::string(4092, 'y') + "..."},
  };
  for (const auto& [statusLine, shown] : refusals) {
    proxy.refuseWith(statusLine);
    auto refused = openWs("ws://" + authority + "/");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "proxyconnect tcp: proxy answered " + shown);
  }
}

// Reached through a proxy given by address, the node's certificate is still checked against the
// node's name, and that name goes out as the server name.
TEST_F(WebSocketProxyTest, ThroughTheTunnelTheCertificateIsCheckedAgainstTheNodesName) {
  struct Case {
    const char* certificate;
    std::string cert;
    std::string key;
    std::string error;  // "" when the stream opens
  };
  const std::vector<Case> cases = {
      {"for another name", pki_->otherCertFile(), pki_->otherKeyFile(),
       "tls: failed to verify certificate: hostname mismatch"},
      {"for the node's name", pki_->certFile(), pki_->keyFile(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate);
    auto context = serverContext(c.cert, c.key);
    FakeWsNode node(context.get());
    proxy_->tunnelTo(node.port());
    const std::string authority = "node.test:" + std::to_string(node.port());
    auto transport = openWs("wss://" + authority + "/");
    if (c.error.empty()) {
      ASSERT_TRUE(transport.ok()) << transport.error();
      auto answer = (*transport)->roundTrip(request(1), "1", 5s);
      EXPECT_TRUE(answer.ok()) << answer.error();
    } else {
      ASSERT_FALSE(transport.ok());
      EXPECT_EQ(transport.error(), c.error);
    }
    ASSERT_TRUE(node.waitFor([&] { return !node.serverNames().empty(); }));
    EXPECT_EQ(node.serverNames(), std::vector<std::string>{"node.test"});
    ASSERT_FALSE(proxy_->requests().empty());
    EXPECT_EQ(proxy_->requests().back().rfind("CONNECT " + authority + " ", 0), 0u);
  }

  // A name too long to go out as the server name (over 255 bytes) ends the attempt rather than
  // leaving the name out.
  auto context = serverContext(pki_->certFile(), pki_->keyFile());
  FakeWsNode node(context.get());
  proxy_->tunnelTo(node.port());
  const std::string longName = std::string(252, 'n') + ".test";
  auto transport = openWs("wss://" + longName + ":" + std::to_string(node.port()) + "/");
  ASSERT_FALSE(transport.ok());
  EXPECT_EQ(transport.error(), "tls: cannot send the server name \"" + longName + "\"");
}

}  // namespace
}  // namespace nodeagent

// The WebSocket transport against an in-process fake node: the opening handshake on the wire,
// answers by id, the message limit, keep-alive pings, close frames, re-establishment, the
// failure texts of connect, handshake and TLS.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "net/url.hpp"
#include "rpc/websocket_stream.hpp"
#include "support/fake_ws_node.hpp"
#include "support/temp_dir.hpp"
#include "support/test_network.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;
using nodeagent::test::Connection;
using nodeagent::test::FakeWsNode;

std::string request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"eth_blockNumber"})";
}

bool isRequest(const std::string& message) {
  return message.find("eth_blockNumber") != std::string::npos;
}

std::string resultOf(const Result<RpcAnswer>& answer) {
  if (!answer) return "error: " + answer.error();
  const std::string* result = answer->find("result");
  return result ? *result : "no result";
}

Result<std::unique_ptr<RpcTransport>> openWs(const std::string& endpoint,
                                             const StreamTimings& timings = {},
                                             NetworkContext& net = test::plainNetwork()) {
  auto url = parseUrl(endpoint);
  if (!url) return Error{"bad test URL: " + url.error()};
  return openWebSocketTransport(net, *url, timings);
}

FakeWsNode::WsConnection& wsOf(Connection& connection) {
  return static_cast<FakeWsNode::WsConnection&>(connection);
}

TEST(WebSocketTransport, HandshakeCarriesTheAgentsHeadersAndNothingElse) {
  FakeWsNode node;
  std::string endpoint =
      "ws://us%20er:p%40ss@127.0.0.1:" + std::to_string(node.port()) + "/rpc?x=1";
  auto transport = openWs(endpoint);
  ASSERT_TRUE(transport.ok()) << transport.error();
  EXPECT_EQ(resultOf((*transport)->roundTrip(request(1), "1", 5s)), "\"0x10\"");

  ASSERT_EQ(node.handshakes().size(), 1u);
  const std::string handshake = node.handshakes()[0];
  EXPECT_EQ(handshake.rfind("GET /rpc?x=1 HTTP/1.1\r\n", 0), 0u) << handshake;
  for (const std::string& line : {
           "\r\nHost: 127.0.0.1:" + std::to_string(node.port()) + "\r\n",
           std::string("\r\nUpgrade: websocket\r\n"),
           std::string("\r\nConnection: Upgrade\r\n"),
           std::string("\r\nSec-WebSocket-Version: 13\r\n"),
           std::string("\r\nUser-Agent: node-agent/0.1.0\r\n"),
           // Base64 of the escaped user information "us%20er:p%40ss".
           std::string("\r\nAuthorization: Basic dXMlMjBlcjpwJTQwc3M=\r\n"),
       }) {
    EXPECT_NE(handshake.find(line), std::string::npos) << line << " missing in\n" << handshake;
  }
  EXPECT_NE(handshake.find("\r\nSec-WebSocket-Key: "), std::string::npos);
  for (const char* absent :
       {"Origin", "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol", "us%20er@"}) {
    EXPECT_EQ(handshake.find(absent), std::string::npos) << absent << " in\n" << handshake;
  }
  // Each request is one text message: the JSON text and a line feed.
  EXPECT_EQ(node.received(), std::vector<std::string>{request(1) + "\n"});
}

TEST(WebSocketTransport, AnswersMatchByIdAndTheNodesCallsAreRefused) {
  FakeWsNode node;
  node.setHandler([](Connection& connection, const std::string& message) {
    if (!isRequest(message)) return;
    std::string id = nodeagent::test::idOf(message);
    connection.send(nodeagent::test::answerText("\"" + id + "\""));  // the string id never matches
    connection.send(R"({"jsonrpc":"2.0","id":"c","method":"eth_foo"})");
    connection.send(nodeagent::test::answerText(id, "\"0x" + id + "\"") +
                    "  trailing bytes are ignored");
  });
  auto transport = openWs(node.url());
  ASSERT_TRUE(transport.ok()) << transport.error();
  EXPECT_EQ(resultOf((*transport)->roundTrip(request(1), "1", 5s)), "\"0x1\"");
  EXPECT_EQ(resultOf((*transport)->roundTrip(request(2), "2", 5s)), "\"0x2\"");
  ASSERT_TRUE(node.waitForReceived(4));
  EXPECT_EQ(
      node.received()[1],
      R"({"jsonrpc":"2.0","id":"c","error":{"code":-32601,"message":"the method eth_foo does not exist/is not available"}})"
      "\n");
}

TEST(WebSocketTransport, AMessageOverTheLimitIsRefusedWithClose1009AndTheStreamReopens) {
  FakeWsNode node;
  const std::size_t limit = 33554432;
  node.setHandler([&](Connection& connection, const std::string& message) {
    if (!isRequest(message)) return;
    std::string id = nodeagent::test::idOf(message);
    std::string answer = nodeagent::test::answerText(id);
    // Answer 1 is exactly at the limit, answer 2 one byte over it.
    std::size_t size = id == "1" ? limit : id == "2" ? limit + 1 : answer.size();
    answer.resize(size, ' ');
    connection.send(std::move(answer));
  });
  auto transport = openWs(node.url());
  ASSERT_TRUE(transport.ok()) << transport.error();
  EXPECT_EQ(resultOf((*transport)->roundTrip(request(1), "1", 20s)), "\"0x10\"");
  auto refused = (*transport)->roundTrip(request(2), "2", 20s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "websocket: read limit exceeded");
  ASSERT_TRUE(node.waitFor([&] { return !node.closeCodes().empty(); }));
  EXPECT_EQ(node.closeCodes(), std::vector<int>{1009});
  EXPECT_EQ(resultOf((*transport)->roundTrip(request(3), "3", 5s)), "\"0x10\"");
  EXPECT_EQ(node.accepted(), 2);
}

TEST(WebSocketTransport, KeepAlivePingsWhileACallWaitsAndAMissingPongLosesTheStream) {
  StreamTimings timings;
  timings.keepAlive = 100ms;
  timings.pongWait = 300ms;
  FakeWsNode node;
  node.setHandler([](Connection& connection, const std::string& message) {
    if (!isRequest(message)) return;
    std::string id = nodeagent::test::idOf(message);
    if (id == "1") {
      connection.sendAfter(700ms, nodeagent::test::answerText(id));  // still reading: pongs go out
    } else {
      connection.pauseReading(3s);  // reads nothing, so pings go unanswered
    }
  });
  auto transport = openWs(node.url(), timings);
  ASSERT_TRUE(transport.ok()) << transport.error();
  EXPECT_EQ(resultOf((*transport)->roundTrip(request(1), "1", 5s)), "\"0x10\"");
  auto pings = node.pings();
  EXPECT_GE(pings.size(), 3u);
  for (const auto& payload : pings) EXPECT_EQ(payload, "");

  auto started = std::chrono::steady_clock::now();
  auto lost = (*transport)->roundTrip(request(2), "2", 10s);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), "websocket: keep-alive ping not answered within 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(WebSocketTransport, TheNodesPingsAndCloseAreAnswered) {
  FakeWsNode node;
  node.setHandler([](Connection& connection, const std::string& message) {
    if (!isRequest(message)) return;
    if (nodeagent::test::idOf(message) == "1") {
      wsOf(connection).ping("are you there");
      connection.sendAfter(200ms, nodeagent::test::answerText("1"));
    } else {
      wsOf(connection).closeWith(4000, "going down");
    }
  });
  auto transport = openWs(node.url());
  ASSERT_TRUE(transport.ok()) << transport.error();
  EXPECT_EQ(resultOf((*transport)->roundTrip(request(1), "1", 5s)), "\"0x10\"");
  EXPECT_EQ(node.pongs(), std::vector<std::string>{"are you there"});

  auto closed = (*transport)->roundTrip(request(2), "2", 5s);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "websocket: close 4000: going down");
  ASSERT_TRUE(node.waitFor([&] { return !node.closeCodes().empty(); }));
  EXPECT_EQ(node.closeCodes(), std::vector<int>{4000});  // the echo
}

TEST(WebSocketTransport, ANodeThatRestartsIsFollowedWithTheIdsGoingOn) {
  FakeWsNode node;
  auto transport = openWs(node.url());
  ASSERT_TRUE(transport.ok()) << transport.error();
  NodeClient client(std::move(transport).value());
  EXPECT_EQ(resultOf(client.call("eth_blockNumber", 5s)), "\"0x10\"");

  node.stop();
  ASSERT_TRUE(node.waitFor([&] { return node.ended() == 1; }));
  auto down = client.call("eth_blockNumber", 5s);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(),
            "dial tcp 127.0.0.1:" + std::to_string(node.port()) + ": connect: connection refused");

  node.start();
  EXPECT_EQ(resultOf(client.call("eth_blockNumber", 5s)), "\"0x10\"");
  EXPECT_EQ(node.received(), (std::vector<std::string>{request(1) + "\n", request(3) + "\n"}));
  EXPECT_EQ(node.accepted(), 2);
}

TEST(WebSocketTransport, AStreamDroppedWithoutCloseFailsTheWaitingCall) {
  FakeWsNode node;
  node.setHandler([](Connection& connection, const std::string&) { connection.close(); });
  auto transport = openWs(node.url());
  ASSERT_TRUE(transport.ok()) << transport.error();
  auto lost = (*transport)->roundTrip(request(1), "1", 10s);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WebSocketTransport, StartUpFailuresNameTheirStep) {
  FakeWsNode node;
  StreamTimings timings;
  timings.connect = 300ms;
  struct Case {
    std::optional<std::string> upgradeAnswer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "websocket: bad handshake (HTTP status 403 Forbidden)"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: c2VjcmV0\r\n\r\n",
       "websocket: bad handshake (HTTP status 101 Switching Protocols)"},
      {"", "websocket: handshake timed out after 300ms"},
      // The node's status text is cut as every text a peer controls.
      {"HTTP/1.1 403 " + std::string(6000, 'x') + "\r\nContent-Length: 0\r\n\r\n",
       "websocket: bad handshake (HTTP status 403 " + std::string(4092, 'x') + "...)"},
  };
  for (const auto& c : cases) {
    node.answerUpgradeWith(c.upgradeAnswer);
    auto started = std::chrono::steady_clock::now();
    auto transport = openWs(node.url(), timings);
    ASSERT_FALSE(transport.ok());
    EXPECT_EQ(transport.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }

  node.stop();
  auto refused = openWs(node.url(), timings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "dial tcp 127.0.0.1:" + std::to_string(node.port()) + ": connect: connection refused");
}

// wss: a node certificate for "localhost" from a file that SSL_CERT_FILE names, read by the
// context's trust store at its first TLS connection.
class WebSocketTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir;
    for (const char* name : {"trusted", "stranger"}) {
      std::string command = std::string(
                                "openssl req -x509 -newkey ec -pkeyopt "
                                "ec_paramgen_curve:prime256v1 -nodes -days 2 ") +
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                            dir->str() + "/" + name + "-key.pem -out " + dir->str() + "/" + name +
                            "-cert.pem 2>/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    net = new NetworkContext(test::fakeEnv({{"SSL_CERT_FILE", dir->str() + "/trusted-cert.pem"}}));
  }
  static void TearDownTestSuite() {
    delete net;
    net = nullptr;
    delete dir;
    dir = nullptr;
  }
  static boost::asio::ssl::context serverContext(const std::string& name) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    context.use_certificate_chain_file(dir->str() + "/" + name + "-cert.pem");
    context.use_private_key_file(dir->str() + "/" + name + "-key.pem",
                                 boost::asio::ssl::context::pem);
    return context;
  }
  static Result<std::unique_ptr<RpcTransport>> openWss(const std::string& endpoint) {
    return openWs(endpoint, {}, *net);
  }
  static inline test::TempDir* dir = nullptr;
  static inline NetworkContext* net = nullptr;
};

TEST_F(WebSocketTlsTest, TheNodesCertificateAndNameAreChecked) {
  auto trusted = serverContext("trusted");
  FakeWsNode node(&trusted);
  auto transport = openWss("wss://localhost:" + std::to_string(node.port()) + "/");
  ASSERT_TRUE(transport.ok()) << transport.error();
  EXPECT_EQ(resultOf((*transport)->roundTrip(request(1), "1", 5s)), "\"0x10\"");

  auto wrongName = openWss(node.url());  // wss://127.0.0.1:...: the certificate names localhost
  ASSERT_FALSE(wrongName.ok());
  EXPECT_EQ(wrongName.error(), "tls: failed to verify certificate: IP address mismatch");

  auto stranger = serverContext("stranger");
  FakeWsNode impostor(&stranger);
  auto untrusted = openWss("wss://localhost:" + std::to_string(impostor.port()) + "/");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), "tls: failed to verify certificate: self-signed certificate");
}

}  // namespace
}  // namespace nodeagent

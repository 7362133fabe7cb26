#include "rpc/node_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_network.hpp"

namespace nodeagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct RecordingTransport : RpcTransport {
  std::vector<std::string> requests, ids;
  std::vector<std::chrono::milliseconds> timeouts;
  Result<RpcAnswer> roundTrip(const std::string& request, const std::string& id,
                              std::chrono::milliseconds timeout) override {
    requests.push_back(request);
    ids.push_back(id);
    timeouts.push_back(timeout);
    return Error{"scripted failure"};
  }
};

TEST(NodeClient, NumbersRequestsFromOneWithoutParams) {
  auto owned = std::make_unique<RecordingTransport>();
  RecordingTransport* transport = owned.get();
  NodeClient client(std::move(owned));
  EXPECT_EQ(client.call("eth_blockNumber").error(), "scripted failure");
  (void)client.call("eth_blockNumber", std::chrono::milliseconds(250));
  (void)client.call("eth_chainId");
  EXPECT_THAT(transport->requests,
              ElementsAre(R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"})",
                          R"({"jsonrpc":"2.0","id":2,"method":"eth_blockNumber"})",
                          R"({"jsonrpc":"2.0","id":3,"method":"eth_chainId"})"));
  EXPECT_THAT(transport->ids, ElementsAre("1", "2", "3"));
  EXPECT_THAT(transport->timeouts,
              ElementsAre(std::chrono::milliseconds(30000), std::chrono::milliseconds(250),
                          std::chrono::milliseconds(30000)));
  EXPECT_EQ(client.lastId(), 3u);
}

TEST(ConnectNode, RefusesEndpointsItCannotReadOrReach) {
  struct Case {
    const char* endpoint;
    const char* error;
  } cases[] = {
      {"127.0.0.1:8545",
       R"(parse "127.0.0.1:8545": first path segment in URL cannot contain colon)"},
      {"localhost:8545", R"(no known transport for URL scheme "localhost")"},
      {"foo://node:1", R"(no known transport for URL scheme "foo")"},
      {"Geth+IPC://x", R"(no known transport for URL scheme "geth+ipc")"},
      {":8545", R"(parse ":8545": missing protocol scheme)"},
      {"http://127.0.0.1:85a5",
       R"(parse "http://127.0.0.1:85a5": invalid port ":85a5" after host)"},
      {"http://admin:hunter2@127.0.0.1:85a5/",
       R"(parse "http://admin:***@127.0.0.1:85a5/": invalid port ":85a5" after host)"},
  };
  for (const auto& c : cases) {
    auto node = connectNode(test::plainNetwork(), c.endpoint);
    ASSERT_FALSE(node.ok()) << c.endpoint;
    EXPECT_EQ(node.error(), c.error) << c.endpoint;
  }
}

TEST(ConnectNode, HidesThePasswordWhenTheUrlDoesNotParse) {
  auto node = connectNode(test::plainNetwork(), "http://admin:hunter2@127.0.0.1:8545/\x7f");
  ASSERT_FALSE(node.ok());
  EXPECT_THAT(node.error(), HasSubstr(R"(parse "http://admin:***@127.0.0.1:8545/\x7f": )"));
  EXPECT_THAT(node.error(), Not(HasSubstr("hunter2")));
}

TEST(ConnectNode, OpensHttpWithoutSendingAnythingWhateverTheSchemesCase) {
  for (const char* endpoint :
       {"http://127.0.0.1:1", "HTTP://127.0.0.1:1/", "HttpS://127.0.0.1:1"}) {
    auto node = connectNode(test::plainNetwork(), endpoint);
    ASSERT_TRUE(node.ok()) << endpoint << ": " << node.error();
    EXPECT_EQ(node.value()->lastId(), 0u);
    // The call goes out as an HTTP POST to a closed port.
    auto answer = node.value()->call("eth_blockNumber", std::chrono::milliseconds(5000));
    ASSERT_FALSE(answer.ok());
    EXPECT_THAT(answer.error(), HasSubstr("Post \"")) << endpoint;
  }
}

TEST(ConnectNode, TakesAnEndpointWithoutSchemeAsASocketPath) {
  // The bare word stdio is a socket file in the working directory, not the standard streams.
  for (const char* endpoint : {"/nonexistent-dir/geth.ipc", "stdio"}) {
    auto node = connectNode(test::plainNetwork(), endpoint);
    ASSERT_FALSE(node.ok()) << endpoint;
    EXPECT_THAT(node.error(), HasSubstr(std::string("dial unix ") + endpoint + ": "));
  }
}

TEST(ConnectNode, ChoosesWebSocketForWsSchemes) {
  for (const char* endpoint : {"ws://127.0.0.1:1", "WSS://127.0.0.1:1/path"}) {
    auto node = connectNode(test::plainNetwork(), endpoint);
    ASSERT_FALSE(node.ok()) << endpoint;
    EXPECT_THAT(node.error(), HasSubstr("dial tcp 127.0.0.1:1: ")) << endpoint;
  }
}

}  // namespace
}  // namespace nodeagent

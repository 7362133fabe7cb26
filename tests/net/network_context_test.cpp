#include "net/network_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/fake_env.hpp"
#include "support/fake_http_server.hpp"

namespace nodeagent {
namespace {

using test::FakeHttpServer;
using ::testing::StartsWith;

// Two contexts in one process, each with its own proxy: each keeps the choice its own
// environment made, whichever was used first.
TEST(NetworkContext, EachContextGoesThroughTheProxyOfItsOwnEnvironment) {
  FakeHttpServer first;
  FakeHttpServer second;
  NetworkContext viaFirst(test::fakeEnv({{"HTTP_PROXY", first.url()}, {"PUBLIC_IP_URL", "x"}}));
  NetworkContext viaSecond(test::fakeEnv({{"http_proxy", second.url()}}));
  EXPECT_EQ(envValue(viaFirst.env(), "PUBLIC_IP_URL"), "x");
  EXPECT_EQ(envValue(viaSecond.env(), "PUBLIC_IP_URL"), "");

  HttpRequest request;
  request.method = "GET";
  request.url = "http://node.invalid:8545/";
  for (NetworkContext* net : {&viaFirst, &viaSecond, &viaFirst}) {
    auto response = net->client().exchange(request, HttpLimits{});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
  }
  ASSERT_EQ(first.requests().size(), 2u);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_THAT(second.requests()[0].raw, StartsWith("GET http://node.invalid:8545/ HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace nodeagent

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "metrics/public_ip.hpp"
#include "net/fake_env.hpp"
#include "support/fake_http_server.hpp"

namespace nodeagent {
namespace {

using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;
using ::testing::StartsWith;

// Every https request of these tests goes to a local fake proxy, so that even the built-in
// echo service is asked only on this machine.
FakeHttpServer* httpsProxy = nullptr;
class LocalOnlyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    httpsProxy = new FakeHttpServer([](const RecordedRequest&) { return Reply::status(403); });
  }
  void TearDown() override {
    delete httpsProxy;
    httpsProxy = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LocalOnlyEnvironment);

// The probe's environment: the local proxy for https, and VARS.
EnvLookup localOnly(std::map<std::string, std::string> vars) {
  vars["HTTPS_PROXY"] = httpsProxy->url();
  return test::fakeEnv(std::move(vars));
}

class PublicIpTest : public ::testing::Test {
 protected:
  FakeHttpServer echo;
  NetworkContext net{localOnly({{"PUBLIC_IP_URL", echo.url() + "/?format=text"}})};
  void answer(Reply reply) {
    echo.setHandler([reply](const RecordedRequest&) { return reply; });
  }
};

TEST_F(PublicIpTest, TrimmedBodyOfAnyStatus) {
  struct Case {
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {Reply::status(200, "203.0.113.7\n"), "203.0.113.7"},
      {Reply::status(200, "\xC2\xA0 2001:db8::1 \xE2\x80\xA8\r\n"), "2001:db8::1"},
      {Reply::status(503, "\n<html>\n<b>down</b>\n</html>\n"), "<html>\n<b>down</b>\n</html>"},
      {Reply::status(200, ""), ""},
      {Reply::status(200, " \t\n"), ""},
      // A page of 60 KiB (under the body cap) is cut like every peer text, so it cannot put
      // hundreds of KiB of escapes into every report.
      {Reply::status(200, "\n" + std::string(4000, 'a') + "\xC3\xA9" + std::string(60000, 'b')),
       std::string(4000, 'a') + "\xC3\xA9" + std::string(94, 'b') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    answer(c.reply);
    EXPECT_EQ(getPublicIP(net), c.want);
  }
  auto r = echo.requests().at(0);
  EXPECT_THAT(r.raw, StartsWith("GET /?format=text HTTP/1.1\r\n"));
}

TEST_F(PublicIpTest, UnknownWithoutAWholeBody) {
  // The body breaks off.
  answer(Reply{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n203.0.", {}, true, false, ""});
  EXPECT_EQ(getPublicIP(net), "unknown");
  // The body never ends: the cap stops it.
  Reply endless{"HTTP/1.1 200 OK\r\n\r\n", {}, false, false, ""};
  endless.endless = std::string(8192, '1');
  answer(endless);
  EXPECT_EQ(getPublicIP(net), "unknown");
  // Nobody listens.
  echo.stop();
  EXPECT_EQ(getPublicIP(net), "unknown");
}

TEST_F(PublicIpTest, ServiceThatNeverAnswersIsGivenUp) {
  answer(Reply::hangForever());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getPublicIP(net), "unknown");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(PublicIp, BuiltInServiceWhenNoneIsConfigured) {
  NetworkContext net(localOnly({{"PUBLIC_IP_URL", ""}}));
  EXPECT_EQ(getPublicIP(net), "unknown");
  ASSERT_FALSE(httpsProxy->requests().empty());
  EXPECT_THAT(httpsProxy->requests().back().raw,
              StartsWith("CONNECT api.ipify.org:443 HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace nodeagent

/*
 * Checks how a proxy is chosen from environment variables, first as a pure decision and then
 * through real exchanges. The ProxyChoice cases go through the proxyFor helper, which turns every
 * outcome into one string that can be compared. The ProxyChoiceOnTheWire cases give an HttpClient
 * a fake environment and look at what local fake servers received, so that a wrong route shows up
 * as a request or connection in the wrong place.
 */
#include "net/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_env.hpp"
#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace nodeagent {
namespace {

using test::fakeEnv;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;
using ::testing::StartsWith;

// Folds three outcomes into one string: the proxy's URL, "" for a direct connection, or "error: "
// and the message. A URL that does not parse is recorded as a test failure.
std::string proxyFor(const std::map<std::string, std::string>& vars, const std::string& url) {
  ProxyChoice choice(fakeEnv(vars));
  auto parsed = parseUrl(url);
  EXPECT_TRUE(parsed.ok()) << url;
  auto proxy = choice.proxyFor(parsed.value());
  return proxy ? proxy.value() : "error: " + proxy.error();
}

// The upper-case variable wins when both are set, but an empty one counts as unset and lets the
// lower-case one through.
TEST(ProxyChoice, ReadsTheVariablesUpperCaseFirst) {
  EXPECT_EQ(proxyFor({{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
                     "http://example.com/"),
            "http://upper:1");
  EXPECT_EQ(proxyFor({{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}}, "http://example.com/"),
            "http://lower:2");
  EXPECT_EQ(proxyFor({{"HTTPS_PROXY", "http://secure:3"}, {"https_proxy", "http://lower:4"}},
                     "https://example.com/"),
            "http://secure:3");
  // Each scheme has its own proxy.
  EXPECT_EQ(proxyFor({{"HTTP_PROXY", "http://plain:1"}}, "https://example.com/"), "");
  EXPECT_EQ(proxyFor({{"HTTPS_PROXY", "http://secure:1"}}, "http://example.com/"), "");
  EXPECT_EQ(proxyFor({}, "http://example.com/"), "");
}

TEST(ProxyChoice, ReadsProxyValuesLikeAnOperatorWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"proxy.lan:3128", "http://proxy.lan:3128"},
      {"10.1.2.3:3128", "http://10.1.2.3:3128"},
      {"proxy.lan", "http://proxy.lan:80"},
      {"http://proxy.lan", "http://proxy.lan:80"},
      {"https://proxy.lan", "https://proxy.lan:443"},
      {"socks5://proxy.lan", "socks5://proxy.lan:1080"},
      {"http://user:pw@proxy.lan:8080/", "http://user:pw@proxy.lan:8080"},
      {"http://proxy.lan:x", ""},  // unreadable even with http:// in front: no proxy
      {"ftp://proxy.lan:21", "error: unsupported proxy scheme \"ftp\""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(proxyFor({{"HTTP_PROXY", value}}, "http://example.com/"), want);
  }
}

TEST(ProxyChoice, ExclusionListMatching) {
  struct Case {
    const char* noProxy;
    const char* url;
    bool direct;
  };
  const Case cases[] = {
      {"", "http://localhost:8080/", true},
      {"", "http://LOCALHOST/", true},
      {"", "http://127.0.0.1/", true},
      {"", "http://127.9.9.9/", true},
      {"", "http://[::1]:8545/", true},
      {"", "http://example.com/", false},
      {"*", "http://example.com/", true},
      {"example.com", "http://example.com/", true},
      {"example.com", "http://api.example.com/", true},
      {"example.com", "http://notexample.com/", false},
      {".example.com", "http://example.com/", false},
      {".example.com", "http://api.example.com/", true},
      {"*.example.com", "http://example.com/", false},
      {"*.example.com", "http://a.b.example.com/", true},
      {" Example.COM , other", "http://EXAMPLE.com/", true},
      {",,other,", "http://other/", true},
      {"10.0.0.0/8", "http://10.20.30.40/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"192.168.1.5", "http://192.168.1.5/", true},
      {"192.168.1.5", "http://192.168.1.6/", false},
      {"::2", "http://[::2]/", true},
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"example.com:80", "http://example.com/", true},
      {"example.com:443", "https://example.com/", true},
      {"192.168.1.5:81", "http://192.168.1.5:81/", true},
      {"192.168.1.5:81", "http://192.168.1.5/", false},
      {"[::2]:81", "http://[::2]:81/", true},
      {"[::2]:81", "http://[::2]:82/", false},
      {"example.com", "http://example.com.evil/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " " + c.url);
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url.ok());
    // A proxy is set for both schemes, so an empty result can only come from the exclusion rules
    // and not from a scheme that has no proxy.
    EXPECT_EQ(proxyFor({{"HTTP_PROXY", "http://proxy:1"},
                        {"HTTPS_PROXY", "http://proxy:1"},
                        {"NO_PROXY", c.noProxy}},
                       c.url) == "",
              c.direct);
  }
  // Upper case wins over lower case for the list too.
  EXPECT_EQ(proxyFor({{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "a.com"}, {"no_proxy", "b.com"}},
                     "http://b.com/"),
            "http://p:1");
}

TEST(ProxyChoice, RefusesTheHttpProxyInACgiEnvironment) {
  // NO_PROXY is "*" on purpose: the refusal must come even for hosts that the list or the loopback
  // rule would send direct.
  const std::map<std::string, std::string> cgi{
      {"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://proxy:1"}, {"NO_PROXY", "*"}};
  const std::string refusal = "error: refusing to use HTTP_PROXY value in CGI environment";
  EXPECT_EQ(proxyFor(cgi, "http://example.com/"), refusal);
  EXPECT_EQ(proxyFor(cgi, "http://127.0.0.1/"), refusal);
  // The refusal concerns HTTP_PROXY only. An https URL does not use that variable, and with no
  // HTTPS_PROXY set it goes direct.
  EXPECT_EQ(proxyFor(cgi, "https://example.com/"), "");
  EXPECT_EQ(proxyFor({{"REQUEST_METHOD", "GET"}}, "http://example.com/"), "");
  // An empty REQUEST_METHOD does not count as a CGI environment, so the proxy is used as usual.
  EXPECT_EQ(proxyFor({{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "p:1"}}, "http://example.com/"),
            "http://p:1");
}

// Through the client: the proxy sees the absolute URL, the server nothing.
TEST(ProxyChoiceOnTheWire, PlainHttpGoesToTheProxyInAbsoluteForm) {
  FakeHttpServer proxy;
  // The lower-case variable points to a different port, so picking it by mistake would keep the
  // request from reaching the fake proxy.
  HttpClient client(
      HttpClientOptions{fakeEnv({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())},
                                 {"http_proxy", "http://127.0.0.1:1"}})});
  HttpRequest request{"POST",
                      "http://u:pw@collector.invalid:8080/api/report",
                      {{"Content-Type", "application/json"}},
                      std::string("{}")};
  auto response = client.exchange(request, {});
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  auto r = proxy.requests().at(0);
  // The credentials of the URL are missing from the request line; they travel in the Authorization
  // field checked below, as the Base64 form of "u:pw".
  EXPECT_THAT(r.raw, StartsWith("POST http://collector.invalid:8080/api/report HTTP/1.1\r\n"));
  EXPECT_EQ(r.header("Host"), "collector.invalid:8080");
  EXPECT_EQ(r.header("Authorization"), "Basic dTpwdw==");
  EXPECT_FALSE(r.hasHeader("Proxy-Connection"));
  EXPECT_EQ(r.body, "{}");
}

TEST(ProxyChoiceOnTheWire, LoopbackNeverGoesThroughTheProxy) {
  FakeHttpServer proxy, server;
  HttpClient client(HttpClientOptions{fakeEnv({{"HTTP_PROXY", proxy.url()}})});
  // Both spellings reach the same server, so one request for each makes the two expected below.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto response = client.exchange(
        HttpRequest{"GET", "http://" + host + ":" + std::to_string(server.port()) + "/", {}, {}},
        {});
    ASSERT_TRUE(response.ok()) << response.error();
  }
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ProxyChoiceOnTheWire, CgiRefusalSendsNothing) {
  FakeHttpServer proxy, server;
  HttpClient client(
      HttpClientOptions{fakeEnv({{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", "POST"}})});
  auto response =
      client.exchange(HttpRequest{"POST", server.url() + "/api/report", {}, std::string("{}")}, {});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(),
            "Post \"" + server.url() +
                "/api/report\": refusing to use HTTP_PROXY value in CGI environment");
  // Counts connections, not requests: the refusal has to come before anything is opened, to the
  // server or to the proxy.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(ProxyChoiceOnTheWire, ExclusionListSendsDirect) {
  FakeHttpServer proxy;
  HttpClient client(HttpClientOptions{fakeEnv({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "*"}})});
  // The fake proxy would have answered for this name, as it needs no lookup of its own, so a
  // failure already points to the direct route.
  auto response = client.exchange(HttpRequest{"GET", "http://collector.invalid/", {}, {}}, {});
  // Direct: the name does not resolve, and the proxy saw nothing.
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(proxy.connections(), 0);
}

}  // namespace
}  // namespace nodeagent

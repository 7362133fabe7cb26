#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fake_env.hpp"
#include "support/fake_http_server.hpp"

namespace nodeagent {
namespace {

using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient client{HttpClientOptions{test::fakeEnv({})}};
  FakeHttpServer server;

  Result<HttpResponse> post(const std::string& url, std::string body = "{}",
                            HttpLimits limits = {}) {
    HttpRequest request{"POST", url, {{"Content-Type", "application/json"}}, std::move(body)};
    return client.exchange(request, limits);
  }
  Result<HttpResponse> get(const std::string& url, HttpLimits limits = {}) {
    return client.exchange(HttpRequest{"GET", url, {}, std::nullopt}, limits);
  }
};

TEST_F(HttpClientTest, PostCarriesExactlyTheNamedHeadersInWireOrder) {
  // Over 1 KiB, where some clients would start asking for "100 Continue".
  std::string body(5000, 'x');
  auto response = post(server.url() + "/api/report", body);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->statusText, "200 OK");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_THAT(r.raw, StartsWith("POST /api/report HTTP/1.1\r\n"));
  EXPECT_THAT(r.headerNames(), ElementsAre("Host", "User-Agent", "Content-Length", "Content-Type",
                                           "Accept-Encoding"));
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.header("User-Agent"), "node-agent/0.1.0");
  EXPECT_EQ(r.header("Content-Length"), "5000");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.body, body);
}

TEST_F(HttpClientTest, UserInformationBecomesBasicAuthorizationInItsPlace) {
  std::string url = "http://us%65r:p%40ss@127.0.0.1:" + std::to_string(server.port()) + "/x";
  ASSERT_TRUE(post(url).ok());
  auto r = server.requests().at(0);
  EXPECT_THAT(r.headerNames(), ElementsAre("Host", "User-Agent", "Content-Length", "Authorization",
                                           "Content-Type", "Accept-Encoding"));
  // Base64 of "user:p@ss": the unescaped names.
  EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpwQHNz");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HttpClientTest, GetCarriesNoBodyHeaders) {
  ASSERT_TRUE(get(server.url() + "/?format=text").ok());
  auto r = server.requests().at(0);
  EXPECT_THAT(r.raw, StartsWith("GET /?format=text HTTP/1.1\r\n"));
  EXPECT_THAT(r.headerNames(), ElementsAre("Host", "User-Agent", "Accept-Encoding"));
}

TEST_F(HttpClientTest, PathIsSentAsWritten) {
  ASSERT_TRUE(post(server.url() + "//api/report").ok());
  ASSERT_TRUE(post(server.url() + "/base/../api/report?x=1").ok());
  auto requests = server.requests();
  EXPECT_EQ(requests.at(0).target, "//api/report");
  EXPECT_EQ(requests.at(1).target, "/base/../api/report?x=1");
}

TEST_F(HttpClientTest, ReturnsEveryFinalStatusAsReceived) {
  for (int code : {200, 201, 202, 204, 302, 404, 500, 503}) {
    SCOPED_TRACE(code);
    server.setHandler([code](const RecordedRequest&) { return Reply::status(code, "page"); });
    auto response = post(server.url() + "/api/report");
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, code);
  }
  server.setHandler([](const RecordedRequest&) {
    return Reply{"HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\n", {}, false, false, ""};
  });
  auto response = post(server.url() + "/api/report");
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->statusText, "418 I'm a teapot");
}

TEST_F(HttpClientTest, PeerTextsInAnswersAndFailuresAreCut) {
  // 60 KiB fits in the transfer library's header line limit; what reaches a text is 4096 bytes.
  const std::string huge(60 << 10, 'x');
  const std::string cut = std::string(4096, 'x') + "...";
  server.setHandler([&](const RecordedRequest&) {
    return Reply{"HTTP/1.1 502 " + huge + "\r\nContent-Length: 0\r\n\r\n", {}, false, false, ""};
  });
  auto response = post(server.url() + "/api/report");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->statusText, "502 " + cut);

  FakeHttpServer gone;
  const std::string goneUrl = gone.url() + "/";
  gone.stop();
  struct Case {
    std::string location, error;
  } cases[] = {
      {"http://h:x/" + huge, "Post \"" + server.url() +
                                 "/api/report\": failed to parse Location header \"http://h:x/" +
                                 cut.substr(11) + "\": invalid port \":x\" after host"},
      {"/" + huge, "Post \"/" + cut.substr(1) + "\": stopped after 10 redirects"},
      // The request after the redirect fails: its URL came from the peer.
      {goneUrl + huge, "Post \"" + goneUrl + cut.substr(goneUrl.size()) + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location.substr(0, 40));
    server.setHandler([&](const RecordedRequest&) { return Reply::redirect(307, c.location); });
    response = post(server.url() + "/api/report");
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error(), StartsWith(c.error));
    EXPECT_LT(response.error().size(), c.error.size() + 300);
  }
}

TEST_F(HttpClientTest, AnswerWithoutBodyKeepsTheConnection) {
  ASSERT_TRUE(post(server.url() + "/api/report").ok());
  ASSERT_TRUE(post(server.url() + "/api/report").ok());
  EXPECT_EQ(server.connections(), 1);
  for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1);
}

TEST_F(HttpClientTest, KeptConnectionClosingUnansweredRepeatsAGetButNeverAPost) {
  // The second request on the kept connection is read and the connection closed without a
  // byte: the server may have acted on it. A GET may be asked again on a new connection; a
  // report must not reach the collector twice.
  for (const bool isPost : {false, true}) {
    SCOPED_TRACE(isPost ? "POST" : "GET");
    // The server copies its handler for each request, so the count lives outside it.
    auto served = std::make_shared<std::atomic<int>>(0);
    FakeHttpServer peer([served](const RecordedRequest&) {
      if (++*served == 2) return Reply{"", {}, true, false, ""};
      return Reply::status(200);
    });
    HttpClient fresh{HttpClientOptions{test::fakeEnv({})}};
    auto send = [&] {
      HttpRequest request{isPost ? "POST" : "GET",
                          peer.url() + "/api/report",
                          {},
                          isPost ? std::optional<std::string>("{\"n\":1}") : std::nullopt};
      return fresh.exchange(request, HttpLimits{});
    };
    ASSERT_TRUE(send().ok());
    auto second = send();
    if (isPost) {
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error(), "Post \"" + peer.url() + "/api/report\": Empty reply from server");
      EXPECT_EQ(peer.requests().size(), 2u);
    } else {
      ASSERT_TRUE(second.ok()) << second.error();
      EXPECT_EQ(peer.requests().size(), 3u);
      EXPECT_EQ(peer.connections(), 2);
    }
  }
}

TEST_F(HttpClientTest, BodyClosedUnreadEndsTheConnection) {
  server.setHandler([](const RecordedRequest&) { return Reply::status(200, "thanks"); });
  ASSERT_TRUE(post(server.url() + "/api/report").ok());
  ASSERT_TRUE(post(server.url() + "/api/report").ok());
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, BodyClosedUnreadDoesNotWaitForIt) {
  // Headers come, the body never does: closing it unread must not wait for it.
  server.setHandler([](const RecordedRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", {}, false, false, ""};
  });
  auto start = std::chrono::steady_clock::now();
  auto response = post(server.url() + "/api/report", "{}", HttpLimits{std::chrono::seconds(20), 0});
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, KeepsTheBodyUpToTheCap) {
  server.setHandler([](const RecordedRequest&) { return Reply::status(503, "<html>busy</html>"); });
  auto response = get(server.url() + "/", HttpLimits{std::chrono::seconds(10), 1024});
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "<html>busy</html>");
  EXPECT_FALSE(response->bodyTruncated);
  EXPECT_FALSE(response->bodyError);

  server.setHandler([](const RecordedRequest&) {
    Reply r{"HTTP/1.1 200 OK\r\n\r\n", {}, false, false, ""};
    r.endless = std::string(4096, 'a');
    return r;
  });
  response = get(server.url() + "/", HttpLimits{std::chrono::seconds(10), 1000});
  ASSERT_TRUE(response.ok());
  EXPECT_TRUE(response->bodyTruncated);
  EXPECT_EQ(response->body.size(), 1000u);
}

TEST_F(HttpClientTest, BodyThatBreaksOffIsAnErrorOfTheBody) {
  server.setHandler([](const RecordedRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", {}, true, false, ""};
  });
  auto response = get(server.url() + "/", HttpLimits{std::chrono::seconds(10), 1024});
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  ASSERT_TRUE(response->bodyError);
  EXPECT_TRUE(response->body.empty());
}

TEST_F(HttpClientTest, DecodesGzipUnlessTheRequestNamesAnEncoding) {
  static const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x33\x32\x30\xd6\x33\xd0\x33\x34\x34\xd6\x33\xe7"
      "\x02\x00\xef\x64\xed\x8b\x0c\x00\x00\x00",
      32);
  server.setHandler([](const RecordedRequest&) {
    return Reply::status(200, gzipped, {{"Content-Encoding", "gzip"}});
  });
  auto response = get(server.url() + "/", HttpLimits{std::chrono::seconds(10), 1024});
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->body, "203.0.113.7\n");

  HttpRequest own{"GET", server.url() + "/", {{"Accept-Encoding", "identity"}}, std::nullopt};
  response = client.exchange(own, HttpLimits{std::chrono::seconds(10), 1024});
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->body, gzipped);
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "identity");

  HttpRequest range{"GET", server.url() + "/", {{"Range", "bytes=0-"}}, std::nullopt};
  ASSERT_TRUE(client.exchange(range, HttpLimits{std::chrono::seconds(10), 1024}).ok());
  EXPECT_FALSE(server.requests().back().hasHeader("Accept-Encoding"));
}

TEST_F(HttpClientTest, RequestsThatNeverLeaveTheAgent) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"/api/report", "Post \"/api/report\": unsupported protocol scheme \"\""},
      {"ftp://host/api/report",
       "Post \"ftp://host/api/report\": unsupported protocol scheme \"ftp\""},
      {"localhost:8080/api/report",
       "Post \"localhost:8080/api/report\": unsupported protocol scheme \"localhost\""},
      {"http:///api/report", "Post \"http:///api/report\": http: no Host in request URL"},
      {"http://u:secret@:80/api/report",
       "Post \"http://u:***@:80/api/report\": http: no Host in request URL"},
      {"http://u:secret@host:x/api/report",
       "parse \"http://u:***@host:x/api/report\": invalid port \":x\" after host"},
      {"http://u:sec/ret@host:8080/api/report",
       "parse \"http://u:***@host:8080/api/report\": invalid port \":***\" after host"},
      {"127.0.0.1:8080/api/report",
       "parse \"127.0.0.1:8080/api/report\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = post(c.url);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), c.error);
  }
}

TEST_F(HttpClientTest, RefusedConnectionNamesTheMaskedUrl) {
  std::string url = "http://u:secret@127.0.0.1:" + std::to_string(server.port()) + "/api/report";
  server.stop();
  auto response = post(url);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error(), StartsWith("Post \"http://u:***@127.0.0.1:" +
                                           std::to_string(server.port()) + "/api/report\": "));
  EXPECT_THAT(response.error(), ::testing::Not(HasSubstr("secret")));
}

TEST_F(HttpClientTest, ServerThatNeverAnswersCostsAtMostTheExchangeLimit) {
  server.setHandler([](const RecordedRequest&) { return Reply::hangForever(); });
  auto start = std::chrono::steady_clock::now();
  auto response = post(server.url() + "/api/report", "{}", HttpLimits{std::chrono::seconds(1), 0});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(),
            "Post \"" + server.url() +
                "/api/report\": no final answer within the exchange time limit of 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, ServerClosingDuringTheUploadIsAFailureNotASignal) {
  // Reads the head only, answers and closes while the body is still on its way.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread closer([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    std::string reply = "HTTP/1.1 413 Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  auto response = post("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/report",
                       std::string(16 << 20, 'x'));
  closer.join();
  ::close(listener);
  // Still running: either the early answer or a failed exchange.
  if (response.ok()) {
    EXPECT_EQ(response->status, 413);
  } else {
    EXPECT_THAT(response.error(), StartsWith("Post \"http://127.0.0.1:"));
  }
}

// --- redirects ---------------------------------------------------------------------------------

TEST_F(HttpClientTest, TemporaryRedirectRepeatsThePost) {
  FakeHttpServer second;
  server.setHandler(
      [&](const RecordedRequest&) { return Reply::redirect(307, second.url() + "/new"); });
  std::string body(3000, 'b');
  auto response = post(server.url() + "/api/report", body);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  auto r = second.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/new");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Length"), "3000");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Referer"), server.url() + "/api/report");
  EXPECT_THAT(r.headerNames(), ElementsAre("Host", "User-Agent", "Content-Length", "Content-Type",
                                           "Referer", "Accept-Encoding"));
}

TEST_F(HttpClientTest, SeeOtherTurnsThePostIntoAGetWithTheSameHeaders) {
  for (int code : {301, 302, 303}) {
    SCOPED_TRACE(code);
    FakeHttpServer second;
    server.setHandler(
        [&](const RecordedRequest&) { return Reply::redirect(code, second.url() + "/got"); });
    auto response = post(server.url() + "/api/report", "{\"a\":1}");
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    auto r = second.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.hasHeader("Content-Length"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(HttpClientTest, TenRequestsAtMost) {
  // Each request is sent on to /1, /2, ... until the count in the path reaches the limit.
  auto chain = [&](int redirects) {
    server.setHandler([redirects](const RecordedRequest& r) {
      int n = r.target == "/api/report" ? 0 : std::stoi(r.target.substr(1));
      if (n < redirects) return Reply::redirect(302, "/" + std::to_string(n + 1));
      return Reply::status(200);
    });
  };
  chain(9);
  auto response = post(server.url() + "/api/report");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(server.requests().size(), 10u);

  chain(10);
  response = post(server.url() + "/api/report");
  ASSERT_FALSE(response.ok());
  // The word stays "Post" although the chain went on with GET; the URL is the last Location.
  EXPECT_EQ(response.error(), "Post \"/10\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 20u);
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheFinalAnswer) {
  server.setHandler([](const RecordedRequest&) { return Reply::status(302); });
  auto response = post(server.url() + "/api/report");
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 302);
  server.setHandler([](const RecordedRequest&) { return Reply::redirect(300, "/elsewhere"); });
  response = post(server.url() + "/api/report");
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 300);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, UnreadableLocationEndsTheExchange) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:x/", "\"http://h:x/\": invalid port \":x\" after host"},
      {"http://u:sec/ret@h/", "\"http://u:***@h/\": invalid port \":***\" after host"},
  };
  for (const auto& [location, shown] : cases) {
    server.setHandler([&](const RecordedRequest&) { return Reply::redirect(302, location); });
    auto response = post(server.url() + "/api/report");
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(),
              "Post \"" + server.url() + "/api/report\": failed to parse Location header " + shown);
  }
}

TEST_F(HttpClientTest, FailureAfterARedirectNamesTheRequestThatFailed) {
  FakeHttpServer gone;
  std::string goneUrl = "http://u:pw@127.0.0.1:" + std::to_string(gone.port()) + "/x";
  gone.stop();
  server.setHandler([&](const RecordedRequest&) { return Reply::redirect(308, goneUrl); });
  auto response = post(server.url() + "/api/report");
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(
      response.error(),
      StartsWith("Post \"http://u:***@127.0.0.1:" + std::to_string(gone.port()) + "/x\": "));
}

TEST_F(HttpClientTest, AuthorizationOnlyWhereTheUrlNamesAUser) {
  FakeHttpServer second;
  server.setHandler([&](const RecordedRequest& r) {
    if (r.target == "/api/report") return Reply::redirect(307, "/same-host");
    return Reply::redirect(307, second.url() + "/other");
  });
  std::string url = "http://u:pw@127.0.0.1:" + std::to_string(server.port()) + "/api/report";
  ASSERT_TRUE(post(url).ok());
  auto first = server.requests();
  ASSERT_EQ(first.size(), 2u);
  // A relative Location keeps the user information of the URL it is resolved against.
  EXPECT_EQ(first[0].header("Authorization"), "Basic dTpwdw==");
  EXPECT_EQ(first[1].header("Authorization"), "Basic dTpwdw==");
  auto other = second.requests().at(0);
  EXPECT_FALSE(other.hasHeader("Authorization"));
  // The Referer never carries the user information.
  EXPECT_EQ(other.header("Referer"), server.url() + "/same-host");
}

TEST_F(HttpClientTest, SmallRedirectBodyIsReadAndTheConnectionKept) {
  server.setHandler([](const RecordedRequest& r) {
    if (r.target == "/small")
      return Reply::status(302, std::string(100, 's'), {{"Location", "/done"}});
    if (r.target == "/large")
      return Reply::status(302, std::string(3000, 'l'), {{"Location", "/done"}});
    return Reply::status(200);
  });
  ASSERT_TRUE(post(server.url() + "/small").ok());
  EXPECT_EQ(server.connections(), 1);
  ASSERT_TRUE(post(server.url() + "/large").ok());
  // The large body was not read: its connection ended and /done came on a new one.
  EXPECT_EQ(server.connections(), 2);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].connection, 2);
}

}  // namespace
}  // namespace nodeagent

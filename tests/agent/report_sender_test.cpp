#include "agent/report_sender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "net/fake_env.hpp"
#include "support/fake_http_server.hpp"
#include "types/report_body.hpp"

namespace nodeagent {
namespace {

using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The reports' environment names a proxy (upper case winning over lower case): reports to the
// local host never use it, reports elsewhere always do.
FakeHttpServer* proxy = nullptr;
NetworkContext* net = nullptr;
class ProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    proxy = new FakeHttpServer();
    net = new NetworkContext(
        test::fakeEnv({{"HTTP_PROXY", proxy->url()}, {"http_proxy", "http://127.0.0.1:1"}}));
  }
  void TearDown() override {
    delete net;
    net = nullptr;
    delete proxy;
    proxy = nullptr;
  }
};
const auto* const kProxyEnvironment = ::testing::AddGlobalTestEnvironment(new ProxyEnvironment);

NodeStatus sampleStatus() {
  NodeStatus status;
  status.NodeID = "node-1";
  status.CPUUsage = 12.5;
  status.MemoryTotal = 8u << 30;
  status.DiskInfos = {{"/", 40, 100, 60}};
  status.PrivateIP = "192.0.2.10";
  status.PublicIP = "203.0.113.7";
  status.Height = "19000000";
  return status;
}

TEST(ReportToServer, PostsTheEncodedStatusAndSucceedsOn200) {
  FakeHttpServer server;
  NodeStatus status = sampleStatus();
  ASSERT_TRUE(reportToServer(*net, status, server.url()).ok());
  ASSERT_TRUE(reportToServer(*net, status, server.url()).ok());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& r = requests[0];
  EXPECT_THAT(r.raw, StartsWith("POST /api/report HTTP/1.1\r\n"));
  EXPECT_THAT(r.headerNames(), ElementsAre("Host", "User-Agent", "Content-Length", "Content-Type",
                                           "Accept-Encoding"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto body = encodeReportBody(status);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(r.body, body.value());
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body->size()));
  // An empty answer leaves the connection for the next report.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(proxy->requests().empty());
}

TEST(ReportToServer, AnyStatusBut200IsAFailure) {
  FakeHttpServer server;
  for (int code : {201, 202, 204, 302, 404, 500}) {
    SCOPED_TRACE(code);
    server.setHandler([code](const RecordedRequest&) { return Reply::status(code, "taken"); });
    auto result = reportToServer(*net, sampleStatus(), server.url());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "server returned status: " + std::to_string(code));
  }
}

TEST(ReportToServer, ReportPathIsAppendedToTheServerValueAsWritten) {
  FakeHttpServer server;
  const std::pair<std::string, std::string> cases[] = {
      {"/", "//api/report"},
      {"/base", "/base/api/report"},
      {"/?key=abc", "/?key=abc/api/report"},
  };
  for (const auto& [suffix, target] : cases) {
    ASSERT_TRUE(reportToServer(*net, sampleStatus(), server.url() + suffix).ok());
    EXPECT_EQ(server.requests().back().target, target);
  }
}

TEST(ReportToServer, FailureTexts) {
  FakeHttpServer gone;
  std::string port = std::to_string(gone.port());
  gone.stop();
  struct Case {
    std::string server;
    std::string text;  // whole text, or its start when it ends in the system's reason
    bool whole;
  };
  const Case cases[] = {
      {"", "failed to post to server: Post \"/api/report\": unsupported protocol scheme \"\"",
       true},
      {"localhost:8080",
       "failed to post to server: Post \"localhost:8080/api/report\": unsupported protocol scheme "
       "\"localhost\"",
       true},
      {"http://",
       "failed to post to server: Post \"http:///api/report\": http: no Host in request URL", true},
      {"http://u:secret@host:x",
       "failed to post to server: parse \"http://u:***@host:x/api/report\": invalid port \":x\" "
       "after host",
       true},
      {"http://u:secret@127.0.0.1:" + port,
       "failed to post to server: Post \"http://u:***@127.0.0.1:" + port + "/api/report\": ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto result = reportToServer(*net, sampleStatus(), c.server);
    ASSERT_FALSE(result.ok());
    if (c.whole) {
      EXPECT_EQ(result.error(), c.text);
    } else {
      EXPECT_THAT(result.error(), StartsWith(c.text));
    }
    EXPECT_THAT(result.error(), Not(HasSubstr("secret")));
  }
}

TEST(ReportToServer, StatusThatCannotBeEncodedIsNotSent) {
  FakeHttpServer server;
  NodeStatus status = sampleStatus();
  status.CPUUsage = std::nan("");
  auto result = reportToServer(*net, status, server.url());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "failed to marshal status: json: unsupported value: NaN");
  EXPECT_EQ(server.connections(), 0);
}

TEST(ReportToServer, TemporaryRedirectCarriesTheSameReport) {
  FakeHttpServer second, first;
  first.setHandler(
      [&](const RecordedRequest&) { return Reply::redirect(307, second.url() + "/in"); });
  ASSERT_TRUE(reportToServer(*net, sampleStatus(), first.url()).ok());
  EXPECT_EQ(second.requests().at(0).body, first.requests().at(0).body);
  EXPECT_EQ(second.requests().at(0).method, "POST");
}

TEST(ReportToServer, ReportsElsewhereGoThroughTheProxyFromTheEnvironment) {
  auto result = reportToServer(*net, sampleStatus(), "http://collector.invalid:8080");
  ASSERT_TRUE(result.ok()) << result.error();
  auto r = proxy->requests().back();
  EXPECT_THAT(r.raw, StartsWith("POST http://collector.invalid:8080/api/report HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace nodeagent

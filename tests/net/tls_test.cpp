// Certificate checks against the trusted roots, read once, and the TLS handshake limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "fake_env.hpp"
#include "net/http_client.hpp"
#include "net/trust_store.hpp"
#include "support/fake_http_server.hpp"
#include "tls_test_server.hpp"

namespace {
// The in-process TLS server writes with OpenSSL, which does not use MSG_NOSIGNAL: a client that
// hangs up on purpose (an untrusted certificate) must not kill the test process.
const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
}  // namespace

namespace nodeagent {
namespace {

using test::fakeEnv;
using test::FakeHttpServer;
using test::TestPki;
using test::TlsTestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static TestPki* pki_;

  // A directory without certificates, so that only the test's roots count.
  std::string emptyDir() {
    std::filesystem::create_directories(pki_->dir + "/empty");
    return pki_->dir + "/empty";
  }
  Result<HttpResponse> post(HttpClient& client, const std::string& url) {
    return client.exchange(
        HttpRequest{"POST", url, {{"Content-Type", "application/json"}}, std::string("{}")},
        HttpLimits{std::chrono::seconds(20), 0});
  }
};
TestPki* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, RootsAreReadOnceForEveryConnection) {
  std::filesystem::copy_file(pki_->caFile(), pki_->dir + "/once.pem",
                             std::filesystem::copy_options::overwrite_existing);
  HttpClient client(HttpClientOptions{
      fakeEnv({{"SSL_CERT_FILE", pki_->dir + "/once.pem"}, {"SSL_CERT_DIR", emptyDir()}})});
  TlsTestServer server(*pki_, [](const std::string&) { return kOk; });

  EXPECT_EQ(client.trustLoads(), 0);  // nothing is read before the first TLS connection
  auto first = post(client, server.url() + "/api/report");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(client.trustLoads(), 1);

  // The file is gone, yet the next connection still verifies: the roots were kept.
  std::filesystem::remove(pki_->dir + "/once.pem");
  auto second = post(client, server.url() + "/api/report");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(client.trustLoads(), 1);
}

TEST_F(TlsTest, RootsFromCertificateDirectories) {
  std::string dir = pki_->dir + "/certdir";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(pki_->caFile(), dir + "/test-ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  HttpClient client(HttpClientOptions{fakeEnv(
      {{"SSL_CERT_FILE", pki_->dir + "/missing.pem"}, {"SSL_CERT_DIR", emptyDir() + ":" + dir}})});
  TlsTestServer server(*pki_, [](const std::string&) { return kOk; });
  auto response = post(client, server.url() + "/api/report");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
}

// The first exchange on a thread of its own, so that a hang fails the test instead of stopping
// it; nullopt when it has not ended within LIMIT. Its thread and client are then left behind.
std::optional<Result<HttpResponse>> firstPostWithin(EnvLookup env, const std::string& url,
                                                    std::chrono::seconds limit) {
  auto client = std::make_shared<HttpClient>(HttpClientOptions{std::move(env)});
  auto task = std::make_shared<std::packaged_task<Result<HttpResponse>()>>([client, url] {
    return client->exchange(HttpRequest{"POST", url, {}, std::string("{}")},
                            HttpLimits{std::chrono::seconds(20), 0});
  });
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

TEST_F(TlsTest, RootFileThatIsNoRegularFileIsSkippedAtOnce) {
  const std::string roots = pki_->dir + "/roots";
  std::filesystem::create_directories(roots);
  std::filesystem::copy_file(pki_->caFile(), roots + "/test-ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string fifo = pki_->dir + "/fifo.pem";
  const std::string zero = pki_->dir + "/zero.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  TlsTestServer server(*pki_, [](const std::string&) { return kOk; });
  // Each would block on open, or read forever; the file counts as unreadable and the directory's
  // roots are used.
  for (const std::string& file : {fifo, zero, emptyDir()}) {
    SCOPED_TRACE(file);
    auto response = firstPostWithin(fakeEnv({{"SSL_CERT_FILE", file}, {"SSL_CERT_DIR", roots}}),
                                    server.url() + "/api/report", std::chrono::seconds(10));
    if (!response) {
      // Lets a reader stuck in opening the FIFO go on.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the first TLS exchange did not end within 10 s";
      continue;
    }
    ASSERT_TRUE(response->ok()) << response->error();
    EXPECT_EQ((*response)->status, 200);
  }
}

TEST_F(TlsTest, BundleOverFourMebibytesIsSkippedWhole) {
  std::ifstream caStream(pki_->caFile());
  const std::string ca((std::istreambuf_iterator<char>(caStream)),
                       std::istreambuf_iterator<char>());
  const std::string line = "# " + std::string(97, 'x') + "\n";  // text outside PEM blocks
  auto bundle = [&](std::size_t size) {
    std::string text;
    while (text.size() + line.size() + ca.size() <= size) text += line;
    text += std::string(size - text.size() - ca.size(), '\n') + ca;
    return text;
  };
  TlsTestServer server(*pki_, [](const std::string&) { return kOk; });
  for (const std::size_t size : {std::size_t{4} << 20, (std::size_t{4} << 20) + 1}) {
    SCOPED_TRACE(size);
    const std::string path = pki_->dir + "/big.pem";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bundle(size);
    ASSERT_EQ(std::filesystem::file_size(path), size);
    HttpClient client(
        HttpClientOptions{fakeEnv({{"SSL_CERT_FILE", path}, {"SSL_CERT_DIR", emptyDir()}})});
    auto response = post(client, server.url() + "/api/report");
    if (size <= (4u << 20)) {
      EXPECT_TRUE(response.ok()) << response.error();
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_THAT(response.error(), HasSubstr("certificate"));
    }
  }
}

TEST_F(TlsTest, UntrustedServerAndWrongHostFail) {
  TlsTestServer server(*pki_, [](const std::string&) { return kOk; });
  {
    HttpClient client(HttpClientOptions{
        fakeEnv({{"SSL_CERT_FILE", pki_->dir + "/missing.pem"}, {"SSL_CERT_DIR", emptyDir()}})});
    auto response = post(client, server.url() + "/api/report");
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error(), StartsWith("Post \"" + server.url() + "/api/report\": "));
    EXPECT_THAT(response.error(), HasSubstr("certificate"));
  }
  {
    // The certificate names 127.0.0.1 only.
    HttpClient client(HttpClientOptions{
        fakeEnv({{"SSL_CERT_FILE", pki_->caFile()}, {"SSL_CERT_DIR", emptyDir()}})});
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/api/report";
    auto response = post(client, url);
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error(), StartsWith("Post \"" + url + "\": "));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsTest, HandshakeHasItsOwnTimeLimit) {
  // Accepts the connection and never answers the TLS hello.
  FakeHttpServer silent;
  HttpClientOptions options{
      fakeEnv({{"SSL_CERT_FILE", pki_->caFile()}, {"SSL_CERT_DIR", emptyDir()}})};
  options.tlsHandshakeTimeout = std::chrono::seconds(1);
  HttpClient client(options);
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/report";
  auto start = std::chrono::steady_clock::now();
  auto response = post(client, url);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "Post \"" + url + "\": TLS handshake did not finish within 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(TlsTest, NoRefererFromHttpsToHttp) {
  FakeHttpServer plain;
  TlsTestServer server(*pki_, [&](const std::string& request) {
    std::string target = request.substr(5, request.find(' ', 5) - 5);
    std::string location = target == "/api/report" ? "/same" : plain.url() + "/plain";
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  HttpClient client(HttpClientOptions{
      fakeEnv({{"SSL_CERT_FILE", pki_->caFile()}, {"SSL_CERT_DIR", emptyDir()}})});
  auto response = post(client, server.url() + "/api/report");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  auto secure = server.requests();
  ASSERT_EQ(secure.size(), 2u);
  EXPECT_THAT(secure[1], HasSubstr("\r\nReferer: " + server.url() + "/api/report\r\n"));
  auto r = plain.requests().at(0);
  EXPECT_EQ(r.body, "{}");
  EXPECT_THAT(r.headerNames(), ElementsAre("Host", "User-Agent", "Content-Length", "Content-Type",
                                           "Accept-Encoding"));
}

TEST(TrustSources, FileThenDirectories) {
  auto sources =
      trustSources(fakeEnv({{"SSL_CERT_FILE", "/x/ca.pem"}, {"SSL_CERT_DIR", "/a::/b"}}));
  EXPECT_THAT(sources.files, ElementsAre("/x/ca.pem"));
  EXPECT_THAT(sources.directories, ElementsAre("/a", "/b"));

  sources = trustSources(fakeEnv({}));
  EXPECT_THAT(sources.directories, ElementsAre("/etc/ssl/certs", "/etc/pki/tls/certs"));
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_THAT(sources.files, ElementsAre("/etc/ssl/certs/ca-certificates.crt"));
  }
}

}  // namespace
}  // namespace nodeagent

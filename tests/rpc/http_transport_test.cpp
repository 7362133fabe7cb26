#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <string>

#include "rpc/node_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_network.hpp"

namespace nodeagent {
namespace {

using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<NodeClient> connect(const std::string& endpoint) {
  auto node = connectNode(test::plainNetwork(), endpoint);
  EXPECT_TRUE(node.ok()) << node.error();
  return node.ok() ? std::move(node.value()) : nullptr;
}

// DATA as a gzip member (RFC 1952), compressed as far as deflate goes.
std::string gzipped(std::string_view data) {
  namespace zlib = boost::beast::zlib;
  zlib::deflate_stream deflater;
  deflater.reset(9, 15, 8, zlib::Strategy::normal);
  std::string out("\x1f\x8b\x08\0\0\0\0\0\x02\xff", 10);
  zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  char buffer[65536];
  for (boost::system::error_code ec; ec != zlib::error::end_of_stream;) {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    deflater.write(zs, zlib::Flush::finish, ec);
    if (ec && ec != zlib::error::end_of_stream) throw std::runtime_error(ec.message());
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  for (std::uint32_t word :
       {static_cast<std::uint32_t>(crc.checksum()), static_cast<std::uint32_t>(data.size())})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((word >> (8 * i)) & 0xFF);
  return out;
}

// A port on which nothing listens.
std::uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpTransport, PostsEachRequestAsJsonWithItsOwnId) {
  FakeHttpServer server([](const RecordedRequest&) {
    return Reply::status(200, R"({"jsonrpc":"2.0","id":1,"result":"0x10"})",
                         {{"Content-Type", "application/json"}});
  });
  auto node = connect(server.url() + "/rpc?x=1");
  ASSERT_TRUE(node);
  for (int i = 0; i < 3; ++i) {
    auto answer = node->call("eth_blockNumber");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer->find("result"), R"("0x10")");
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const RecordedRequest& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/rpc?x=1");
  EXPECT_EQ(first.header("Accept"), "application/json");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("Content-Length"), "51");
  EXPECT_FALSE(first.hasHeader("Authorization"));
  EXPECT_FALSE(first.hasHeader("Transfer-Encoding"));
  std::vector<std::string> bodies;
  for (const auto& r : requests) bodies.push_back(r.body);
  EXPECT_THAT(bodies, ElementsAre(R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"})",
                                  R"({"jsonrpc":"2.0","id":2,"method":"eth_blockNumber"})",
                                  R"({"jsonrpc":"2.0","id":3,"method":"eth_blockNumber"})"));
  // One pooled connection serves consecutive calls.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpTransport, SendsTheUnescapedUserInfoAsBasicAuthorization) {
  FakeHttpServer server([](const RecordedRequest&) {
    return Reply::status(200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})");
  });
  auto node = connect("http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->call("eth_blockNumber").ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // base64("us@er:p:ss")
  EXPECT_EQ(requests[0].header("Authorization"), "Basic dXNAZXI6cDpzcw==");
}

TEST(HttpTransport, TakesTheFirstValueOfASuccessfulBody) {
  struct Case {
    Reply reply;
    std::string outcome;  // the result's raw text, or the failure text after "!"
  } cases[] = {
      {Reply::status(200, "{\"id\":9,\"result\":\"0x2\"}\n{\"result\":\"0x3\"} trailing"),
       R"("0x2")"},
      {Reply::status(201, R"({"result":"0x4"})"), R"("0x4")"},
      {Reply::status(299, R"(  {"result":"0x5"})"), R"("0x5")"},
      {Reply::status(200, ""), "!EOF"},
      {Reply::status(200, " \n "), "!EOF"},
      {Reply::status(200, R"({"jsonrpc":"2.0","result":"0x)"), "!unexpected EOF"},
      {Reply::status(200, "<html>oops</html>"), "!invalid JSON at offset 0: syntax error"},
      {Reply::status(200, R"([{"jsonrpc":"2.0","id":1,"result":"0x1"}])"),
       "!cannot decode array into JSON-RPC response"},
  };
  for (auto& c : cases) {
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    auto node = connect(server.url());
    ASSERT_TRUE(node);
    auto answer = node->call("eth_blockNumber");
    if (c.outcome.front() == '!') {
      ASSERT_FALSE(answer.ok()) << c.outcome;
      EXPECT_EQ(answer.error(), c.outcome.substr(1));
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(*answer->find("result"), c.outcome);
    }
  }
}

TEST(HttpTransport, FailsWithTheStatusAndTheBodyAsSent) {
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::status(404), "404 Not Found"},
      {Reply::status(404, "no such\nendpoint\n"), "404 Not Found: no such\nendpoint\n"},
      {Reply::status(500, R"({"result":"0x1"})"), R"(500 Internal Server Error: {"result":"0x1"})"},
      {Reply::status(503, "", {}, "Node Syncing"), "503 Node Syncing"},
      {Reply::status(401, "", {}, "Unauthorized"), "401 Unauthorized"},
      // A long page is cut after 4096 bytes, never inside a UTF-8 sequence.
      {Reply::status(502, std::string(4096, 'x')), "502 Bad Gateway: " + std::string(4096, 'x')},
      {Reply::status(502, std::string(5000, 'x')),
       "502 Bad Gateway: " + std::string(4096, 'x') + "..."},
      {Reply::status(502, std::string(4095, 'x') + "\xC3\xA9 and more"),
       "502 Bad Gateway: " + std::string(4095, 'x') + "..."},
  };
  for (auto& c : cases) {
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    auto node = connect(server.url());
    ASSERT_TRUE(node);
    auto answer = node->call("eth_blockNumber");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST(HttpTransport, FailsWithUnexpectedEofWhenTheBodyBreaksOff) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":\"0x1\"";
    r.closeAfter = true;
    return r;
  });
  auto node = connect(server.url());
  ASSERT_TRUE(node);
  auto answer = node->call("eth_blockNumber");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "unexpected EOF");
}

TEST(HttpTransport, StopsReadingAnAnswerOverItsCap) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    r.bytes += "c\r\n{\"result\":\"0\r\n";
    r.endless = "10000\r\n" + std::string(0x10000, 'f') + "\r\n";
    return r;
  });
  auto node = connect(server.url());
  ASSERT_TRUE(node);
  auto answer = node->call("eth_blockNumber");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "node answer exceeds 33554432 bytes");
}

TEST(HttpTransport, AnAnswerThatInflatesPastTheCapFailsAsAPlainOneDoes) {
  // 40 MiB of blanks before the value: within the cap there is nothing but white space.
  const std::string answer =
      std::string(40 << 20, ' ') + R"({"jsonrpc":"2.0","id":1,"result":"0x1"})";
  const std::string unterminated =
      R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(40 << 20, '0');
  const std::string compressed = gzipped(answer);
  ASSERT_LT(compressed.size(), 1u << 20);
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"plain blanks", Reply::status(200, answer)},
      {"gzip blanks", Reply::status(200, compressed, {{"Content-Encoding", "gzip"}})},
      {"gzip string", Reply::status(200, gzipped(unterminated), {{"Content-Encoding", "gzip"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    auto node = connect(server.url());
    ASSERT_TRUE(node);
    auto result = node->call("eth_blockNumber");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "node answer exceeds 33554432 bytes");
  }
}

TEST(HttpTransport, NamesTheUrlWhenNoAnswerComes) {
  const std::string port = std::to_string(closedPort());
  auto node = connect("http://admin:hunter2@127.0.0.1:" + port + "/rpc");
  ASSERT_TRUE(node);
  auto answer = node->call("eth_blockNumber");
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error(), StartsWith("Post \"http://admin:***@127.0.0.1:" + port + "/rpc\": "));
  EXPECT_THAT(answer.error(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_GT(answer.error().size(),
            ("Post \"http://admin:***@127.0.0.1:" + port + "/rpc\": ").size());
}

TEST(HttpTransport, GivesUpWhenTheNodeDoesNotAnswerInTime) {
  FakeHttpServer server([](const RecordedRequest&) { return Reply::hangForever(); });
  auto node = connect(server.url());
  ASSERT_TRUE(node);
  auto answer = node->call("eth_blockNumber", std::chrono::milliseconds(300));
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error(), StartsWith("Post \"" + server.url() + "\": "));
  EXPECT_THAT(answer.error(), HasSubstr("300ms"));
}

}  // namespace
}  // namespace nodeagent

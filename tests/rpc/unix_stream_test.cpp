// The Unix socket transport against an in-process fake node: answers matched by the exact id
// text, replies to the node's own messages, loss and re-establishment, connect failure texts.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "rpc/unix_stream.hpp"
#include "support/fake_node.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;
using nodeagent::test::Connection;
using nodeagent::test::FakeUnixNode;

// Carries no line feed, so it compares equal to an entry of node.received(). The number in the
// text must agree with the id text given to roundTrip, as in request(1) and "1".
std::string request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"eth_blockNumber"})";
}

// The agent's replies to the node's own calls reach the handler too. They do not contain this
// method name, so a handler can skip them instead of answering a reply.
bool isRequest(const std::string& line) {
  return line.find("eth_blockNumber") != std::string::npos;
}

// The value is the JSON text with its quotes. A failed call yields its error text, so a failing
// comparison explains itself.
std::string resultOf(const Result<RpcAnswer>& answer) {
  if (!answer) return "error: " + answer.error();
  const std::string* result = answer->find("result");
  return result ? *result : "no result";
}

class UnixTransportTest : public ::testing::Test {
 protected:
  // The directory is new and empty, so nothing listens at this path until a test constructs its
  // FakeUnixNode. That has to happen before open(), which fails when the socket is missing.
  void SetUp() override { path = dir + "/node.ipc"; }

  std::unique_ptr<RpcTransport> open(const StreamTimings& timings = {}) {
    auto transport = openUnixTransport(path, timings);
    EXPECT_TRUE(transport.ok()) << transport.error();
    return transport ? std::move(transport).value() : nullptr;
  }

  // Must stay above dir, whose initializer reads it: members are initialized in the order of
  // declaration.
  test::TempDir home;
  std::string dir = home.str();
  std::string path;
};

TEST_F(UnixTransportTest, AnswersCompleteTheirCallsOnOneConnection) {
  FakeUnixNode node(path);
  auto transport = open();
  ASSERT_TRUE(transport);
  for (int id = 1; id <= 3; ++id) {
    // No handler is set here, so "0x10" is the fake node's default answer.
    EXPECT_EQ(resultOf(transport->roundTrip(request(id), std::to_string(id), 5s)), "\"0x10\"");
  }
  EXPECT_EQ(node.received(), (std::vector<std::string>{request(1), request(2), request(3)}));
  // Three calls but one accept: the connection is kept between calls.
  EXPECT_EQ(node.accepted(), 1);
}

TEST_F(UnixTransportTest, OnlyAnAnswerWithTheSameIdTextCompletesTheCall) {
  FakeUnixNode node(path);
  // The string "1", then the late answer to 1 arriving while 2 waits; 2 itself is answered last.
  node.setHandler([](Connection& connection, const std::string& line) {
    std::string id = nodeagent::test::idOf(line);
    if (id == "1") {
      connection.send(nodeagent::test::answerText("\"1\"") + "\n");
      // The timeline: call 1 gives up at 200ms and call 2 starts then. This answer arrives at
      // 400ms, and the one to 2 at about 500ms, so the late answer falls into the wait of call 2
      // and must be ignored there.
      connection.sendAfter(400ms, nodeagent::test::answerText("1", "\"0x1\"") + "\n");
    } else {
      connection.sendAfter(300ms, nodeagent::test::answerText(id, "\"0x2\"") + "\n");
    }
  });
  auto transport = open();
  ASSERT_TRUE(transport);
  auto first = transport->roundTrip(request(1), "1", 200ms);
  ASSERT_FALSE(first.ok());
  // The string "1" was sent at once, so running into the limit shows that it was not taken for the
  // number 1.
  EXPECT_EQ(first.error(), "node did not answer within 200ms");
  EXPECT_EQ(resultOf(transport->roundTrip(request(2), "2", 5s)), "\"0x2\"");
}

TEST_F(UnixTransportTest, CallsFromTheNodeAreRefusedAndTheWaitingCallStillCompletes) {
  FakeUnixNode node(path);
  node.setHandler([](Connection& connection, const std::string& line) {
    if (!isRequest(line)) return;
    if (nodeagent::test::idOf(line) != "1") {
      connection.send(nodeagent::test::answerText(nodeagent::test::idOf(line)) + "\n");
      return;
    }
    // One send carries a call with an id, a notification without one and the awaited answer, in
    // that order, so the transport has to get past the first two to complete the call.
    connection.send(R"({"jsonrpc":"2.0","id":7,"method":"eth_foo"})"
                    "\n"
                    R"({"jsonrpc":"2.0","method":"eth_subscription","params":{}})"
                    "\n" +
                    nodeagent::test::answerText("1") + "\n");
  });
  auto transport = open();
  ASSERT_TRUE(transport);
  EXPECT_EQ(resultOf(transport->roundTrip(request(1), "1", 5s)), "\"0x10\"");
  // The call may complete before the refusal has reached the node, so the test waits for the
  // second line before looking at it.
  ASSERT_TRUE(node.waitForReceived(2));
  EXPECT_EQ(
      node.received()[1],
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"the method eth_foo does not exist/is not available"}})");
  // The notification got no reply.
  EXPECT_EQ(resultOf(transport->roundTrip(request(2), "2", 5s)), "\"0x10\"");
  // Request 1, the refusal of id 7 and request 2. A reply to the notification would have made a
  // fourth line.
  EXPECT_EQ(node.received().size(), 3u);
}

TEST_F(UnixTransportTest, InvalidJsonIsAnsweredThenTheStreamClosesAndTheCallFails) {
  FakeUnixNode node(path);
  node.setHandler([](Connection& connection, const std::string& line) {
    if (nodeagent::test::idOf(line) == "1") {
      connection.send("{\"jsonrpc\":]\n");
    } else {
      connection.send(nodeagent::test::answerText(nodeagent::test::idOf(line)) + "\n");
    }
  });
  auto transport = open();
  ASSERT_TRUE(transport);
  auto failed = transport->roundTrip(request(1), "1", 5s);
  ASSERT_FALSE(failed.ok());
  // Waiting for the end of the connection means the error reply has been received in full before
  // the lines are copied.
  ASSERT_TRUE(node.waitFor([&] { return node.ended() == 1; }));
  auto lines = node.received();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch reply;
  ASSERT_TRUE(std::regex_match(
      lines[1], reply,
      std::regex(
          R"re(\{"jsonrpc":"2.0","id":null,"error":\{"code":-32700,"message":"(.+)"\}\})re")))
      << lines[1];
  // The pattern leaves just the message open, and the captured text must be the very error that
  // the caller got.
  EXPECT_EQ(failed.error(), reply[1].str());
  // The next call opens a new stream.
  EXPECT_EQ(resultOf(transport->roundTrip(request(2), "2", 5s)), "\"0x10\"");
  EXPECT_EQ(node.accepted(), 2);
}

TEST_F(UnixTransportTest, AWaitingCallFailsAsSoonAsTheStreamEnds) {
  FakeUnixNode node(path);
  node.setHandler([](Connection& connection, const std::string&) { connection.close(); });
  auto transport = open();
  ASSERT_TRUE(transport);
  auto started = std::chrono::steady_clock::now();
  auto failed = transport->roundTrip(request(1), "1", 20s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "EOF");
  // Half the call's limit of 20s: a call that merely timed out would fail this check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(UnixTransportTest, ANodeThatRestartsIsFollowed) {
  auto node = std::make_unique<FakeUnixNode>(path);
  auto transport = open();
  ASSERT_TRUE(transport);
  EXPECT_EQ(resultOf(transport->roundTrip(request(1), "1", 5s)), "\"0x10\"");

  node->stop();
  // Makes sure the old connection is gone, so call 2 has to connect again rather than race with
  // the closing stream.
  ASSERT_TRUE(node->waitFor([&] { return node->ended() == 1; }));
  auto down = transport->roundTrip(request(2), "2", 5s);
  ASSERT_FALSE(down.ok());
  // "Connection refused" rather than "no such file": the socket file is still there but nothing
  // listens on it.
  EXPECT_EQ(down.error(), "dial unix " + path + ": connect: connection refused");

  node->start();
  EXPECT_EQ(resultOf(transport->roundTrip(request(3), "3", 5s)), "\"0x10\"");
  // Request 2 is absent: a call that failed to connect is not kept and sent later, once the node
  // is back.
  EXPECT_EQ(node->received(), (std::vector<std::string>{request(1), request(3)}));
  EXPECT_EQ(node->accepted(), 2);
}

TEST_F(UnixTransportTest, RequestsAndRepliesNeverInterleave) {
  FakeUnixNode node(path);
  // Each answer comes with calls whose replies are larger than the socket's buffer, and the node
  // then stops reading for a while: the replies are still being written when the next request
  // follows the answer.
  const std::string method(100000, 'm');
  node.setHandler([&](Connection& connection, const std::string& line) {
    if (!isRequest(line)) return;
    std::string burst = nodeagent::test::answerText(nodeagent::test::idOf(line)) + "\n";
    for (int i = 0; i < 5; ++i) {
      // The ids run from 100 to 104, always three digits, so all the replies have the same length,
      // which the size check below relies on.
      burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) + R"(,"method":")" + method +
               "\"}\n";
    }
    connection.send(burst);
    connection.pauseReading(100ms);
  });
  auto transport = open();
  ASSERT_TRUE(transport);
  for (int id = 1; id <= 5; ++id) {
    EXPECT_EQ(resultOf(transport->roundTrip(request(id), std::to_string(id), 10s)), "\"0x10\"");
  }
  // Five requests, and five replies to each of the five bursts.
  ASSERT_TRUE(node.waitForReceived(5 + 25));
  // Ends with the first digit of the id on purpose. The other two digits are the 2 in the size
  // check, which therefore holds for 100 as well as for 104.
  const std::string replyStart = R"({"jsonrpc":"2.0","id":1)";
  const std::string replyEnd = R"(,"error":{"code":-32601,"message":"the method )" + method +
                               R"( does not exist/is not available"}})";
  int requests = 0;
  for (const auto& line : node.received()) {
    // Requests are well under 1000 bytes and replies over 100000, so length tells them apart. A
    // request written into the middle of a reply would change that line's size or ending.
    if (line.size() < 1000) {
      EXPECT_EQ(line, request(std::stoi(nodeagent::test::idOf(line))));
      ++requests;
    } else {
      ASSERT_EQ(line.size(), replyStart.size() + 2 + replyEnd.size()) << line.substr(0, 80);
      EXPECT_EQ(line.substr(line.size() - replyEnd.size()), replyEnd);
    }
  }
  EXPECT_EQ(requests, 5);
}

TEST_F(UnixTransportTest, AWriteThatCannotFinishInTimeEndsTheStream) {
  FakeUnixNode node(path);
  // Calls whose replies fill the socket while the node reads nothing.
  const std::string method(200000, 'm');
  node.setHandler([&](Connection& connection, const std::string& line) {
    if (!isRequest(line)) return;
    std::string burst;
    // Five replies of over 200000 bytes each make about 1 MB to write back. The burst holds no
    // answer to the request, so the call can end only by a failure or its own limit.
    for (int i = 0; i < 5; ++i) burst += R"({"jsonrpc":"2.0","id":7,"method":")" + method + "\"}\n";
    connection.send(burst);
    connection.pauseReading(5s);
  });
  StreamTimings timings;
  timings.write = 300ms;
  auto transport = open(timings);
  ASSERT_TRUE(transport);
  auto started = std::chrono::steady_clock::now();
  auto failed = transport->roundTrip(request(1), "1", 10s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "write unix " + path + ": timed out after 300ms");
  // Below both the node's pause of 5s and the call's limit of 10s, so it is the write limit of
  // 300ms that ended the call, not the node reading again.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(UnixTransportTest, AValueOverTheCapEndsTheStream) {
  FakeUnixNode node(path);
  node.setHandler([](Connection& connection, const std::string& line) {
    std::string id = nodeagent::test::idOf(line);
    // The 2000 digits alone exceed the cap of 1024 bytes set below, whatever the rest of the
    // answer adds.
    connection.send(nodeagent::test::answerText(id, "\"0x" + std::string(2000, '1') + "\"") + "\n");
  });
  StreamTimings timings;
  timings.maxMessage = 1024;
  auto transport = open(timings);
  ASSERT_TRUE(transport);
  auto failed = transport->roundTrip(request(1), "1", 5s);
  ASSERT_FALSE(failed.ok());
  // The error has to name the cap; the rest of its wording is left open.
  EXPECT_NE(failed.error().find("1024"), std::string::npos) << failed.error();
  EXPECT_TRUE(node.waitFor([&] { return node.ended() == 1; }));
}

TEST_F(UnixTransportTest, AnAbstractSocketIsReached) {
  // A leading "@" stands for the zero byte that starts an abstract socket name on Linux. Such a
  // name has no file in the test's directory, so the process id keeps parallel runs apart.
  std::string name = "@nodeagent-test-" + std::to_string(getpid());
  FakeUnixNode node(name);
  auto transport = openUnixTransport(name, StreamTimings{});
  ASSERT_TRUE(transport.ok()) << transport.error();
  EXPECT_EQ(resultOf((*transport)->roundTrip(request(1), "1", 5s)), "\"0x10\"");
}

TEST_F(UnixTransportTest, ConnectFailuresCarryTheSystemText) {
  std::ofstream(dir + "/plain-file") << "not a socket";
  struct Case {
    std::string path;
    std::string cause;
    // Defaults to the path, which is initialized first, so only the case with a masked password
    // has to spell out a third value.
    std::string shown = path;
  };
  // A socket address has room for 108 bytes. In the abstract case the "@" takes the place of the
  // leading zero byte, so 1 + 108 makes 109, one too many. In the URL case the password itself
  // contains a slash, and the whole of it must still be masked.
  const std::vector<Case> cases = {
      {dir + "/missing.ipc", "no such file or directory"},
      {dir + "/plain-file", "connection refused"},
      {"@nodeagent-nobody-listens-" + std::to_string(getpid()), "connection refused"},
      {"/tmp/" + std::string(103, 'x'), "invalid argument"},  // 108 bytes: no room for the zero
      {"@" + std::string(108, 'x'), "invalid argument"},
      // A URL whose scheme was left out reads as a path; its password is not shown.
      {"//admin:s3cr/et@" + dir.substr(1) + "/missing.ipc", "no such file or directory",
       "//admin:***@" + dir.substr(1) + "/missing.ipc"},
  };
  for (const auto& c : cases) {
    // Opening connects at once, so each cause shows up here without any call being made.
    auto transport = openUnixTransport(c.path, StreamTimings{});
    ASSERT_FALSE(transport.ok()) << c.path;
    EXPECT_EQ(transport.error(), "dial unix " + c.shown + ": connect: " + c.cause);
  }
}

}  // namespace
}  // namespace nodeagent

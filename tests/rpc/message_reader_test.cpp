#include "rpc/message_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodeagent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A reader with what it gave so far; feeds are repeated until the reader has taken every byte,
// as a transport does after writing the replies.
struct Reader {
  explicit Reader(std::size_t cap = 1 << 20)
      : reader(cap, [this](std::string_view id, RpcAnswer answer) {
          answers.emplace_back(std::string(id), std::move(answer));
        }) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) bytes.remove_prefix(reader.feed(bytes, out));
  }
  void readMessage(std::string_view message) { reader.readMessage(message, out); }

  std::vector<std::string> answerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, answer] : answers) ids.push_back(id);
    return ids;
  }

  std::vector<std::pair<std::string, RpcAnswer>> answers;
  MessageReader reader;
  ReaderOutput out;
};

Reader feedAll(std::string_view bytes, std::size_t cap = 1 << 20) {
  Reader r(cap);
  r.feed(bytes);
  return r;
}

std::string invalidRequest(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"error":{"code":-32600,"message":"invalid request"}})";
}

TEST(MessageReader, FramesValuesSplitAtEveryByte) {
  const std::string stream =
      R"({"jsonrpc":"2.0","id":12,"result":"0x1"} [{"jsonrpc":"2.0","id":13,"error":{"code":1}}])"
      "\n{\"jsonrpc\":\"2.0\",\"id\":14,\"result\":null}\n";
  Reader r;
  for (char c : stream) r.feed(std::string_view(&c, 1));
  EXPECT_THAT(r.answerIds(), ElementsAre("12", "13", "14"));
  EXPECT_THAT(r.out.replies, IsEmpty());
  EXPECT_FALSE(r.out.fatal);
  EXPECT_EQ(*r.answers[0].second.find("result"), R"("0x1")");
  EXPECT_EQ(*r.answers[1].second.find("error"), R"({"code":1})");
}

TEST(MessageReader, TakesSeveralValuesFromOneFeedWithAnyWhiteSpace) {
  auto r = feedAll(
      " \t{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x1\"}{\"jsonrpc\":\"2.0\",\"id\":\"1\","
      "\"result\":\"0x2\"}\r\n\r\n  {\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":\"0x3\"}  ");
  // Ids keep their exact text: the number 1, the string "1" and 1.0 are three different ids.
  EXPECT_THAT(r.answerIds(), ElementsAre("1", R"("1")", "1.0"));
  EXPECT_FALSE(r.out.fatal);
}

TEST(MessageReader, KeepsOnlyTheMembersItReads) {
  auto r = feedAll(R"({"jsonrpc":"2.0","extra":[1,2],"id":7,"re\u0073ult":"0x1","result":"0x2",)"
                   R"("x":{"id":8}})");
  ASSERT_THAT(r.answerIds(), ElementsAre("7"));
  const RpcAnswer& answer = r.answers[0].second;
  EXPECT_EQ(*answer.find("result"), R"("0x2")");
  EXPECT_EQ(*answer.find("jsonrpc"), R"("2.0")");
  EXPECT_EQ(answer.find("extra"), nullptr);
  EXPECT_EQ(answer.find("x"), nullptr);
}

TEST(MessageReader, AnswersCallsWithMethodNotFound) {
  auto r = feedAll(R"({"jsonrpc":"2.0","id":"abc","method":"eth_subscription","params":{"x":1}})"
                   R"({"jsonrpc":"2.0","method":"eth_subscription","params":[1]})"
                   R"({"jsonrpc":"2.0","id":5,"method":"say \"hi\"<now>"})");
  EXPECT_THAT(r.answers, IsEmpty());
  EXPECT_THAT(
      r.out.replies,
      ElementsAre(
          R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"the method eth_subscription does not exist/is not available"}})",
          R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"the method say \"hi\"\u003cnow\u003e does not exist/is not available"}})"));
  EXPECT_FALSE(r.out.fatal);
}

TEST(MessageReader, RefusesWhatIsNeitherAnswerNorCallNorNotification) {
  struct Case {
    const char* message;
    const char* replyId;
  } cases[] = {
      {R"({"jsonrpc":"1.0","id":1,"result":"0x1"})", "1"},
      {R"({"id":2,"result":"0x1"})", "2"},
      {R"({"jsonrpc":2.0,"id":3,"result":"0x1"})", "3"},
      {R"({"jsonrpc":"2.0","id":4})", "4"},
      {R"({"jsonrpc":"2.0","id":5,"result":"0x1","params":[]})", "5"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"result":"0x1"})", "null"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", "null"},
      {R"({"jsonrpc":"2.0","result":"0x1"})", "null"},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", "6"},
      {R"({"jsonrpc":"2.0","method":null})", "null"},
      {R"({"jsonrpc":"2.0 ","id":7,"result":"0x1"})", "7"},
      {R"({})", "null"},
      {R"("text")", "null"},
      {"42 ", "null"},
      {"[]", "null"},
  };
  for (const auto& c : cases) {
    auto r = feedAll(c.message);
    EXPECT_THAT(r.answers, IsEmpty()) << c.message;
    EXPECT_THAT(r.out.replies, ElementsAre(invalidRequest(c.replyId))) << c.message;
    EXPECT_FALSE(r.out.fatal) << c.message;
  }
}

TEST(MessageReader, TreatsEachBatchElementAsAMessage) {
  auto r = feedAll(
      R"([{"jsonrpc":"2.0","id":2,"result":"0x1"}, 7, {"jsonrpc":"2.0","id":3,"method":"m"},)"
      R"( {"jsonrpc":"2.0","method":"n"}, {"jsonrpc":"2.0","id":"x","error":{}}])");
  EXPECT_THAT(r.answerIds(), ElementsAre("2", R"("x")"));
  EXPECT_THAT(
      r.out.replies,
      ElementsAre(
          invalidRequest("null"),
          R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"the method m does not exist/is not available"}})"));
}

// Error replies to one value stay within their budget: those that fit are written, then the
// stream closes with a text that says why.
TEST(MessageReader, ClosesWhenAValueNeedsMoreRepliesThanItsBudget) {
  const std::string budgetText = "error replies to a node message exceed 1048576 bytes";
  std::string numbers = "[1";
  for (int i = 0; i < 20000; ++i) numbers += ",1";
  numbers += "]";
  std::string calls = "[";
  for (int i = 0; i < 5000; ++i)
    calls += R"({"jsonrpc":"2.0","id":")" + std::string(300, 'i') + R"(","method":"m"},)";
  calls += R"({"jsonrpc":"2.0","id":1,"result":"0x1"}])";
  const std::size_t callReply =
      (R"({"jsonrpc":"2.0","id":")" + std::string(300, 'i') +
       R"(","error":{"code":-32601,"message":"the method m does not exist/is not available"}})")
          .size() +
      1;
  struct Case {
    std::string name;
    std::string value;
    std::size_t replies;
  } cases[] = {
      {"a batch of numbers", numbers, kReplyBudget / (invalidRequest("null").size() + 1)},
      {"a batch of calls with long ids", calls, kReplyBudget / callReply},
      {"a call whose id is longer than the budget",
       R"({"jsonrpc":"2.0","id":")" + std::string(2 << 20, 'i') + R"(","method":"m"})", 0},
      {"a call whose method name is longer than the budget",
       R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(2 << 20, 'm') + R"("})", 0},
      {"a call whose method name escapes to more than the budget",
       R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(200000, '\xFF') + R"("})", 0},
      {"an invalid request whose id is longer than the budget",
       R"({"jsonrpc":"2.0","id":)" + std::string(2 << 20, '1') + "}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(8 << 20);
    r.feed(c.value + R"( {"jsonrpc":"2.0","id":2,"result":"0x2"})");
    EXPECT_EQ(r.out.fatal, budgetText);
    EXPECT_EQ(r.out.replies.size(), c.replies);
    std::size_t written = 0;
    for (const auto& reply : r.out.replies) written += reply.size() + 1;
    EXPECT_LE(written, kReplyBudget);
    EXPECT_THAT(r.answers, IsEmpty()) << "nothing is read after the budget is spent";
  }
  // Just under the budget: every reply goes out and the stream stays.
  std::string fits = "[1";
  for (std::size_t i = 1; i < kReplyBudget / (invalidRequest("null").size() + 1); ++i) fits += ",1";
  auto r = feedAll(fits + "]");
  EXPECT_FALSE(r.out.fatal);
}

// Many small values in one read are answered a part at a time: a feed stops once its replies
// reach 64 KiB, and the next feed goes on where it stopped.
TEST(MessageReader, ReturnsFromAFeedOnceItsRepliesAddUp) {
  std::string values;
  for (int i = 0; i < 5000; ++i) values += "{} ";
  MessageReader reader(1 << 20, [](std::string_view, RpcAnswer) {});
  std::string_view rest = values;
  std::size_t feeds = 0, replies = 0;
  while (!rest.empty()) {
    ReaderOutput out;
    rest.remove_prefix(reader.feed(rest, out));
    std::size_t bytes = 0;
    for (const auto& reply : out.replies) bytes += reply.size() + 1;
    EXPECT_LT(bytes, kRepliesPerFeed + invalidRequest("null").size() + 1);
    EXPECT_FALSE(out.fatal);
    replies += out.replies.size();
    ++feeds;
  }
  EXPECT_EQ(replies, 5000u);
  EXPECT_GT(feeds, 5000 * (invalidRequest("null").size() + 1) / kRepliesPerFeed);
}

TEST(MessageReader, ReportsInvalidJsonThenStops) {
  Reader r;
  r.feed(R"({"jsonrpc":"2.0","id":1,"result":"0x1"} {"id":1,)");
  r.feed(R"(} {"jsonrpc":"2.0","id":2,"result":"0x2"})");
  EXPECT_THAT(r.answerIds(), ElementsAre("1"));
  const std::string message = "invalid JSON at offset 8: syntax error";
  EXPECT_THAT(r.out.replies,
              ElementsAre(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")" +
                          message + "\"}}"));
  EXPECT_EQ(r.out.fatal, message);

  ReaderOutput later;
  const std::string more = R"({"jsonrpc":"2.0","id":3,"result":"0x3"})";
  EXPECT_EQ(r.reader.feed(more, later), more.size());
  EXPECT_THAT(r.answerIds(), ElementsAre("1"));
  EXPECT_THAT(later.replies, IsEmpty());
  EXPECT_FALSE(later.fatal);
}

TEST(MessageReader, ClosesOnAValueOverItsCap) {
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":"0x1"})";
  ASSERT_EQ(answer.size(), 39u);
  {
    auto r = feedAll(answer + "\n" + answer, 39);
    EXPECT_THAT(r.answerIds(), ElementsAre("1", "1"));
    EXPECT_FALSE(r.out.fatal);
  }
  {
    // Never complete: the cap must stop the growth however the bytes arrive.
    Reader r(39);
    r.feed(answer);
    r.feed(R"({"jsonrpc":"2.0","result":")");
    for (int i = 0; i < 10 && !r.out.fatal; ++i) r.feed(std::string(16, 'a'));
    EXPECT_THAT(r.answerIds(), ElementsAre("1"));
    EXPECT_EQ(r.out.fatal, "node message exceeds 39 bytes");
    EXPECT_THAT(r.out.replies, IsEmpty());
  }
  {
    auto r = feedAll(R"({"jsonrpc":"2.0", "id":1,"result":"0x1"})", 39);
    EXPECT_EQ(r.out.fatal, "node message exceeds 39 bytes");
    EXPECT_THAT(r.answers, IsEmpty());
  }
}

TEST(MessageReader, GivesBackTheBufferOfALargeValue) {
  Reader r(8 << 20);
  const std::string big =
      R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(3 << 20, 'a') + "\"}";
  r.feed(std::string_view(big).substr(0, 100));
  r.feed(std::string_view(big).substr(100));
  r.feed(R"({"jsonrpc":"2.0","id":2,"result":"0x2"})");
  EXPECT_THAT(r.answerIds(), ElementsAre("1", "2"));
  EXPECT_LE(r.reader.heldBytes(), 1u << 20);
}

TEST(MessageReader, ReadsTheFirstValueOfAWebSocketMessage) {
  {
    Reader r;
    r.readMessage(" {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":\"0x9\"}\n trailing }{");
    EXPECT_THAT(r.answerIds(), ElementsAre("9"));
    EXPECT_FALSE(r.out.fatal);
  }
  {
    Reader r;
    r.readMessage(
        R"([{"jsonrpc":"2.0","id":1,"result":"0x1"},{"jsonrpc":"2.0","id":2,"result":"0x2"}])");
    EXPECT_THAT(r.answerIds(), ElementsAre("1", "2"));
  }
  {
    std::string numbers = "[1";
    for (int i = 0; i < 20000; ++i) numbers += ",1";
    Reader r;
    r.readMessage(numbers + "]");
    EXPECT_EQ(r.out.fatal, "error replies to a node message exceed 1048576 bytes");
  }
  for (const char* broken : {"", "  ", R"({"jsonrpc":"2.0","id":9)", "nul"}) {
    Reader bad;
    bad.readMessage(broken);
    ASSERT_TRUE(bad.out.fatal) << broken;
    EXPECT_THAT(*bad.out.fatal, ::testing::StartsWith("invalid JSON at offset ")) << broken;
    EXPECT_THAT(*bad.out.fatal, ::testing::EndsWith(": incomplete JSON")) << broken;
    EXPECT_THAT(bad.out.replies,
                ElementsAre(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")" +
                            *bad.out.fatal + "\"}}"));
  }
}

}  // namespace
}  // namespace nodeagent

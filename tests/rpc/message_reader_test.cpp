#include "rpc/message_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodeagent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> answerIds(const ReaderOutput& out) {
  std::vector<std::string> ids;
  for (const auto& [id, answer] : out.answers) ids.push_back(id);
  return ids;
}

ReaderOutput feedAll(std::string_view bytes, std::size_t cap = 1 << 20) {
  MessageReader reader(cap);
  ReaderOutput out;
  reader.feed(bytes, out);
  return out;
}

std::string invalidRequest(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"error":{"code":-32600,"message":"invalid request"}})";
}

TEST(MessageReader, FramesValuesSplitAtEveryByte) {
  const std::string stream =
      R"({"jsonrpc":"2.0","id":12,"result":"0x1"} [{"jsonrpc":"2.0","id":13,"error":{"code":1}}])"
      "\n{\"jsonrpc\":\"2.0\",\"id\":14,\"result\":null}\n";
  MessageReader reader(1 << 20);
  ReaderOutput out;
  for (char c : stream) reader.feed(std::string_view(&c, 1), out);
  EXPECT_THAT(answerIds(out), ElementsAre("12", "13", "14"));
  EXPECT_THAT(out.replies, IsEmpty());
  EXPECT_FALSE(out.fatal);
  EXPECT_EQ(*out.answers[0].second.find("result"), R"("0x1")");
  EXPECT_EQ(*out.answers[1].second.find("error"), R"({"code":1})");
}

TEST(MessageReader, TakesSeveralValuesFromOneFeedWithAnyWhiteSpace) {
  auto out = feedAll(
      " \t{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x1\"}{\"jsonrpc\":\"2.0\",\"id\":\"1\","
      "\"result\":\"0x2\"}\r\n\r\n  {\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":\"0x3\"}  ");
  // Ids keep their exact text: the number 1, the string "1" and 1.0 are three different ids.
  EXPECT_THAT(answerIds(out), ElementsAre("1", R"("1")", "1.0"));
  EXPECT_FALSE(out.fatal);
}

TEST(MessageReader, AnswersCallsWithMethodNotFound) {
  auto out = feedAll(
      R"({"jsonrpc":"2.0","id":"abc","method":"eth_subscription","params":{"x":1}})"
      R"({"jsonrpc":"2.0","method":"eth_subscription","params":[1]})"
      R"({"jsonrpc":"2.0","id":5,"method":"say \"hi\"<now>"})");
  EXPECT_THAT(out.answers, IsEmpty());
  EXPECT_THAT(
      out.replies,
      ElementsAre(
          R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"the method eth_subscription does not exist/is not available"}})",
          R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"the method say \"hi\"\u003cnow\u003e does not exist/is not available"}})"));
  EXPECT_FALSE(out.fatal);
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
      {R"({})", "null"},
      {R"("text")", "null"},
      {"42 ", "null"},
      {"[]", "null"},
  };
  for (const auto& c : cases) {
    auto out = feedAll(c.message);
    EXPECT_THAT(out.answers, IsEmpty()) << c.message;
    EXPECT_THAT(out.replies, ElementsAre(invalidRequest(c.replyId))) << c.message;
    EXPECT_FALSE(out.fatal) << c.message;
  }
}

TEST(MessageReader, TreatsEachBatchElementAsAMessage) {
  auto out = feedAll(
      R"([{"jsonrpc":"2.0","id":2,"result":"0x1"}, 7, {"jsonrpc":"2.0","id":3,"method":"m"},)"
      R"( {"jsonrpc":"2.0","method":"n"}, {"jsonrpc":"2.0","id":"x","error":{}}])");
  EXPECT_THAT(answerIds(out), ElementsAre("2", R"("x")"));
  EXPECT_THAT(
      out.replies,
      ElementsAre(
          invalidRequest("null"),
          R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"the method m does not exist/is not available"}})"));
}

TEST(MessageReader, ReportsInvalidJsonThenStops) {
  MessageReader reader(1 << 20);
  ReaderOutput out;
  reader.feed(R"({"jsonrpc":"2.0","id":1,"result":"0x1"} {"id":1,)", out);
  reader.feed(R"(} {"jsonrpc":"2.0","id":2,"result":"0x2"})", out);
  EXPECT_THAT(answerIds(out), ElementsAre("1"));
  const std::string message = "invalid JSON at offset 8: syntax error";
  EXPECT_THAT(out.replies,
              ElementsAre(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")" +
                          message + "\"}}"));
  EXPECT_EQ(out.fatal, message);

  ReaderOutput later;
  reader.feed(R"({"jsonrpc":"2.0","id":3,"result":"0x3"})", later);
  EXPECT_THAT(later.answers, IsEmpty());
  EXPECT_THAT(later.replies, IsEmpty());
  EXPECT_FALSE(later.fatal);
}

TEST(MessageReader, ClosesOnAValueOverItsCap) {
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":"0x1"})";
  ASSERT_EQ(answer.size(), 39u);
  {
    auto out = feedAll(answer + "\n" + answer, 39);
    EXPECT_THAT(answerIds(out), ElementsAre("1", "1"));
    EXPECT_FALSE(out.fatal);
  }
  {
    // Never complete: the cap must stop the growth however the bytes arrive.
    MessageReader reader(39);
    ReaderOutput out;
    reader.feed(answer, out);
    const std::string endless = R"({"jsonrpc":"2.0","result":")";
    reader.feed(endless, out);
    for (int i = 0; i < 10 && !out.fatal; ++i) reader.feed(std::string(16, 'a'), out);
    EXPECT_THAT(answerIds(out), ElementsAre("1"));
    EXPECT_EQ(out.fatal, "node message exceeds 39 bytes");
    EXPECT_THAT(out.replies, IsEmpty());
  }
  {
    auto out = feedAll(R"({"jsonrpc":"2.0", "id":1,"result":"0x1"})", 39);
    EXPECT_EQ(out.fatal, "node message exceeds 39 bytes");
    EXPECT_THAT(out.answers, IsEmpty());
  }
}

TEST(MessageReader, GivesBackTheBufferOfALargeValue) {
  MessageReader reader(8 << 20);
  ReaderOutput out;
  const std::string big = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(3 << 20, 'a') + "\"}";
  reader.feed(std::string_view(big).substr(0, 100), out);
  reader.feed(std::string_view(big).substr(100), out);
  reader.feed(R"({"jsonrpc":"2.0","id":2,"result":"0x2"})", out);
  EXPECT_THAT(answerIds(out), ElementsAre("1", "2"));
  EXPECT_LE(reader.heldBytes(), 1u << 20);
}

TEST(MessageReader, ReadsTheFirstValueOfAWebSocketMessage) {
  ReaderOutput out;
  MessageReader::readMessage(" {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":\"0x9\"}\n trailing }{", out);
  EXPECT_THAT(answerIds(out), ElementsAre("9"));
  EXPECT_FALSE(out.fatal);

  ReaderOutput batch;
  MessageReader::readMessage(R"([{"jsonrpc":"2.0","id":1,"result":"0x1"},{"jsonrpc":"2.0","id":2,"result":"0x2"}])", batch);
  EXPECT_THAT(answerIds(batch), ElementsAre("1", "2"));

  for (const char* broken : {"", "  ", R"({"jsonrpc":"2.0","id":9)", "nul"}) {
    ReaderOutput bad;
    MessageReader::readMessage(broken, bad);
    ASSERT_TRUE(bad.fatal) << broken;
    EXPECT_THAT(*bad.fatal, ::testing::StartsWith("invalid JSON at offset ")) << broken;
    EXPECT_THAT(*bad.fatal, ::testing::EndsWith(": incomplete JSON")) << broken;
    EXPECT_THAT(bad.replies, ElementsAre(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")" +
                                         *bad.fatal + "\"}}"));
  }
}

}  // namespace
}  // namespace nodeagent

#include "rpc/rpc_answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/text.hpp"

namespace nodeagent {
namespace {

TEST(ParseRpcAnswer, KeepsTheMembersItReadsAsTheirRawJsonText) {
  auto answer = parseRpcAnswer(
      R"( {"jsonrpc":"2.0", "id" : 7 ,"result":"0x1A","error":{"code":-1, "message":"m"},)"
      R"("list":[1, {"a":"]}"}],"s":"a\"b","t":true,"n":null,"f":-1.5e3} )");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->find("jsonrpc"), R"("2.0")");
  EXPECT_EQ(*answer->find("id"), "7");
  EXPECT_EQ(*answer->find("result"), R"("0x1A")");
  EXPECT_EQ(*answer->find("error"), R"({"code":-1, "message":"m"})");
  // Members the agent never reads are passed over, not kept.
  for (const char* other : {"list", "s", "t", "n", "f"})
    EXPECT_EQ(answer->find(other), nullptr) << other;
}

TEST(ParseRpcAnswer, DecodesNamesAndLetsTheLastDuplicateWin) {
  auto answer = parseRpcAnswer(R"({"id":1,"re\u0073ult":"0x1","id":"2","\u0069\u0064\u0020":3,)"
                               R"("\u0072\u0065\u0073\u0075\u006c\u0074\u0000":4})");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->find("id"), R"("2")");
  EXPECT_EQ(*answer->find("result"), R"("0x1")");
  EXPECT_EQ(answer->find("error"), nullptr);
}

TEST(ParseRpcAnswer, IgnoresWhatFollowsTheFirstValue) {
  auto answer = parseRpcAnswer("{\"result\":\"0x2\"}\n{\"result\":\"0x3\"} garbage");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->find("result"), R"("0x2")");
}

TEST(ParseRpcAnswer, NamesEachFailure) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {R"({"result":"0x)", "unexpected EOF"},
      {"{", "unexpected EOF"},
      {R"({"result":x})", "invalid JSON at offset 10: syntax error"},
      {R"(  {"a":1,})", "invalid JSON at offset 7: syntax error"},
      {"<html>", "invalid JSON at offset 0: syntax error"},
      {R"([{"result":"0x1"}])", "cannot decode array into JSON-RPC response"},
      {R"("0x1")", "cannot decode string into JSON-RPC response"},
      {"12", "cannot decode number into JSON-RPC response"},
      {"null", "cannot decode null into JSON-RPC response"},
      {"true", "cannot decode boolean into JSON-RPC response"},
  };
  for (const auto& c : cases) {
    auto answer = parseRpcAnswer(c.text);
    ASSERT_FALSE(answer.ok()) << c.text;
    EXPECT_EQ(answer.error(), c.error) << c.text;
  }
}

TEST(ParseRpcAnswer, SurvivesDeepNestingWithAnError) {
  std::string deep(100000, '[');
  auto answer = parseRpcAnswer(deep);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("invalid JSON at offset"), std::string::npos) << answer.error();
}

}  // namespace
}  // namespace nodeagent

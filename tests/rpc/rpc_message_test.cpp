#include "rpc/rpc_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nodeagent {
namespace {

TEST(ParseRpcObject, KeepsEachMemberAsItsRawJsonText) {
  auto answer = parseRpcObject(
      R"( {"jsonrpc":"2.0", "id" : 7 ,"result":"0x1A","error":{"code":-1, "message":"m"},)"
      R"("list":[1, {"a":"]}"}],"s":"a\"b","t":true,"n":null,"f":-1.5e3} )");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto& m = answer->members;
  EXPECT_EQ(m.at("jsonrpc"), R"("2.0")");
  EXPECT_EQ(m.at("id"), "7");
  EXPECT_EQ(m.at("result"), R"("0x1A")");
  EXPECT_EQ(m.at("error"), R"({"code":-1, "message":"m"})");
  EXPECT_EQ(m.at("list"), R"([1, {"a":"]}"}])");
  EXPECT_EQ(m.at("s"), R"("a\"b")");
  EXPECT_EQ(m.at("t"), "true");
  EXPECT_EQ(m.at("n"), "null");
  EXPECT_EQ(m.at("f"), "-1.5e3");
  EXPECT_EQ(m.size(), 9u);
}

TEST(ParseRpcObject, DecodesNamesAndLetsTheLastDuplicateWin) {
  auto answer = parseRpcObject(R"({"id":1,"re\u0073ult":"0x1","id":"2"})");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->find("id"), R"("2")");
  EXPECT_EQ(*answer->find("result"), R"("0x1")");
  EXPECT_EQ(answer->find("error"), nullptr);
}

TEST(ParseRpcObject, IgnoresWhatFollowsTheFirstValue) {
  auto answer = parseRpcObject("{\"result\":\"0x2\"}\n{\"result\":\"0x3\"} garbage");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->find("result"), R"("0x2")");
}

TEST(ParseRpcObject, NamesEachFailure) {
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
    auto answer = parseRpcObject(c.text);
    ASSERT_FALSE(answer.ok()) << c.text;
    EXPECT_EQ(answer.error(), c.error) << c.text;
  }
}

TEST(ParseRpcObject, SurvivesDeepNestingWithAnError) {
  std::string deep(100000, '[');
  auto answer = parseRpcObject(deep);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("invalid JSON at offset"), std::string::npos) << answer.error();
}

TEST(JsonValues, DecodeStringsAndIntegers) {
  EXPECT_EQ(decodeJsonString(R"("plain")"), "plain");
  EXPECT_EQ(decodeJsonString(R"("a\nb\u00e9\"")"), "a\nb\xC3\xA9\"");
  EXPECT_EQ(decodeJsonString("12"), std::nullopt);
  EXPECT_EQ(decodeJsonString("null"), std::nullopt);
  EXPECT_EQ(decodeJsonInt64("-32000"), -32000);
  EXPECT_EQ(decodeJsonInt64("1.5"), std::nullopt);
  EXPECT_EQ(decodeJsonInt64("1e3"), std::nullopt);
  EXPECT_EQ(decodeJsonInt64("99999999999999999999"), std::nullopt);
  EXPECT_EQ(decodeJsonInt64(R"("1")"), std::nullopt);
}

TEST(JsonValues, SplitArraysIntoRawElements) {
  auto elements = splitJsonArray(R"([ 1 , "a,]" ,{"x":[2,3]},[] ,null])");
  ASSERT_EQ(elements.size(), 5u);
  EXPECT_EQ(elements[0], "1");
  EXPECT_EQ(elements[1], R"("a,]")");
  EXPECT_EQ(elements[2], R"({"x":[2,3]})");
  EXPECT_EQ(elements[3], "[]");
  EXPECT_EQ(elements[4], "null");
  EXPECT_TRUE(splitJsonArray("[ ]").empty());
}

}  // namespace
}  // namespace nodeagent

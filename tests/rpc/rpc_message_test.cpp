#include "rpc/rpc_message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/text.hpp"

namespace nodeagent {
namespace {

TEST(ParseRpcObject, KeepsTheMembersItReadsAsTheirRawJsonText) {
  auto answer = parseRpcObject(
      R"( {"jsonrpc":"2.0", "id" : 7 ,"result":"0x1A","error":{"code":-1, "message":"m"},)"
      R"("list":[1, {"a":"]}"}],"s":"a\"b","t":true,"n":null,"f":-1.5e3} )");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->find("jsonrpc"), R"("2.0")");
  EXPECT_EQ(*answer->find("id"), "7");
  EXPECT_EQ(*answer->find("result"), R"("0x1A")");
  EXPECT_EQ(*answer->find("error"), R"({"code":-1, "message":"m"})");
  // Members the agent never reads are passed over, not kept.
  for (const char* other : {"list", "s", "t", "n", "f"}) EXPECT_EQ(answer->find(other), nullptr) << other;
}

TEST(ParseRpcObject, DecodesNamesAndLetsTheLastDuplicateWin) {
  auto answer = parseRpcObject(R"({"id":1,"re\u0073ult":"0x1","id":"2","\u0069\u0064\u0020":3,)"
                               R"("\u0072\u0065\u0073\u0075\u006c\u0074\u0000":4})");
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

TEST(JsonValues, TakeArrayElementsOneByOne) {
  auto elements = [](std::string_view raw) {
    std::vector<std::string_view> all;
    std::size_t pos = 0;
    while (auto element = nextJsonElement(raw, pos)) all.push_back(*element);
    return all;
  };
  EXPECT_THAT(elements(R"([ 1 , "a,]" ,{"x":[2,3]},[] ,null])"),
              ::testing::ElementsAre("1", R"("a,]")", R"({"x":[2,3]})", "[]", "null"));
  EXPECT_TRUE(elements("[ ]").empty());
  EXPECT_TRUE(elements(R"({"a":1})").empty());
}

TEST(JsonValues, TellTheVersionStringWithoutDecodingLongOnes) {
  EXPECT_TRUE(isJsonString(R"("2.0")", "2.0"));
  EXPECT_TRUE(isJsonString(R"("\u0032\u002e\u0030")", "2.0"));
  EXPECT_FALSE(isJsonString(R"("2.0 ")", "2.0"));
  EXPECT_FALSE(isJsonString("2.0", "2.0"));
  EXPECT_FALSE(isJsonString("\"" + std::string(1 << 20, '2') + "\"", "2.0"));
}

// Decoding for a shown text gives what cutting the whole decoded text gives, whatever sits at
// the cut: plain bytes, escapes, surrogate pairs, multi-byte characters, bytes that are no UTF-8.
TEST(JsonValues, DecodeStringsForShowingAsCutTexts) {
  auto repeated = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  const std::string raws[] = {
      R"("short")",
      "\"" + std::string(16, 'a') + "\"",
      "\"" + std::string(17, 'a') + "\"",
      "\"" + std::string(500, 'a') + "\"",
      "\"" + repeated(R"(\u00e9)", 200) + "\"",
      "\"x" + repeated(R"(\u00e9)", 200) + "\"",
      "\"" + repeated(R"(\ud83d\ude00)", 100) + "\"",
      "\"ab" + repeated(R"(\uD83D\uDE00)", 100) + "\"",
      "\"" + repeated(R"(\n)", 300) + "\"",
      "\"" + repeated("\xE2\x82\xAC", 200) + "\"",
      "\"" + repeated("\xFF\xE2\x82", 200) + "\"",
      "\"" + repeated(R"(a\"\u0001)", 100) + "\"",
  };
  for (const std::string& raw : raws) {
    auto whole = decodeJsonString(raw);
    ASSERT_TRUE(whole) << raw;
    EXPECT_EQ(decodeJsonStringShortened(raw, 16), shortened(*whole, 16)) << raw;
  }
  EXPECT_EQ(decodeJsonStringShortened("12", 16), std::nullopt);
  EXPECT_EQ(decodeJsonStringShortened(R"({"a":"b"})", 16), std::nullopt);
}

}  // namespace
}  // namespace nodeagent

#include "rpc/json_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/text.hpp"

namespace nodeagent {
namespace {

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

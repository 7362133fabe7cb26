#include "types/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nodeagent {
namespace {

TEST(Base64, EncodesWithPaddingAsRfc4648) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:p@ss:word", "dXNlcjpwQHNzOndvcmQ="},
      // Bytes above 0x7f and NUL are data like any other; 0xfb 0xff uses '+' and '/'.
      {std::string("\x00\xfb\xff", 3), "APv/"},
  };
  for (const auto& [data, text] : cases) EXPECT_EQ(encodeBase64(data), text) << text;
}

TEST(Base64, DecodesOnlyTheStrictForm) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"APv/", std::string("\x00\xfb\xff", 3)},
      {"Zg", std::nullopt},        // no padding
      {"Zg=a", std::nullopt},      // data after padding
      {"Z===", std::nullopt},      // padding where data must be
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zm9v YmFy", std::nullopt},
      {"Zm9-", std::nullopt},  // the URL alphabet
  };
  for (const auto& [text, data] : cases) EXPECT_EQ(decodeBase64(text), data) << text;
}

}  // namespace
}  // namespace nodeagent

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

}  // namespace
}  // namespace nodeagent

#include "types/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nodeagent {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(TrimSpace, RemovesAsciiAndUnicodeWhiteSpaceAtBothEndsOnly) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  /data  ", "/data"},
      {"/my data", "/my data"},
      {"\u00a0/data\u00a0", "/data"},
      {"\u3000/data\u3000", "/data"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f/x\u3000 \t", "/x"},
      {"\u00a0 a \u00a0 b \u00a0", "a \u00a0 b"},
      // Not white space: zero-width space, byte order mark, other letters.
      {"\u200b/x\ufeff", "\u200b/x\ufeff"},
      // Invalid bytes are never white space, not even the lone second byte of U+00A0.
      {"\xa0/x\xa0", "\xa0/x\xa0"},
      {" \xc2 ", "\xc2"},
      {" \xe3\x80 ", "\xe3\x80"},
      // An overlong encoding of a blank is not a blank.
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {"x\xe3\x80\x80\xe3\x80\x80", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.input), c.expected) << quote(c.input);
}

TEST(Quote, EscapesWhatIsNotPrintableAndCopiesTheRest) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"http://localhost:8080", R"("http://localhost:8080")"},
      {"/", R"("/")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\u00b5s \u03bcs", "\"\u00b5s \u03bcs\""},
      // Non-printable code points: C1 control, no-break space, soft hyphen, zero width, line
      // separator, byte order mark, private use (both planes), tag character.
      {"\u0085\u00a0\u00ad\u200b\u2028\ufeff\ue000",
       R"("\u0085\u00a0\u00ad\u200b\u2028\ufeff\ue000")"},
      {"\U000F0000\U000E0001", R"("\U000f0000\U000e0001")"},
      // Invalid UTF-8, byte by byte: lone continuation, truncated sequence, overlong, surrogate,
      // beyond U+10FFFF, and a valid character right after a broken one.
      {"\x80", R"("\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xffok\xc3\xa9", "\"\\xffok\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.input), c.expected) << c.expected;
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(asciiLower("HTTP://Example.COM/Path"), "http://example.com/path");
  // UTF-8 bytes of capital letters (\u00c9) and every non-letter stay as they are.
  EXPECT_EQ(asciiLower("\u00c9T\u00c9 @[`{"), "\u00c9t\u00c9 @[`{");
  EXPECT_TRUE(equalsIgnoringAsciiCase("Location", "lOCATION"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("Location", "Locations"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("\u00c9", "\u00e9"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("@", "`"));  // 0x40 and 0x60 differ by the case bit only
}

TEST(InSentence, LowersTheFirstLetterUnlessAnAbbreviationStarts) {
  const TextCase cases[] = {
      {"Connection refused", "connection refused"},
      {"RFS specific error", "RFS specific error"},
      {"EOF", "EOF"},
      {"already lower", "already lower"},
      {"X", "X"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inSentence(c.input), c.expected);
}

TEST(PercentEscape, UpperCaseHexOfTheByte) {
  std::string out;
  for (unsigned char b : {0x00, 0x20, 0x7f, 0xab, 0xff}) appendPercentEscaped(out, b);
  EXPECT_EQ(out, "%00%20%7F%AB%FF");
}

}  // namespace
}  // namespace nodeagent

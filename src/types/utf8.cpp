/*
 * Decodes one character per call and keeps no state; the caller advances by the returned size. The
 * lead byte sets the length and narrows the range of the second byte, which rules out forbidden
 * code points before the value is complete.
 */
#include "types/utf8.hpp"

namespace nodeagent {

Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t rune;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kNotUtf8, 1};
  }
  // The bytes left include the lead byte, so NEED + 1 are required.
  if (text.size() - pos <= need) return {kNotUtf8, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kNotUtf8, 1};
    // Each byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, need + 1};
}

}  // namespace nodeagent

#pragma once
// Strict UTF-8 decoding (RFC 3629), for every writer that shows or escapes a peer's bytes.

#include <cstddef>
#include <string_view>

namespace nodeagent {

// The rune of a byte sequence that is not UTF-8.
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

struct Utf8Char {
  char32_t rune;     // kNotUtf8 when the bytes at the position are not UTF-8
  std::size_t size;  // bytes taken; 1 for an invalid byte, so decoding always moves on
};

// The character at TEXT[POS] (POS < TEXT.size()). No overlong forms, no surrogates, nothing
// above U+10FFFF; an invalid or cut-off sequence yields its first byte alone, so the caller can
// show that byte and resynchronise on the next.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

}  // namespace nodeagent

/*
 * Helpers without shared state that trim, show, escape and compare text held as bytes. Trimming
 * and quoting walk it through decodeUtf8 and look each code point up, treating an undecodable byte
 * as a unit of its own. The percent and case helpers work byte by byte and change only ASCII
 * letters or escapes, so other bytes pass through. trimSpace returns a view into its argument,
 * which must outlive the result.
 */
#include "types/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "types/utf8.hpp"

namespace nodeagent {
namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Code points shown escaped. A code point counts as printable when it is a letter, mark, number,
// punctuation, symbol or U+0020; everything else is listed here: controls, space separators other
// than U+0020, line and paragraph separators, format characters (U+00AD, U+200B..U+200F,
// U+202A..U+202E, U+2060..U+206F, U+FEFF, ...), surrogates, private use, noncharacters, and the
// large unassigned stretches (planes 3 to 14 beyond their few assigned blocks). Scattered
// unassigned code points inside assigned blocks pass as printable: a small table is worth more
// here than tracking every Unicode release.
struct Range {
  // Both ends belong to the range.
  char32_t first, last;
};
// Must stay sorted and free of overlaps, because isPrintable searches it by halves.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x1FFFE, 0x1FFFF}, {0x2FA20, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

bool isPrintable(char32_t r) {
  // Finds the first range that starts after R; only the one before it can contain R. For U+00B0
  // that is U+00AD..U+00AD, which ends earlier, so the character is printable.
  const auto* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                                    [](char32_t v, const Range& range) { return v < range.first; });
  if (it == std::begin(kNotPrintable)) return true;
  return r > std::prev(it)->last;
}

// Writes exactly DIGITS digits, highest first, with leading zeros: 7 in two digits is "07".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHexDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Char d = decodeUtf8(text, start);
    if (d.rune == kNotUtf8 || !isSpace(d.rune)) break;
    start += d.size;
  }
  std::size_t end = text.size();
  // Text of white space alone is used up by the first loop, so this one doesn't run and the result
  // is empty.
  while (end > start) {
    // Step back over continuation bytes to the lead byte of the last character (at most 3).
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
      --lead;
    const Utf8Char d = decodeUtf8(text, lead);
    // The size test catches stray continuation bytes. In "a", a blank and a lone 0x80, the step
    // back lands on the blank, whose one byte doesn't reach END, so nothing is cut.
    if (d.rune == kNotUtf8 || lead + d.size != end || !isSpace(d.rune)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char d = decodeUtf8(text, pos);
    const std::string_view bytes = text.substr(pos, d.size);
    // Moves on before the branches, so the early continue below can't repeat the same character.
    pos += d.size;
    // Must come first: the marker is no code point, and the raw byte is shown instead, 0xFF as
    // \xff.
    if (d.rune == kNotUtf8) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    const char32_t r = d.rune;
    // Both characters count as printable, so they have to be caught before that test.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out += bytes;
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string shortened(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. With MAX 2, "aé" (3 bytes) is cut back to "a...". The dots come on top, so the
  // result can be MAX + 3 bytes long.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

void appendPercentEscaped(std::string& out, unsigned char byte) {
  out += '%';
  out += kUpperHexDigits[byte >> 4];
  out += kUpperHexDigits[byte & 15];
}

namespace {
// Gives -1 for a character that is no hex digit, which percentDecode tests before combining the
// two halves.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" at the end of the text is refused, not copied.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the digits, so decoded output is not decoded again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

namespace {
char asciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLowerChar(c);
  return out;
}

// Sizes are compared first, since std::equal reads as many characters from B as A has.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLowerChar(x) == asciiLowerChar(y);
         });
}

// A capital in second place marks an abbreviation. Messages shorter than two characters stay as
// they are.
std::string inSentence(std::string message) {
  if (message.size() >= 2 && isAsciiUpper(message[0]) && !isAsciiUpper(message[1]))
    message[0] = asciiLowerChar(message[0]);
  return message;
}

}  // namespace nodeagent

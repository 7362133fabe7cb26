#pragma once
// Text helpers shared by every module.

#include <optional>
#include <string>
#include <string_view>

namespace nodeagent {

// Removes leading and trailing white space: tab, line feed, vertical tab, form feed, carriage
// return, blank, and the non-ASCII characters of the Unicode White_Space property read as UTF-8
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 are never white space. Inner white space stays.
std::string_view trimSpace(std::string_view text);

// The value in double quotes with backslash escapes, as messages show values: \" and \\, \a \b \f
// \n \r \t \v, other non-printable characters as \xHH (bytes below 0x80 and invalid UTF-8 bytes),
// \uHHHH or \UHHHHHHHH (non-printable code points). Printable UTF-8 is copied unchanged.
std::string quote(std::string_view text);

// TEXT when it has at most MAX bytes; else its first bytes, cut before MAX and never inside a
// UTF-8 sequence, followed by "...".
std::string shortened(std::string_view text, std::size_t max);

// Any text a peer controls (a node, the collector, a proxy, the echo service) goes into a report
// or a log line cut to this many bytes by shortened(): whatever a peer sends, one field of the
// report stays a few KiB.
inline constexpr std::size_t kShownPeerText = 4096;

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// "%XX" (upper-case hex) for BYTE, as URLs escape it.
void appendPercentEscaped(std::string& out, unsigned char byte);

// TEXT with its %XX escapes decoded ("+" stays "+"); nothing when an escape is bad.
std::optional<std::string> percentDecode(std::string_view text);

// Only A..Z change: names on the wire (schemes, hosts, header names, methods) are ASCII, and the
// locale must not decide how they compare.
std::string asciiLower(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// A system's message as it reads inside a failure text: "Connection refused" becomes
// "connection refused", while an abbreviation keeps its capitals ("RFS specific error").
std::string inSentence(std::string message);

}  // namespace nodeagent

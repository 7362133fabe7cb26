#pragma once
// Reading a node's JSON text: framing values out of a byte stream, finding members and elements
// as raw JSON text (so that ids match by their exact text and quantities are checked as
// written), decoding strings and integers, and the wording of every decoding failure. Whatever
// else a value holds is passed over without a copy, so that reading a message costs at most its
// own size again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace nodeagent {

// ---- The decoder's texts: every reader of node JSON words its failures through these. ----

// "invalid JSON at offset N: reason", N counted from the first byte of the value's text.
std::string jsonSyntaxMessage(std::size_t offset, std::string_view reason);
// "cannot decode KIND into TARGET".
std::string jsonTypeMismatchMessage(std::string_view kind, std::string_view target);
// What a valid raw value is: "object", "array", "string", "number", "boolean" or "null".
std::string_view jsonKindName(std::string_view raw);

// ---- Framing and reading of JSON text that is known to be valid. ----

// Finds where JSON values end in a byte stream, checking their syntax on the way. Bytes go in
// chunk by chunk; the framer keeps only its parse state, never the bytes.
class JsonFramer {
 public:
  enum class Status { NeedMore, Complete, Invalid };
  struct Step {
    Status status = Status::NeedMore;
    // Bytes of DATA taken: on Complete up to the end of the value plus the white space after it,
    // on Invalid up to the offending byte.
    std::size_t consumed = 0;
    std::string reason;       // on Invalid: the parser's own words ("syntax error", ...)
    bool endedEarly = false;  // on Invalid: the text ended inside the value (MORE was false)
  };

  JsonFramer();
  ~JsonFramer();
  JsonFramer(JsonFramer&&) noexcept;
  JsonFramer& operator=(JsonFramer&&) noexcept;

  // MORE false says DATA ends the text: a value still open is then Invalid ("incomplete JSON").
  Step write(std::string_view data, bool more);
  // Starts on a new value; needed after Complete or Invalid.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// JSON's white space: blank, tab, line feed, carriage return.
inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::string_view trimJsonSpace(std::string_view text);

// Looks up NAMES among the top-level members of the valid raw JSON object RAW: FOUND[i] becomes
// the raw text (a view into RAW) of the last member whose decoded name is NAMES[i], or stays
// empty. Other members are passed over without a copy; a name is decoded only when it is short
// enough to match.
void findJsonMembers(std::string_view raw, std::span<const std::string_view> names,
                     std::span<std::optional<std::string_view>> found);
// The elements of the valid raw JSON array RAW, one per call: POS starts at 0 and moves past the
// element returned; nothing when no element is left.
std::optional<std::string_view> nextJsonElement(std::string_view raw, std::size_t& pos);
// The decoded text of a valid raw JSON string; nullopt when RAW is not a string.
std::optional<std::string> decodeJsonString(std::string_view raw);
// The decoded text of a valid raw JSON string as shortened(text, MAX) gives it, decoding no more
// of RAW than that needs; nullopt when RAW is not a string.
std::optional<std::string> decodeJsonStringShortened(std::string_view raw, std::size_t max);
// Whether the valid raw JSON value RAW is a string whose decoded text is TEXT; a long string is
// told apart by its length, without decoding it.
bool isJsonString(std::string_view raw, std::string_view text);
// A valid raw JSON number that is an integer within int64; nullopt otherwise.
std::optional<std::int64_t> decodeJsonInt64(std::string_view raw);

}  // namespace nodeagent

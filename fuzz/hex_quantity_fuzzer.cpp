// The block number's hexadecimal quantity, against a plain reading of the rules: the raw JSON
// text must be a string; inside it, empty is 0, else "0x"/"0X" and 1 to 16 hex digits without a
// leading zero.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "metrics/node_height.hpp"

namespace {

// The reason a failure must carry, or the value.
struct Reading {
  std::optional<std::uint64_t> value;
  std::string reason;
};

Reading readReference(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
    return {std::nullopt, "non-string"};
  std::string_view text = raw.substr(1, raw.size() - 2);
  if (text.empty()) return {0, ""};
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return {std::nullopt, "hex string without 0x prefix"};
  text.remove_prefix(2);
  if (text.empty()) return {std::nullopt, "hex string \"0x\""};
  if (text.size() > 1 && text[0] == '0')
    return {std::nullopt, "hex number with leading zero digits"};
  if (text.size() > 16) return {std::nullopt, "hex number > 64 bits"};
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return {std::nullopt, "invalid hex string"};
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return {value, ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const nodeagent::Result<std::uint64_t> got = nodeagent::decodeHexQuantity(raw);
  const Reading want = readReference(raw);
  if (want.value) {
    FUZZ_CHECK(got.ok(), fuzz::show(raw) + " refused: " + got.error());
    FUZZ_CHECK(got.value() == *want.value,
               fuzz::show(raw) + " read as " + std::to_string(got.value()));
    return 0;
  }
  FUZZ_CHECK(!got.ok(), fuzz::show(raw) + " accepted as " + std::to_string(got.value()));
  const std::string& error = got.error();
  // The decoder's type-mismatch message, carrying the reason and naming the target.
  FUZZ_CHECK(error.rfind("cannot decode ", 0) == 0 && error.find(want.reason) != std::string::npos,
             fuzz::show(raw) + " gave " + fuzz::show(error) + ", wanted the reason " + want.reason);
  if (want.reason != "non-string") {
    const std::string tail = ": " + want.reason;
    FUZZ_CHECK(error.size() >= tail.size() &&
                   error.compare(error.size() - tail.size(), tail.size(), tail) == 0,
               "reason not at the end: " + fuzz::show(error));
  }
  // Error texts travel inside the report: they must stay short whatever the node sent.
  FUZZ_CHECK(error.size() < 200, "error of " + std::to_string(error.size()) + " bytes");
  return 0;
}

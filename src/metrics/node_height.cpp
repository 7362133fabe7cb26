#include "metrics/node_height.hpp"

#include <array>
#include <exception>

#include "rpc/json_reader.hpp"
#include "rpc/node_client.hpp"
#include "rpc/rpc_answer.hpp"
#include "types/height_text.hpp"
#include "types/text.hpp"

namespace nodeagent {
namespace {

constexpr std::string_view kHexTarget = "hexadecimal uint64";
constexpr std::string_view kErrorMessageTarget = "JSON-RPC error message";
constexpr std::string_view kErrorCodeTarget = "JSON-RPC error code";
// Long enough for any valid quantity and its prefix; longer strings are shown cut.
constexpr std::size_t kShownDigits = 66;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// The string as the node wrote it, quotes included, cut when it is far longer than any quantity
// could be.
std::string shownString(std::string_view inner) {
  return "\"" + shortened(inner, kShownDigits) + "\"";
}

Error hexFailure(std::string_view inner, std::string_view reason) {
  return Error{jsonTypeMismatchMessage("string " + shownString(inner), kHexTarget) + ": " +
               std::string(reason)};
}

// The "error" member when it holds an object: its message (cut like every text a node controls),
// else "json-rpc error CODE". Any other "error" value (null, a string, ...) is no error object and
// leaves the answer to "result".
std::optional<std::string> errorObjectFailure(std::string_view raw) {
  if (raw.empty() || raw.front() != '{') return std::nullopt;
  static constexpr std::array<std::string_view, 2> kNames = {"message", "code"};
  std::array<std::optional<std::string_view>, kNames.size()> found;
  findJsonMembers(raw, kNames, found);
  if (const auto& m = found[0]; m && *m != "null") {
    std::optional<std::string> text = decodeJsonStringShortened(*m, kShownPeerText);
    if (!text) return jsonTypeMismatchMessage(jsonKindName(*m), kErrorMessageTarget);
    if (!text->empty()) return text;
  }
  std::int64_t code = 0;
  if (const auto& c = found[1]; c && *c != "null") {
    std::optional<std::int64_t> number = decodeJsonInt64(*c);
    if (!number) {
      std::string kind(jsonKindName(*c));
      if (kind == "number" && c->size() <= 32) kind += " " + std::string(*c);
      return jsonTypeMismatchMessage(kind, kErrorCodeTarget);
    }
    code = *number;
  }
  return "json-rpc error " + std::to_string(code);
}

Result<std::uint64_t> readHeight(const RpcAnswer& answer) {
  if (const std::string* error = answer.find("error")) {
    if (auto failure = errorObjectFailure(*error)) return Error{std::move(*failure)};
  }
  const std::string* result = answer.find("result");
  if (!result || result->empty()) return Error{"JSON-RPC response has no result"};
  return decodeHexQuantity(*result);
}

}  // namespace

Result<std::uint64_t> decodeHexQuantity(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
    return Error{
        jsonTypeMismatchMessage("non-string " + std::string(jsonKindName(raw)), kHexTarget)};
  // Escapes are not processed: a quantity is plain ASCII as written.
  const std::string_view text = raw.substr(1, raw.size() - 2);
  if (text.empty()) return std::uint64_t{0};
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return hexFailure(text, "hex string without 0x prefix");
  const std::string_view digits = text.substr(2);
  if (digits.empty()) return hexFailure(text, "hex string \"0x\"");
  if (digits.size() > 1 && digits[0] == '0')
    return hexFailure(text, "hex number with leading zero digits");
  if (digits.size() > 16) return hexFailure(text, "hex number > 64 bits");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!isHexDigit(c)) return hexFailure(text, "invalid hex string");
    value = value << 4 | hexValue(c);
  }
  return value;
}

std::string getNodeHeight(NodeClient* node) {
  if (node == nullptr) return "N/A";
  // NodeClient::call is where a failing call's exceptions become error texts.
  Result<RpcAnswer> answer = node->call("eth_blockNumber");
  if (!answer) return std::string(kFetchErrorPrefix) + answer.error();
  Result<std::uint64_t> height = readHeight(answer.value());
  if (!height) return std::string(kFetchErrorPrefix) + height.error();
  return std::to_string(height.value());
}

}  // namespace nodeagent

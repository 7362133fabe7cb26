#pragma once
// A node's answer to one JSON-RPC call: the raw JSON text of the members the agent reads.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace nodeagent {

struct RpcAnswer {
  // The members kept, in this order; a node's object may carry any others.
  static constexpr std::array<std::string_view, 4> kNames = {"jsonrpc", "id", "result", "error"};
  // Raw JSON text of each member of kNames that the object has; the last duplicate wins.
  std::array<std::optional<std::string>, kNames.size()> members;

  // The raw text of member NAME; null when the object has none or NAME is not in kNames.
  const std::string* find(std::string_view name) const {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) return members[i] ? &*members[i] : nullptr;
    }
    return nullptr;
  }
};

// Reads the first JSON value of JSON (what follows it is ignored) as an object's top-level
// members. Errors: "EOF" when JSON holds no value at all, "unexpected EOF" when it ends inside
// the value, a syntax message when it is malformed, a type-mismatch message when the value is
// not an object.
Result<RpcAnswer> parseRpcAnswer(std::string_view json);

// The target named when a node's value is not an object ("cannot decode array into ...").
inline constexpr std::string_view kRpcAnswerTarget = "JSON-RPC response";

}  // namespace nodeagent

#pragma once
// JSON-RPC messages as the agent reads them from a node: the raw JSON text of each top-level
// member, so that ids match by their exact text and quantities are checked as written.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace nodeagent {

struct RpcAnswer {
  std::map<std::string, std::string, std::less<>> members;  // name -> raw JSON text; last wins

  const std::string* find(std::string_view name) const {
    auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
  }
};

// Reads one JSON object's top-level members. The error is the decoder's message (a syntax
// message, or a type-mismatch message when the value is not an object).
Result<RpcAnswer> parseRpcObject(std::string_view json);

}  // namespace nodeagent

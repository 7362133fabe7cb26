#pragma once
// Environment variables for a test, handed to the HTTP client through its seam.

#include <map>
#include <optional>
#include <string>

#include "net/environment.hpp"

namespace nodeagent::test {

inline EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace nodeagent::test

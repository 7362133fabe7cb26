/*
 * Reads variables through a callable that asks getenv anew at each call; envValue() gives "" for
 * an empty callable too.
 */
#include "net/environment.hpp"

#include <cstdlib>

namespace nodeagent {

EnvLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string envValue(const EnvLookup& env, const std::string& name) {
  if (!env) return "";
  return env(name).value_or("");
}

}  // namespace nodeagent

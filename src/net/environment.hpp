#pragma once
// Reading environment variables through a seam, so tests can hand the HTTP client their own
// variables without touching the process environment.

#include <functional>
#include <optional>
#include <string>

namespace nodeagent {

// The value of a variable, nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup processEnvironment();

// The value of NAME, or "" when it is not set.
std::string envValue(const EnvLookup& env, const std::string& name);

}  // namespace nodeagent

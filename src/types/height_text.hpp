#pragma once
// The height text of a report: decimal digits, "N/A" without a node, or the agent's fetch error
// prefix followed by the failure. The agent writes the prefix, the collector's pages and alert
// rules read it, all through these two names.

#include <string_view>

namespace nodeagent {

inline constexpr std::string_view kFetchErrorPrefix = "fetch error:";

// Whether HEIGHT tells of a failed fetch: the prefix exactly, at the start.
inline bool isFetchError(std::string_view height) { return height.starts_with(kFetchErrorPrefix); }

}  // namespace nodeagent

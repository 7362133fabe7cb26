#pragma once
// Durations as the command line writes them: "1m30s", "500ms", "-1.5h", "0".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nodeagent {

// Nanoseconds, or nullopt outside the syntax or the signed 64-bit range.
std::optional<std::int64_t> parseDuration(std::string_view text);

// The shortest text form: "5s", "1m30s", "1.5s", "500ms", "0s", "-2h0m0s".
std::string formatDuration(std::int64_t nanoseconds);

}  // namespace nodeagent

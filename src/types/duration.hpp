#pragma once
// Durations as the command line writes them: "1m30s", "500ms", "-1.5h", "0".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nodeagent {

// Nanoseconds, or nullopt outside the syntax or the signed 64-bit range.
std::optional<std::int64_t> parseDuration(std::string_view text);

// The shortest text form: "5s", "1m30s", "1.5s", "500ms", "0s", "-2h0m0s".
std::string formatDuration(std::int64_t nanoseconds);

// A time limit as failure texts name it: whole seconds as "10s", anything else as "250ms".
std::string durationText(std::chrono::milliseconds limit);

}  // namespace nodeagent

#pragma once
// Reading RFC 3339 times, as reports, query bounds and silences write them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "types/node_status.hpp"

namespace nodeagent {

// An RFC 3339 date and time ("2025-03-14T09:26:53.58979323+01:00", "0001-01-01T00:00:00Z"):
// upper-case T and Z, seconds 00 to 59, 1 or more fraction digits (nanoseconds kept), a zone of
// Z or +hh:mm/-hh:mm with hours below 24.
std::optional<Time> parseRfc3339(std::string_view text);

// The times that fit in nanoseconds since the epoch as a signed 64-bit count, in whole days:
// 1678-01-01T00:00:00Z to 2262-01-01T00:00:00Z.
inline constexpr std::int64_t kEarliestUnixSecond = -9'214'560'000;
inline constexpr std::int64_t kLatestUnixSecond = 9'214'646'400;

// TIME as nanoseconds since the epoch; nullopt outside kEarliestUnixSecond..kLatestUnixSecond.
std::optional<std::int64_t> unixNanosOf(const Time& time);

}  // namespace nodeagent

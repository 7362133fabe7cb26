#pragma once
// Compact JSON text written piece by piece: the report body, node requests, error replies and
// the collector's answers all append their values with these, so each value is escaped and
// formatted the same way everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/node_status.hpp"
#include "types/result.hpp"

namespace nodeagent {

// Quoted and escaped: control characters, '"', '\\', '<', '>', '&', U+2028 and U+2029 as escapes;
// each byte that is not UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);
// The shortest digits that read back as VALUE; refuses NaN and infinities
// ("json: unsupported value: NaN").
Result<void> appendJsonFloat(std::string& out, double value);
void appendJsonUint(std::string& out, std::uint64_t value);
void appendJsonInt(std::string& out, std::int64_t value);
// RFC 3339 in quotes; refuses years outside 0..9999 and zones of 24 hours or more.
Result<void> appendJsonTime(std::string& out, const Time& time);
// UNIX_NANOS (nanoseconds since the epoch) as an RFC 3339 UTC time in quotes; null when there is
// none or its year can't be written.
void appendJsonTimeOrNull(std::string& out, std::optional<std::int64_t> unixNanos);

}  // namespace nodeagent

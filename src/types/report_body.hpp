#pragma once
// The report body: the compact JSON text of a NodeStatus that the collecting server parses.

#include <string>
#include <string_view>

#include "types/node_status.hpp"
#include "types/result.hpp"

namespace nodeagent {

// The whole body, or the text of the first value that can't be written
// ("json: unsupported value: NaN", "json: error calling MarshalJSON for type time.Time: ...").
Result<std::string> encodeReportBody(const NodeStatus& status);

// Building blocks of the body, shared with other writers of JSON text.
void appendJsonString(std::string& out, std::string_view text);  // quoted and escaped
Result<void> appendJsonFloat(std::string& out, double value);    // refuses NaN and infinities
void appendJsonUint(std::string& out, std::uint64_t value);
Result<void> appendJsonTime(std::string& out, const Time& time);  // RFC 3339 in quotes

}  // namespace nodeagent

#pragma once
// The report body: the compact JSON text of a NodeStatus that the collecting server parses.

#include <string>

#include "types/node_status.hpp"
#include "types/result.hpp"

namespace nodeagent {

// The whole body, or the text of the first value that can't be written
// ("json: unsupported value: NaN", "json: error calling MarshalJSON for type time.Time: ...").
// The values are written by types/json_writer.hpp.
Result<std::string> encodeReportBody(const NodeStatus& status);

}  // namespace nodeagent

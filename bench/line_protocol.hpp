#pragma once
// One report as the InfluxDB line protocol that the load benchmark's peers (VictoriaMetrics,
// InfluxDB) ingest: the same figures the collector gets as JSON, so that their rates compare.

#include <string>

#include "types/node_status.hpp"
#include "types/result.hpp"

namespace nodeagent::bench {

// A "node" line (node_id and both addresses as tags; CPU, memory and height as fields) and one
// "disk" line per disk (node_id and mount path as tags), all at the report's timestamp in
// nanoseconds. A height that is not a decimal number goes as a string field. A figure no field
// can hold (NaN, an infinity) fails with the JSON writer's text for it.
Result<std::string> lineProtocolReport(const NodeStatus& status);

}  // namespace nodeagent::bench

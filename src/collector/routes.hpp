#pragma once
// Reading a request target: which resource it names, the node_id of a node's path (one
// percent-encoded segment, taken as exact text), and the query's parameters.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/report_store.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

enum class Route { Report, Nodes, NodeReports, Metrics, Healthz, Readyz, Alerts, NotFound };

struct Target {
  Route route = Route::NotFound;
  std::string nodeId;                                      // NodeReports: the decoded segment
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string problem;  // set when the target is malformed (a bad percent escape): a 400
};

Target readTarget(std::string_view target);

// A time bound of a query: an RFC 3339 time, or Unix seconds (digits, optionally with a
// fraction), from store::kEarliestTime to store::kLatestTime; else the reason, for a 400.
Result<store::Nanos> parseTimeBound(std::string_view text);

}  // namespace nodeagent::collector

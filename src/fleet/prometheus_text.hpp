#pragma once
// What the Prometheus text format asks of a label value, for the fleet's gauges and the alert
// figures of /metrics.

#include <string>
#include <string_view>

namespace nodeagent::collector {

// VALUE escaped as a label value: backslash, double quote and line feed.
void appendPrometheusLabelValue(std::string& out, std::string_view value);

}  // namespace nodeagent::collector

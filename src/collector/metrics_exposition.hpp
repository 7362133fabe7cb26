#pragma once
// GET /metrics: the collector's own counters, the fleet's size and the clock's offset, the
// per-node gauges written from the fleet view, and the alert figures, in Prometheus' text
// format, written a piece at a time while it is sent.

#include "collector/resource.hpp"

namespace nodeagent::collector {

void metricsExposition(Services& services, HttpRequest request, const Target& target,
                       Respond respond);

}  // namespace nodeagent::collector

#pragma once
// POST /api/report: an agent's report, read (collector/report_parser), given its place in the
// fleet view, stored by the group commit and then shown in the fleet view.

#include "collector/resource.hpp"

namespace nodeagent::collector {

void ingestReport(Services& services, HttpRequest request, const Target& target, Respond respond);

}  // namespace nodeagent::collector

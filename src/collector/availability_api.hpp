#pragma once
// GET /api/availability?window=7d: every node's share of the window's minutes (since it was
// first seen) in which it reported, as JSON or, for a spreadsheet's monthly report, as CSV.

#include <string>
#include <utility>
#include <vector>

#include "collector/resource.hpp"
#include "store/report_store.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

// The window of the request's parameters (window=, 7d when absent): 1m up to MAX (the roll-up
// retention: the store keeps no minutes before it), or the 400's text.
Result<store::Nanos> readAvailabilityWindow(
    const std::vector<std::pair<std::string, std::string>>& query, store::Nanos max);

// The figures of NODES over the window of LENGTH up to NOW (minutes as
// store::ReportStore::reportedMinutes counts them between FROM and TO).
std::string availabilityJson(const std::vector<store::ReportedMinutes>& nodes, store::Nanos from,
                             store::Nanos to, store::Nanos length, store::Nanos now);
// The same as CSV: a header line, then a line per node.
std::string availabilityCsv(const std::vector<store::ReportedMinutes>& nodes, store::Nanos from,
                            store::Nanos to);

// The resource: every node's reported minutes read on the work threads; CSV when the request's
// Accept names text/csv (or format=csv), else JSON.
void availabilityReport(Services& services, HttpRequest request, const Target& target,
                        Respond respond);

}  // namespace nodeagent::collector

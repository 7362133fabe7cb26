#pragma once
// GET /api/alerts: the alerts as the store holds them, filtered by the query.

#include <string>
#include <utility>
#include <vector>

#include "collector/resource.hpp"
#include "store/alert_store.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

// GET /api/alerts?node_id=&state=&since=&limit=: the store's query for the request's
// parameters at NOW, or the 400's text.
Result<store::AlertQuery> readAlertQuery(
    const std::vector<std::pair<std::string, std::string>>& query, store::Nanos now);
// {"alerts":[...],"firing":N}
std::string alertsJson(const store::AlertList& list);

// The resource: the store's alerts read on the work threads; 503 without alerting.
void alertList(Services& services, HttpRequest request, const Target& target, Respond respond);

}  // namespace nodeagent::collector

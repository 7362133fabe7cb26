#pragma once
// Silences in Alertmanager's v2 API, so that amtool and other Alertmanager clients work with the
// collector: POST and GET /api/v2/silences (filter= matchers), GET and DELETE
// /api/v2/silence/{id}, and GET /api/v2/status, which amtool asks first.

#include <cstddef>
#include <string_view>

#include "collector/resource.hpp"

namespace nodeagent::collector {

// The Alertmanager release whose v2 API the collector answers as (and is tested against): what
// /api/v2/status names as its version, since amtool warns on every call when it differs from
// its own.
inline constexpr std::string_view kAlertmanagerApiVersion = "0.25.0";

// Silences not yet expired that the store may hold; a post beyond them is refused (429).
inline constexpr std::size_t kMaxSilencesInForce = 10000;

// GET: the silences, filtered; POST: adds one, or changes the one its id names.
void silencesResource(Services& services, HttpRequest request, const Target& target,
                      Respond respond);
// GET: one silence; DELETE: expires it.
void silenceResource(Services& services, HttpRequest request, const Target& target,
                     Respond respond);
// GET /api/v2/status, as Alertmanager's (clustering disabled, no configuration to show).
void alertmanagerStatus(Services& services, HttpRequest request, const Target& target,
                        Respond respond);

}  // namespace nodeagent::collector

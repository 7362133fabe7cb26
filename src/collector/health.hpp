#pragma once
// GET /healthz (the process answers) and GET /readyz (the store writes), open to anyone: what
// load balancers and orchestrators ask.

#include "collector/resource.hpp"

namespace nodeagent::collector {

void liveness(Services& services, HttpRequest request, const Target& target, Respond respond);
void readiness(Services& services, HttpRequest request, const Target& target, Respond respond);

}  // namespace nodeagent::collector

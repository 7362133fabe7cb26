#pragma once
// The web pages: the fleet page (/), the node page (/node?id=...) and the files they load
// (/assets/<digest>/NAME), as the build embedded them (web/assets). The pages' data calls are
// the fleet read API's (fleet_api) and history's.

#include "collector/resource.hpp"

namespace nodeagent::collector {

void page(Services& services, HttpRequest request, const Target& target, Respond respond);

}  // namespace nodeagent::collector

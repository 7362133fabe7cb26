#pragma once
// The route table: every path the collector answers, the methods each takes (405 and Allow come
// from here) and who may call it, with the resource that answers it. Admission (cross-site,
// credentials, the Host) runs before any resource, on what the table says of the path.
// Adding a resource: its family's file, and one line in the table (route_table.cpp).

#include <span>
#include <string_view>

#include "collector/resource.hpp"
#include "http/message.hpp"
#include "store/report_store.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

enum class Methods {
  Read,  // GET and HEAD
  Post,
};

enum class Caller {
  Anyone,    // open: load balancers and probes ask without credentials
  Agent,     // credentials or the Host check; a refusal counts as a rejected report
  Operator,  // credentials or the Host check
};

struct Route {
  // "/api/nodes": the path itself; "/api/nodes/{node_id}/reports": {node_id} is one
  // percent-encoded segment, not empty, taken as exact text; "/assets/{file}": one of the files
  // the build embedded.
  std::string_view path;
  Methods methods;
  Caller caller;
  // Whether the answers carry the pages' safety headers (Content-Security-Policy and the like),
  // the table's own refusals (a bad node_id, a method not allowed) too.
  bool page;
  Resource resource;
};

std::span<const Route> routeTable();

// Which line of the table TARGET names, the node_id of a {node_id} path, and the query's
// parameters. A query that does not read names no line.
Target readTarget(std::string_view target);

// Whether METHOD is one the line takes; the Allow header's value for it.
bool allows(const Route& route, std::string_view method);
std::string_view allowHeader(const Route& route);

// The answer to a request admitted: the table's refusals (400 for a bad escape, 404, 405), or
// what the resource answers.
void answer(Services& services, HttpRequest request, Respond respond);

// A time bound of a query: an RFC 3339 time, or Unix seconds (digits, optionally with a
// fraction), from store::kEarliestTime to store::kLatestTime; else the reason, for a 400.
Result<store::Nanos> parseTimeBound(std::string_view text);

}  // namespace nodeagent::collector

#pragma once
// The operator's changes (forgetting a node, adding or expiring a silence): who made each, as
// its one log line and its count in /metrics say, and the rule that refuses a change a browser
// could have been made to send from another site.
//
// A change is admitted like every request (credentials, or the Host check without -auth-file,
// and no browser request on behalf of another site); beyond that, a request that carries a
// browser's marks (Origin or Sec-Fetch-Site) must carry X-Requested-By as well, which a page
// of another site cannot add without the collector's consent (it has no CORS answer), and
// a silence is posted as JSON, which no form can send. amtool and scripts send neither mark.

#include <string>
#include <string_view>

#include "collector/config.hpp"
#include "collector/counters.hpp"
#include "collector/resource.hpp"
#include "http/message.hpp"

namespace nodeagent::collector {

inline constexpr std::string_view kRequestedByHeader = "X-Requested-By";

// Whether changes are taken at all: with -auth-file, on a loopback listener, or with
// -allow-anonymous-changes. Without credentials anyone who reaches the port could forget
// nodes and silence alerts.
bool changesAllowed(const CollectorConfig& config);

// Why a change request is refused before its resource runs (its status and line), or nothing.
struct ChangeRefusal {
  unsigned status = 403;
  std::string text;
};
std::optional<ChangeRefusal> refuseChange(const CollectorConfig& config,
                                          const HttpRequest& request);

// The user who makes REQUEST: the Basic credentials' user name (checked at admission), or
// "anonymous" without -auth-file.
std::string changedBy(const CollectorConfig& config, const HttpRequest& request);

// Logs "Change by "alice" from 127.0.0.1: WHAT" and counts the change.
void recordChange(const CollectorConfig& config, Counters& counters, const HttpRequest& request,
                  Change change, std::string_view what);

// GET /api/access: {"user": the user the request is made as, "changes": whether this collector
// takes changes}, for the pages to show their actions or not.
void accessInfo(Services& services, HttpRequest request, const Target& target, Respond respond);

}  // namespace nodeagent::collector

/*
 * Maps a request target to one line of a fixed table, then refuses the request or hands it to that
 * line's resource. answer drives this: readTarget decodes the query and tries the lines in order
 * through matches, which also fills in the path's id, and allows then checks the method. A Target
 * can carry a problem with or without a route, so the problem is looked at first. The table is
 * constant and nothing here keeps state between requests. parseTimeBound is separate and turns a
 * query's time text into nanoseconds.
 */
#include "collector/route_table.hpp"

#include "collector/alerts_api.hpp"
#include "collector/changes.hpp"
#include "collector/availability_api.hpp"
#include "collector/fleet_api.hpp"
#include "collector/forget_api.hpp"
#include "collector/fleet_query_api.hpp"
#include "collector/health.hpp"
#include "collector/history.hpp"
#include "collector/ingest.hpp"
#include "collector/metrics_exposition.hpp"
#include "collector/pages.hpp"
#include "collector/report_parser.hpp"
#include "collector/silences_api.hpp"
#include "types/rfc3339.hpp"
#include "types/text.hpp"
#include "web/assets.hpp"

namespace nodeagent::collector {
namespace {

// First match wins; no two lines match the same path.
constexpr Route kRoutes[] = {
    {"/api/report", Methods::Post, Caller::Agent, false, ingestReport},
    {"/api/nodes", Methods::Read, Caller::Operator, false, fleetView},
    {"/api/fleet", Methods::Read, Caller::Operator, false, fleetQuery},
    {"/api/nodes/{node_id}", Methods::ReadDelete, Caller::Operator, true, nodeResource},
    {"/api/nodes/{node_id}/latest", Methods::Read, Caller::Operator, true, latestReport},
    {"/api/nodes/{node_id}/reports", Methods::Read, Caller::Operator, false, nodeHistory},
    {"/metrics", Methods::Read, Caller::Operator, false, metricsExposition},
    {"/healthz", Methods::Read, Caller::Anyone, false, liveness},
    {"/readyz", Methods::Read, Caller::Anyone, false, readiness},
    {"/api/alerts", Methods::Read, Caller::Operator, false, alertList},
    {"/api/v2/silences", Methods::ReadPost, Caller::Operator, false, silencesResource},
    {"/api/v2/silence/{id}", Methods::ReadDelete, Caller::Operator, false, silenceResource},
    {"/api/v2/status", Methods::Read, Caller::Operator, false, alertmanagerStatus},
    {"/api/access", Methods::Read, Caller::Operator, false, accessInfo},
    {"/api/availability", Methods::Read, Caller::Operator, false, availabilityReport},
    {"/", Methods::Read, Caller::Operator, true, page},
    {"/node", Methods::Read, Caller::Operator, true, page},
    {"/alerts", Methods::Read, Caller::Operator, true, page},
    {"/assets/{file}", Methods::Read, Caller::Operator, true, page},
};

constexpr std::string_view kNodeId = "{node_id}";
constexpr std::string_view kId = "{id}";
constexpr std::string_view kFile = "{file}";

// BadEscape still ends the search: the path has the route's shape, so the answer is a 400 and not
// a 404.
enum class Match { No, Yes, BadEscape };

// Whether PATH is the route's; a {node_id} (or {id}) segment's decoded text into SEGMENT.
Match matches(const Route& route, std::string_view path, Target& target) {
  const std::string_view pattern = route.path;
  // findAsset gets the whole path, prefix included. A name it does not know is no match, and so
  // ends as a 404.
  if (pattern.ends_with(kFile)) {
    return path.starts_with(pattern.substr(0, pattern.size() - kFile.size())) &&
                   web::findAsset(path) != nullptr
               ? Match::Yes
               : Match::No;
  }
  const bool isNode = pattern.find(kNodeId) != std::string_view::npos;
  const std::size_t at = isNode ? pattern.find(kNodeId) : pattern.find(kId);
  // Without a placeholder the path must be equal to the pattern: /api/nodes/ is not /api/nodes,
  // and its empty segment keeps it from being a node's path too.
  if (at == std::string_view::npos) return path == pattern ? Match::Yes : Match::No;
  const std::string_view prefix = pattern.substr(0, at);
  const std::string_view suffix = pattern.substr(at + (isNode ? kNodeId : kId).size());
  // The length test refuses an empty segment and stops prefix and suffix from sharing a slash.
  // /api/nodes/reports has 18 characters against 11 + 8, so it is not the reports route but the
  // node named "reports".
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix))
    return Match::No;
  const std::string_view segment =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Tested before decoding, so an escaped %2F may be part of an id, while a plain slash means a
  // longer path, such as a node's /latest, that is left to another line.
  if (segment.find('/') != std::string_view::npos) return Match::No;
  auto id = percentDecode(segment);
  if (!id) return Match::BadEscape;
  (isNode ? target.nodeId : target.id) = std::move(*id);
  return Match::Yes;
}

// The table's own answers on a page's path carry the pages' safety headers.
HttpResponse refusal(const Target& target, unsigned status, std::string body) {
  HttpResponse r = text(status, std::move(body));
  // route is null when the query did not decode, because readTarget returns before it looks at the
  // table.
  if (target.route != nullptr && target.route->page) web::addSafetyHeaders(r);
  return r;
}

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

Target readTarget(std::string_view target) {
  Target t;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos)
      query = query.substr(0, hash);
    // Empty pairs are skipped, a key without = gets an empty value, and only the first = splits:
    // a=1&&b&c=x=y gives (a, 1), (b, empty) and (c, x=y).
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      auto key = percentDecode(pair.substr(0, eq));
      auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!key || !value) {
        t.problem = "bad percent escape in the query";
        return t;
      }
      t.query.emplace_back(std::move(*key), std::move(*value));
    }
  }
  for (const Route& route : kRoutes) {
    // matches writes the id only when it returns Yes, so the lines tried before the right one
    // leave nothing behind in t.
    const Match m = matches(route, path, t);
    if (m == Match::No) continue;
    t.route = &route;
    // The search text includes the opening brace, so {node_id} does not count as containing {id}
    // and each kind of path gets its own wording.
    if (m == Match::BadEscape)
      t.problem = t.route->path.find(kId) != std::string_view::npos
                      ? "bad percent escape in the id"
                      : "bad percent escape in the node_id";
    return t;
  }
  return t;
}

bool allows(const Route& route, std::string_view method) {
  // HEAD is taken wherever GET is. The comparison is exact, so a lower-case "get" is not allowed.
  const bool read = method == "GET" || method == "HEAD";
  switch (route.methods) {
    case Methods::Read: return read;
    case Methods::Post: return method == "POST";
    case Methods::ReadPost: return read || method == "POST";
    case Methods::ReadDelete: return read || method == "DELETE";
  }
  return false;
}

// Has to agree with allows: a method added to one switch and not to the other would make a 405
// name the wrong methods.
std::string_view allowHeader(const Route& route) {
  switch (route.methods) {
    case Methods::Read: break;
    case Methods::Post: return "POST";
    case Methods::ReadPost: return "GET, HEAD, POST";
    case Methods::ReadDelete: return "GET, HEAD, DELETE";
  }
  return "GET, HEAD";
}

void answer(Services& services, HttpRequest request, Respond respond) {
  const Target target = readTarget(request.target);
  // Comes before the null route test, since a query that does not decode leaves route null as well
  // and would turn into a 404.
  if (!target.problem.empty()) return respond(refusal(target, 400, target.problem + "\n"));
  if (target.route == nullptr) return respond(text(404, "not found\n"));
  const Route& route = *target.route;
  if (!allows(route, request.method)) {
    const std::string allow(allowHeader(route));
    HttpResponse r = refusal(target, 405, "method not allowed; use " + allow + "\n");
    r.headers.emplace_back("Allow", allow);
    return respond(std::move(r));
  }
  // target is a local passed by reference and is gone when this returns. A resource that answers
  // later from another thread has to copy what it needs from it.
  route.resource(services, std::move(request), target, std::move(respond));
}

Result<store::Nanos> parseTimeBound(std::string_view text) {
  constexpr std::int64_t kEarliestSecond = store::kEarliestTime / store::kNanosPerSecond;
  constexpr std::int64_t kLatestSecond = store::kLatestTime / store::kNanosPerSecond;
  const Error outOfRange{
      "out of range: want a time from 1678-01-01T00:00:00Z to 2262-01-01T00:00:00Z"};
  if (const auto time = parseRfc3339(text)) {
    // Checked in seconds, before they are multiplied.
    if (time->unixSeconds < kEarliestSecond || time->unixSeconds > kLatestSecond ||
        (time->unixSeconds == kLatestSecond && time->nanos > 0))
      return outOfRange;
    return time->unixSeconds * store::kNanosPerSecond + time->nanos;
  }
  const Error unreadable{"want an RFC 3339 time or Unix seconds"};
  // Unix seconds, with up to nine fraction digits (more are dropped).
  std::size_t i = 0;
  std::int64_t seconds = 0;
  bool beyond = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Adding stops once the value is past the latest second, so a long run of digits cannot
    // overflow the integer.
    if (!beyond) seconds = seconds * 10 + (text[i] - '0');
    beyond = beyond || seconds > kLatestSecond;  // read on: the rest must still be digits
  }
  if (i == 0) return unreadable;
  std::int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // The first fraction digit is worth 100,000,000 ns and each next one a tenth of that. After
    // nine digits scale is 0, so further digits add nothing: "1.5" gives 1 s and 500,000,000 ns.
    std::int64_t scale = 100'000'000;
    const std::size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return unreadable;
  }
  if (i != text.size()) return unreadable;
  // Decided only after the whole text has read as a number, so a huge value with a stray letter is
  // unreadable, not out of range. No lower bound is needed, as this form takes no sign.
  if (beyond || (seconds == kLatestSecond && nanos > 0)) return outOfRange;
  return seconds * store::kNanosPerSecond + nanos;
}

}  // namespace nodeagent::collector

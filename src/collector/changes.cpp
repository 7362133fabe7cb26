/*
 * Decides whether a change may be made and names who makes it. refuseChange tests the
 * configuration first and the request's headers second. changesAllowed also feeds accessInfo, so a
 * page is told the same rule that refuses changes, and the log line takes its user from changedBy
 * as that answer does.
 */
#include "collector/changes.hpp"

#include "collector/auth.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {

bool changesAllowed(const CollectorConfig& config) {
  if (!config.authFile.empty() || config.allowAnonymousChanges) return true;
  const std::string_view host = config.listenHost;
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::optional<ChangeRefusal> refuseChange(const CollectorConfig& config,
                                          const HttpRequest& request) {
  if (!changesAllowed(config))
    return ChangeRefusal{403,
                         "refused: changes need -auth-file (or -allow-anonymous-changes) on a "
                         "collector that listens beyond loopback\n"};
  const bool browser = !request.origin.empty() || !request.fetchSite.empty();
  if (browser && request.requestedBy.empty())
    return ChangeRefusal{403, "refused: a change sent by a browser must carry the " +
                                  std::string(kRequestedByHeader) + " header\n"};
  return std::nullopt;
}

std::string changedBy(const CollectorConfig& config, const HttpRequest& request) {
  if (config.authFile.empty()) return "anonymous";
  auto credentials = parseBasicAuthorization(request.authorization);
  // No password is checked here, and a header that does not parse also gives anonymous.
  return credentials ? credentials->user : "anonymous";
}

void recordChange(const CollectorConfig& config, Counters& counters, const HttpRequest& request,
                  Change change, std::string_view what) {
  counters.changed(change);
  // The name is the client's own text, so it is shortened and quoted; what is logged as given.
  logLine("Change by " + quote(shortened(changedBy(config, request), 128)) + " from " +
          request.client + ": " + std::string(what));
}

void accessInfo(Services& s, HttpRequest request, const Target&, Respond respond) {
  HttpResponse r;
  r.contentType = kJson;
  r.body = "{\"user\":";
  appendJsonString(r.body, changedBy(s.config, request));
  r.body += changesAllowed(s.config) ? ",\"changes\":true}" : ",\"changes\":false}";
  // The answer depends on who asks, so no cache may store it.
  r.headers.emplace_back("Cache-Control", "no-store");
  respond(std::move(r));
}

}  // namespace nodeagent::collector

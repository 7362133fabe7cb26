/*
 * Decides from the header block alone whether a request may go on, passing a refusal or nothing to
 * the caller's callback. The checks run in a fixed order: the cross-site rule, then paths open to
 * anyone, then either the Host name or the credentials. The password check may answer later on
 * another thread, so admit() can return before the decision is made. Refusals are counted by
 * reason as they are made.
 */
#include "collector/admission.hpp"

#include <string>

#include "collector/resource.hpp"
#include "collector/route_table.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

constexpr std::string_view kRealm = "Basic realm=\"node-collector\"";

}  // namespace

bool fromAnotherSite(const HttpRequest& request) {
  // When Sec-Fetch-Site is present it settles the matter and Origin is not looked at. A value of
  // "same-site" counts as another site here.
  if (!request.fetchSite.empty())
    return request.fetchSite != "same-origin" && request.fetchSite != "none";
  if (request.origin.empty()) return false;
  // "scheme://host[:port]": the host part must be the Host the request was sent to.
  const std::size_t scheme = request.origin.find("://");
  if (scheme == std::string::npos) return true;  // "null" and the like: an opaque origin
  // The comparison is exact, port included. With the scheme "https" the separator is at index 5,
  // so the host part starts at index 8.
  return request.origin.substr(scheme + 3) != request.host;
}

Gate::Gate(const CollectorConfig& config, Counters& counters, PasswordChecks* checks)
    : counters_(counters), checks_(checks), hostNames_(config.listenHost, config.publicNames) {}

HttpResponse Gate::unauthorized(bool report) {
  // A refused agent report is counted twice, as a rejected report and as a refused request; other
  // paths count only the latter.
  if (report) counters_.rejected(Rejection::Unauthorized);
  counters_.refusedRequest(Refusal::Unauthorized);
  HttpResponse answer = text(401, "authentication required\n");
  answer.headers.emplace_back("WWW-Authenticate", std::string(kRealm));
  return answer;
}

void Gate::admit(const HttpRequest& head, std::chrono::steady_clock::time_point deadline,
                 Decide decide) {
  const Target target = readTarget(head.target);
  // A target that can't be read has no route, so it is treated like a protected path and still has
  // to pass the checks below.
  const Route* route = target.problem.empty() ? target.route : nullptr;
  const bool report = route != nullptr && route->caller == Caller::Agent;
  // This comes before the test for open paths, so a cross-site POST is refused even where no
  // credentials are needed.
  if (head.method != "GET" && head.method != "HEAD" && fromAnotherSite(head)) {
    if (report) counters_.rejected(Rejection::Unauthorized);
    counters_.refusedRequest(Refusal::CrossSite);
    return decide(text(403, "refused: sent by a browser on behalf of another site\n"));
  }
  if (route != nullptr && route->caller == Caller::Anyone) return decide(std::nullopt);
  if (checks_ == nullptr) {
    if (hostNames_.names(head.host)) return decide(std::nullopt);
    counters_.refusedRequest(Refusal::UnknownHost);
    return decide(text(421, "refused: the Host " + quote(shortened(head.host, 256)) +
                                " is not a name of this collector (add it with -public-name)\n"));
  }
  // A missing or malformed header gets its 401 here, without taking up a password check.
  auto credentials = parseBasicAuthorization(head.authorization);
  if (!credentials) return decide(unauthorized(report));
  // The callback holds this and owns decide, so the Gate must outlive every check still pending.
  // The request head is not captured.
  checks_->check(
      head.client, *credentials, deadline,
      [this, report, decide = std::move(decide)](CheckOutcome outcome,
                                                 std::chrono::seconds retryAfter) {
        // These refusals say nothing about the password, so they carry Retry-After instead of a
        // challenge and are not counted as rejected reports.
        auto refuse = [&](unsigned status, Refusal reason, std::string why) {
          counters_.refusedRequest(reason);
          HttpResponse r = text(status, std::move(why));
          r.headers.emplace_back("Retry-After", std::to_string(retryAfter.count()));
          decide(std::move(r));
        };
        switch (outcome) {
          case CheckOutcome::Accepted: return decide(std::nullopt);
          case CheckOutcome::Rejected: return decide(unauthorized(report));
          case CheckOutcome::BackingOff:
            return refuse(429, Refusal::PasswordBackoff,
                          "too many failed password checks from this address; try again in " +
                              std::to_string(retryAfter.count()) + "s\n");
          case CheckOutcome::TooManyFromAddress:
            return refuse(429, Refusal::PasswordChecksPerAddress,
                          "too many password checks from this address at once; try again later\n");
          case CheckOutcome::Late:
            return refuse(503, Refusal::PasswordCheckLate,
                          "the password check did not start in time; try again later\n");
          case CheckOutcome::Busy:
          // Both leave the switch for the 503 below, which keeps decide from going uncalled.
          case CheckOutcome::Stopped: break;
        }
        refuse(503, Refusal::PasswordChecksBusy,
               "too many password checks waiting; try again later\n");
      });
}

}  // namespace nodeagent::collector

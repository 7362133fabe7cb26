/*
 * Answers requests on one node's resource, sending DELETE to forgetNode and other methods to
 * oneNode. forgetNode settles refusals and bad parameters on the calling thread, then queues the
 * store write, and the queued job gives the answer. The fleet view and the record of changes
 * follow only a successful write, so a failed one leaves both as they were.
 */
#include "collector/forget_api.hpp"

#include "collector/changes.hpp"
#include "collector/fleet_api.hpp"
#include "types/log.hpp"
#include "types/text.hpp"
#include "web/assets.hpp"

namespace nodeagent::collector {
namespace {

HttpResponse plain(unsigned status, std::string body) {
  HttpResponse r = text(status, std::move(body));
  web::addSafetyHeaders(r);
  return r;
}

}  // namespace

void forgetNode(Services& s, HttpRequest request, const Target& target, Respond respond) {
  if (auto refused = refuseChange(s.config, request))
    return respond(plain(refused->status, std::move(refused->text)));
  // Each history value is checked and the last one wins: history=delete&history=keep keeps. Other
  // keys are ignored.
  store::ForgottenHistory history = store::ForgottenHistory::keep;
  for (const auto& [key, value] : target.query) {
    if (key != "history") continue;
    if (value == "delete")
      history = store::ForgottenHistory::remove;
    else if (value != "keep")
      return respond(plain(400, "bad history " + quote(shortened(value, 64)) +
                                    ": want delete (or keep, the default)\n"));
  }
  // The job owns copies of what it needs from the request and target, which may be gone when it
  // runs. The responder is copied, not moved, because a refused submit still has to answer below.
  const bool queued =
      s.work.submit([&s, request = std::move(request), nodeId = target.nodeId, history, respond]() {
        // One time serves both the store and the fleet view, so they agree on when the node was
        // forgotten.
        const Nanos at = s.clock.now();
        auto forgotten = s.store.forget(nodeId, at, history);
        if (!forgotten) {
          logLine("Store write failed: " + forgotten.error());
          return respond(plain(503, "the store cannot be written now\n"));
        }
        if (!*forgotten) return respond(plain(404, "no such node\n"));
        s.fleet.forget(nodeId, at);
        recordChange(s.config, s.counters, request, Change::Forget,
                     "forgot node " + quote(shortened(nodeId, 256)) +
                         (history == store::ForgottenHistory::remove
                              ? " and deleted its history"
                              : ", its history kept for the retention"));
        HttpResponse r = plain(204, "");
        // A 204 carries no body, so the default content type is cleared.
        r.contentType.clear();
        respond(std::move(r));
      });
  if (!queued) {
    s.counters.refusedRequest(Refusal::QueriesBusy);
    respond(plain(503, "too many store calls waiting\n"));
  }
}

void nodeResource(Services& s, HttpRequest request, const Target& target, Respond respond) {
  if (request.method == "DELETE")
    return forgetNode(s, std::move(request), target, std::move(respond));
  oneNode(s, std::move(request), target, std::move(respond));
}

}  // namespace nodeagent::collector

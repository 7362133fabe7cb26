#include "collector/fleet_api.hpp"

#include "types/log.hpp"
#include "web/assets.hpp"

namespace nodeagent::collector {
namespace {

// Reports of one node stored with the same arrival nanosecond as its latest: a few at most, the
// last of them the latest.
constexpr std::size_t kLatestCandidates = 4;

HttpResponse plain(unsigned status, std::string body) {
  HttpResponse r = text(status, std::move(body));
  web::addSafetyHeaders(r);
  return r;
}

}  // namespace

void fleetView(Services& s, HttpRequest, const Target&, Respond respond) {
  HttpResponse r;
  r.contentType = kJson;
  // The fleet is taken when the first piece is made, once the answer has its room: a client
  // still waiting for room holds no copy of it.
  r.pieces = [&s, nodes = DocumentPieces()](std::string& out) mutable {
    if (!nodes) nodes = s.fleet.nodesJson(s.clock.now());
    return nodes(out);
  };
  r.pieceBytes = kDocumentPiece;
  respond(std::move(r));
}

void oneNode(Services& s, HttpRequest, const Target& target, Respond respond) {
  HttpResponse r;
  r.contentType = kJson;
  if (!s.fleet.appendNodeJson(r.body, target.nodeId, s.clock.now()))
    return respond(plain(404, "no such node\n"));
  r.headers.emplace_back("Cache-Control", "no-store");
  web::addSafetyHeaders(r);
  respond(std::move(r));
}

void latestReport(Services& s, HttpRequest, const Target& target, Respond respond) {
  const auto arrival = s.fleet.latestArrival(target.nodeId);
  if (!arrival) return respond(plain(404, "no such node\n"));
  // The store read blocks: on the work threads.
  const bool queued =
      s.work.submit([&store = s.store, nodeId = target.nodeId, at = *arrival, respond]() {
        auto reports = store.reports(nodeId, at, at + 1, kLatestCandidates);
        if (!reports) {
          logLine("Store read failed: " + reports.error());
          return respond(plain(503, "the store cannot be read now\n"));
        }
        if (reports->empty()) return respond(plain(404, "no such report\n"));
        HttpResponse r;
        // As the agent sent it: the stored bytes, with no charset claimed for them.
        r.contentType = kJson;
        r.body = std::move(reports->back().body);
        r.headers.emplace_back("Cache-Control", "no-store");
        web::addSafetyHeaders(r);
        respond(std::move(r));
      });
  if (!queued) {
    s.counters.refusedRequest(Refusal::QueriesBusy);
    respond(plain(503, "too many store reads waiting\n"));
  }
}

}  // namespace nodeagent::collector

/*
 * Carries one report from request to stored and shown. The body is parsed, the fleet view is asked
 * for a place, and the report goes to the writer, whose callback updates the fleet view and sends
 * the answer. A failure along the way is counted and answered at that step, and the later steps do
 * not run. The place is asked for before the store is written, so a node the view refuses leaves
 * no report in the store.
 */
#include "collector/ingest.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <variant>

namespace nodeagent::collector {
namespace {

using store::Nanos;

Rejection rejectionOf(FleetRefusal::Kind kind) {
  switch (kind) {
    case FleetRefusal::Kind::NodeTooLarge: return Rejection::NodeTooLarge;
    case FleetRefusal::Kind::TooManyDiskPaths: return Rejection::TooManyDiskPaths;
    case FleetRefusal::Kind::TooManyNodes: return Rejection::TooManyNodes;
    case FleetRefusal::Kind::FleetFull: return Rejection::FleetFull;
  }
  // Reached for a value outside the enum. The switch has no default, so a compiler can warn when a
  // new kind has no case.
  return Rejection::FleetFull;
}

Refusal refusalOf(FleetRefusal::Kind kind) {
  switch (kind) {
    case FleetRefusal::Kind::NodeTooLarge: return Refusal::NodeTooLarge;
    case FleetRefusal::Kind::TooManyDiskPaths: return Refusal::TooManyDiskPaths;
    // These two share one refusal figure, while rejectionOf counts them apart.
    case FleetRefusal::Kind::TooManyNodes:
    case FleetRefusal::Kind::FleetFull: break;
  }
  return Refusal::FleetFull;
}

Rejection rejectionOf(ReportProblem::Kind kind) {
  switch (kind) {
    case ReportProblem::Kind::MalformedJson: return Rejection::MalformedJson;
    case ReportProblem::Kind::MissingMember: return Rejection::MissingMember;
    case ReportProblem::Kind::WrongType: return Rejection::WrongType;
    case ReportProblem::Kind::OverLimit: return Rejection::OverLimit;
  }
  return Rejection::MalformedJson;
}

}  // namespace

void ingestReport(Services& s, HttpRequest request, const Target&, Respond respond) {
  ParsedReport parsed = parseReport(request.body, s.limits);
  if (parsed.problem) {
    s.counters.rejected(rejectionOf(parsed.problem->kind));
    return respond(text(400, parsed.problem->text + "\n"));
  }
  // One clock reading serves admission, the stored report and the fleet view, so the three agree
  // on the time of arrival.
  const Nanos receivedAt = s.clock.now();
  auto admitted = s.fleet.admit(parsed.status, receivedAt);
  if (const auto* refusal = std::get_if<FleetRefusal>(&admitted)) {
    s.counters.rejected(rejectionOf(refusal->kind));
    s.counters.refusedRequest(refusalOf(refusal->kind));
    HttpResponse answer = text(refusal->status, refusal->text);
    // Rounds up to whole seconds and answers at least 1, so a client does not come back early: 1.5
    // s gives 2, exactly 2 s stays 2, and zero gives 1.
    if (refusal->retryIn)
      answer.headers.emplace_back(
          "Retry-After",
          std::to_string(std::max<Nanos>(
              1, (*refusal->retryIn + store::kNanosPerSecond - 1) / store::kNanosPerSecond)));
    return respond(std::move(answer));
  }
  // Held by the callback, which the writer drops unused when the report is not stored: the
  // place is then given back.
  auto admission =
      std::make_shared<Fleet::Admission>(std::move(std::get<Fleet::Admission>(admitted)));
  const auto submitted = std::chrono::steady_clock::now();
  // The fleet view takes the report once it is stored; the store's copy goes with the batch.
  NodeStatus forFleet = parsed.status;
  // The copy for the fleet view must be made before this move takes the status. The body can be
  // moved as well, since parsing is over and the parsed strings are copies.
  store::Report report{std::move(parsed.status), std::move(request.body), receivedAt};
  const auto queued = s.writer.submit(
      std::move(report), [&s, respond, receivedAt, submitted, admission,
                          status = std::move(forFleet)](const Result<void>& r) mutable {
        if (r) {
          s.fleet.update(std::move(status), receivedAt, std::move(*admission));
          s.counters.accepted(std::chrono::steady_clock::now() - submitted);
          s.storeHealth.works();
          // No body: the agent closes a connection whose answer has a body it did not read,
          // and reuses one whose answer has none.
          respond(text(200, ""));
        } else {
          s.counters.rejected(Rejection::StoreUnavailable);
          s.counters.refusedRequest(Refusal::StoreUnavailable);
          s.storeHealth.failed(r.error());
          respond(text(503, "the store cannot write now; report again later\n"));
        }
      });
  if (!queued) {
    s.counters.rejected(Rejection::QueueFull);
    s.counters.refusedRequest(Refusal::StoreQueueFull);
    respond(text(503, "the store's queue is full; report again later\n"));
  }
}

}  // namespace nodeagent::collector

/*
 * Writes the metrics answer through a small state machine that the sender calls for piece after
 * piece. Stage 0 writes the collector's own figures and prepares the rest, stage 1 passes on the
 * per-node pieces, and the final call adds the alert figures. Returning true asks for another
 * call.
 */
#include "collector/metrics_exposition.hpp"

#include "alerts/alerting.hpp"
#include "types/json_writer.hpp"

namespace nodeagent::collector {
namespace {

constexpr std::string_view kPrometheus = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

void metricsExposition(Services& s, HttpRequest, const Target&, Respond respond) {
  HttpResponse r;
  r.contentType = kPrometheus;
  // As the fleet view: everything is taken when the first piece is made.
  r.pieces = [&s, nodes = DocumentPieces(), last = std::string(),
              stage = 0](std::string& out) mutable {
    if (stage == 0) {
      s.counters.appendPrometheus(out);
      out +=
          "# HELP nodeagent_collector_nodes Nodes in the fleet view.\n"
          "# TYPE nodeagent_collector_nodes gauge\n"
          "nodeagent_collector_nodes ";
      out += std::to_string(s.fleet.size());
      out +=
          "\n# HELP nodeagent_collector_clock_offset_seconds The database's clock minus this "
          "host's, as last measured (0 with SQLite).\n"
          "# TYPE nodeagent_collector_clock_offset_seconds gauge\n"
          "nodeagent_collector_clock_offset_seconds ";
      if (!appendJsonFloat(out, static_cast<double>(s.clock.offset()) / 1e9)) out += "null";
      out += '\n';
      // Rendered now but kept in last until the nodes are written, so the alert figures date from
      // the same moment as the others.
      if (s.alerting != nullptr) s.alerting->appendPrometheus(last);
      nodes = s.fleet.prometheus(s.clock.now());
      stage = 1;
      return true;
    }
    // When nodes has no more to give, this same call goes on to finish the document.
    if (stage == 1 && nodes(out)) return true;
    stage = 2;
    nodes = nullptr;
    out += last;
    return false;
  };
  r.pieceBytes = kDocumentPiece;
  respond(std::move(r));
}

}  // namespace nodeagent::collector

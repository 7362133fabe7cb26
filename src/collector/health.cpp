/*
 * Answers the liveness and readiness checks. Liveness replies at once without touching the store;
 * readiness hands a probe to the store's writer and answers from its callback, noting the outcome
 * in storeHealth.
 */
#include "collector/health.hpp"

namespace nodeagent::collector {

void liveness(Services&, HttpRequest, const Target&, Respond respond) {
  respond(text(200, "ok\n"));
}

void readiness(Services& s, HttpRequest, const Target&, Respond respond) {
  const auto queued = s.writer.probe([&s, respond](const Result<void>& r) {
    if (r) {
      s.storeHealth.works();
      // Ready all the same: the times it writes follow the database's clock.
      const std::string clock = s.clock.disagreement();
      respond(text(200, clock.empty() ? "ready\n"
                                      : "ready\nclock: " + clock +
                                            " (the collector follows the database's)\n"));
    } else {
      s.storeHealth.failed(r.error());
      respond(text(503, "not ready: the store cannot write\n"));
    }
  });
  // A probe the writer does not take is answered here, with storeHealth left unchanged.
  if (!queued) respond(text(503, "not ready: " + queued.error() + "\n"));
}

}  // namespace nodeagent::collector

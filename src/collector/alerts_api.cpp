/*
 * Answers a query for alerts in two stages. The parameters are checked on the calling thread, so a
 * bad request gets its 400 without using a queue slot; the store is then read and the JSON built
 * on a work thread. Each path ends in one call of the respond callback.
 */
#include "collector/alerts_api.hpp"

#include <algorithm>

#include "alerts/alerting.hpp"
#include "collector/route_table.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

using store::AlertRecord;
using store::Nanos;

// One day in the store's nanoseconds, the default reach back for resolved alerts.
constexpr Nanos kDay = 24 * 3600 * store::kNanosPerSecond;
constexpr std::size_t kMaxListLimit = 10000;

}  // namespace

Result<store::AlertQuery> readAlertQuery(
    const std::vector<std::pair<std::string, std::string>>& query, Nanos now) {
  store::AlertQuery q;
  q.resolvedSince = now - kDay;
  // Unknown parameters are ignored, and when one is repeated the last value wins. The first bad
  // value ends the reading with its error.
  for (const auto& [key, value] : query) {
    if (key == "node_id") {
      q.nodeId = value;
    } else if (key == "state") {
      q.state = store::alertStateOf(value);
      if (!q.state)
        return Error{"bad state " + quote(shortened(value, 64)) +
                     ": want pending, firing or resolved"};
    } else if (key == "since") {
      const auto t = parseTimeBound(value);
      if (!t) return Error{"bad since " + quote(shortened(value, 64)) + ": " + t.error()};
      q.resolvedSince = *t;
    } else if (key == "limit") {
      std::size_t n = 0;
      // At most six characters keeps n at or below 999999, so the sum can't overflow before the
      // range test. "000050" gives 50, while "1000000" is refused for its length.
      bool digits = !value.empty() && value.size() <= 6;
      for (const char c : value) {
        if (c < '0' || c > '9') digits = false;
        if (digits) n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (!digits || n < 1 || n > kMaxListLimit)
        return Error{"bad limit " + quote(shortened(value, 64)) + ": want 1 to " +
                     std::to_string(kMaxListLimit)};
      q.limit = n;
    }
  }
  return q;
}

std::string alertsJson(const store::AlertList& list) {
  std::string out;
  // A size estimate to save reallocations, not a limit: three alerts reserve 64 + 3 * 256 = 832
  // bytes.
  out.reserve(64 + list.alerts.size() * 256);
  out += "{\"alerts\":[";
  for (std::size_t i = 0; i < list.alerts.size(); ++i) {
    const AlertRecord& a = list.alerts[i];
    if (i > 0) out += ',';
    out += "{\"rule\":";
    appendJsonString(out, a.rule);
    out += ",\"node_id\":";
    appendJsonString(out, a.nodeId);
    out += ",\"state\":";
    appendJsonString(out, store::alertStateName(a.state));
    out += ",\"started_at\":";
    appendJsonTimeOrNull(out, a.startedAt);
    out += ",\"fired_at\":";
    appendJsonTimeOrNull(out, a.firedAt);
    out += ",\"resolved_at\":";
    appendJsonTimeOrNull(out, a.resolvedAt);
    out += ",\"summary\":";
    appendJsonString(out, a.summary);
    out += '}';
  }
  out += "],\"firing\":";
  // A negative count is written as 0.
  out += std::to_string(std::max<std::int64_t>(list.firing, 0));
  out += '}';
  return out;
}

void alertList(Services& s, HttpRequest, const Target& target, Respond respond) {
  if (s.alerting == nullptr) return respond(text(503, "alerting is not running\n"));
  auto query = readAlertQuery(target.query, s.clock.now());
  if (!query) return respond(text(400, query.error() + "\n"));
  // The services are captured by reference and must outlive the queued work. respond is copied,
  // not moved, because it is needed again below when the queue refuses the job.
  const bool queued = s.work.submit([&s, q = std::move(*query), respond]() {
    auto list = s.alerting->store().list(q);
    if (!list) {
      // The store's own error goes to the log; the client gets only a general message.
      logLine("Store read failed: " + list.error());
      return respond(text(503, "the store cannot be read now\n"));
    }
    HttpResponse r;
    r.contentType = kJson;
    r.body = alertsJson(*list);
    respond(std::move(r));
  });
  if (!queued) {
    s.counters.refusedRequest(Refusal::QueriesBusy);
    respond(text(503, "too many queries waiting\n"));
  }
}

}  // namespace nodeagent::collector

/*
 * Answers how large a share of a time window each node reported in, as JSON or CSV.
 * availabilityReport settles the window and the format on the calling thread, then hands the store
 * read and the formatting to the work queue, whose task sends the answer. Both writers make the
 * same foresight calls with the same bounds, so a node's figures agree between the formats. A bad
 * window, a refused task and a failed read each end in an error answer.
 */
#include "collector/availability_api.hpp"

#include <cmath>
#include <cstdio>

#include "foresight/availability.hpp"
#include "types/duration.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/text.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

using store::Nanos;

constexpr Nanos kDay = 24 * 3600 * store::kNanosPerSecond;

// A share with five digits, as both documents write it.
std::string shareText(double share) {
  char text[32];
  // Five decimals keep one missed minute visible in a long window: 43199 of the 43200 minutes in
  // 30 days prints as 0.99998, not as 1.
  std::snprintf(text, sizeof text, "%.5f", share);
  return text;
}

// A CSV field: quoted, its quotes doubled; a leading = + - @ is kept from spreadsheets that would
// read it as a formula by a leading apostrophe.
void appendCsvField(std::string& out, std::string_view text) {
  out += '"';
  // Only the first character decides: =a"b comes out as "'=a""b".
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@'))
    out += '\'';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

Result<Nanos> readAvailabilityWindow(const std::vector<std::pair<std::string, std::string>>& query,
                                     Nanos max) {
  Nanos window = 7 * kDay;
  for (const auto& [key, value] : query) {
    // Each window= is checked as it comes, so one bad value refuses the request; of several good
    // ones the last counts.
    if (key != "window") continue;
    std::optional<Nanos> d;
    // Days as a report names them ("30d"), or any duration of the flags' form.
    if (value.size() >= 2 && value.size() <= 4 && value.back() == 'd') {
      // For 30d, days goes 0, 3, 30. The size bounds leave at most three digits, so the product
      // stays within 999 days. A value such as 1.5d also lands here, fails the digit test and is
      // refused without reaching parseDuration.
      Nanos days = 0;
      bool digits = true;
      for (std::size_t i = 0; i + 1 < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') digits = false;
        if (digits) days = days * 10 + (value[i] - '0');
      }
      if (digits) d = days * kDay;
    } else if (value.size() <= 32) {
      d = parseDuration(value);
    }
    if (!d || *d < store::kNanosPerMinute || *d > max)
      return Error{"bad window " + quote(shortened(value, 64)) + ": want 1m to " +
                   formatDuration(max) + " (the roll-up retention), such as 24h, 7d or 30d"};
    window = *d;
  }
  return window;
}

std::string availabilityJson(const std::vector<store::ReportedMinutes>& nodes, Nanos from, Nanos to,
                             Nanos length, Nanos now) {
  std::string out;
  out.reserve(128 + nodes.size() * 160);
  out += "{\"generated_at\":";
  appendJsonTimeOrNull(out, now);
  out += ",\"window_seconds\":";
  out += std::to_string(length / store::kNanosPerSecond);
  out += ",\"from\":";
  appendJsonTimeOrNull(out, foresight::minuteOf(from));
  out += ",\"to\":";
  appendJsonTimeOrNull(out, foresight::minuteOf(to));
  out += ",\"nodes\":[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const store::ReportedMinutes& n = nodes[i];
    if (i > 0) out += ',';
    out += "{\"node_id\":";
    appendJsonString(out, n.nodeId);
    out += ",\"first_seen\":";
    appendJsonTimeOrNull(out, n.firstSeen);
    const std::int64_t minutes = foresight::windowMinutes(from, to, n.firstSeen);
    out += ",\"minutes\":";
    out += std::to_string(minutes);
    out += ",\"minutes_reported\":";
    // Capped so that the count never exceeds the minutes written beside it: 61 against 60 becomes
    // 60.
    out += std::to_string(std::min(n.minutes, minutes));
    out += ",\"availability\":";
    const auto share = foresight::availability(n.minutes, from, to, n.firstSeen);
    out += share ? shareText(*share) : "null";
    out += '}';
  }
  out += "]}";
  return out;
}

std::string availabilityCsv(const std::vector<store::ReportedMinutes>& nodes, Nanos from,
                            Nanos to) {
  std::string out = "node_id,first_seen,minutes,minutes_reported,availability\r\n";
  for (const store::ReportedMinutes& n : nodes) {
    appendCsvField(out, n.nodeId);
    out += ',';
    std::string seen;
    appendJsonTimeOrNull(seen, n.firstSeen);
    // The time comes as a JSON string, whose quotes are cut off for CSV; an unquoted null stays as
    // it is.
    if (seen.size() >= 2 && seen.front() == '"') seen = seen.substr(1, seen.size() - 2);
    out += seen;
    const std::int64_t minutes = foresight::windowMinutes(from, to, n.firstSeen);
    out += ',' + std::to_string(minutes) + ',' + std::to_string(std::min(n.minutes, minutes)) + ',';
    // Without a share the last field stays empty, where the JSON has null.
    if (const auto share = foresight::availability(n.minutes, from, to, n.firstSeen))
      out += shareText(*share);
    out += "\r\n";
  }
  return out;
}

void availabilityReport(Services& s, HttpRequest request, const Target& target, Respond respond) {
  auto window = readAvailabilityWindow(target.query, s.config.rollupRetention.count());
  if (!window) return respond(text(400, window.error() + "\n"));
  bool csv = asciiLower(request.accept).find("text/csv") != std::string::npos;
  // A format parameter overrides Accept: csv picks CSV, any other value JSON.
  for (const auto& [key, value] : target.query)
    if (key == "format") csv = value == "csv";
  const Nanos length = *window;
  // The task may run after this function has returned, so it holds copies, except of s, which must
  // outlive it. respond is copied, not moved, because the refusal below still needs it.
  const bool queued = s.work.submit([&s, length, csv, respond]() {
    const Nanos now = s.clock.now();
    // The minute in progress is not yet whole, and its last reports may be on their way.
    const Nanos to = now - foresight::kAvailabilitySettle;
    const Nanos from = to - length;
    auto nodes = foresight::readReportedMinutes(
        [&s](Nanos a, Nanos b) { return s.store.reportedMinutes(a, b, std::nullopt); }, from, to);
    if (!nodes) {
      logLine("Store read failed: " + nodes.error());
      return respond(text(503, "the store cannot be read now\n"));
    }
    HttpResponse r;
    if (csv) {
      r.contentType = "text/csv; charset=utf-8";
      r.body = availabilityCsv(*nodes, from, to);
    } else {
      r.contentType = kJson;
      r.body = availabilityJson(*nodes, from, to, length, now);
    }
    respond(std::move(r));
  });
  if (!queued) {
    s.counters.refusedRequest(Refusal::QueriesBusy);
    respond(text(503, "too many queries waiting\n"));
  }
}

}  // namespace nodeagent::collector

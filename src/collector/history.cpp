#include "collector/history.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "collector/route_table.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/text.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

using store::Nanos;

// Without from/to the history is the last hour; up to this span raw reports are the default
// resolution (an hour of reports at the agent's 5 s interval is 720 points), beyond it roll-ups.
constexpr Nanos kDefaultHistorySpan = 3600 * store::kNanosPerSecond;

void appendFloat(std::string& out, double value) {
  if (!appendJsonFloat(out, value)) out += "null";
}

void appendTimeOf(std::string& out, Nanos nanos) {
  if (!appendJsonTime(out, timeOfNanos(nanos))) out += "null";
}

void appendFigure(std::string& out, std::string_view name, const store::Figure& f) {
  out += ",\"";
  out += name;
  out += "\":{\"min\":";
  appendFloat(out, f.min);
  out += ",\"mean\":";
  appendFloat(out, f.mean);
  out += ",\"max\":";
  appendFloat(out, f.max);
  out += '}';
}

void appendPoint(std::string& out, const store::Point& p) {
  out += "{\"time\":";
  appendTimeOf(out, p.time);
  out += ",\"reports\":";
  appendJsonUint(out, static_cast<std::uint64_t>(std::max<std::int64_t>(p.reports, 0)));
  appendFigure(out, "cpu_usage", p.cpuUsage);
  appendFigure(out, "memory_usage", p.memoryUsage);
  appendFigure(out, "memory_total", p.memoryTotal);
  appendFigure(out, "memory_free", p.memoryFree);
  out += ",\"height\":";
  appendJsonString(out, p.height);
  out += ",\"height_number\":";
  if (p.heightNumber)
    out += std::to_string(*p.heightNumber);
  else
    out += "null";
  out += '}';
}

void appendDiskPoint(std::string& out, const store::DiskPoint& p) {
  out += "{\"time\":";
  appendTimeOf(out, p.time);
  out += ",\"reports\":";
  appendJsonUint(out, static_cast<std::uint64_t>(std::max<std::int64_t>(p.reports, 0)));
  appendFigure(out, "used_percent", p.usedPercent);
  appendFigure(out, "total", p.total);
  appendFigure(out, "free", p.free);
  out += '}';
}

// GET /api/nodes/{node_id}/reports, written a piece at a time while it is sent (tens of
// megabytes at its cap) from the history read; each series' points are let go once written.
DocumentPieces historyPieces(const std::string& nodeId, const store::HistoryQuery& query,
                             store::History history, std::shared_ptr<void> hold) {
  struct Writer {
    std::shared_ptr<void> hold;  // let go with the writer, when the answer is sent or dropped
    store::History h;
    std::string head;
    bool headWritten = false;
    std::size_t point = 0;  // the next of the node's own points
    bool pointsWritten = false;
    std::size_t disk = 0;   // the disk series being written
    bool diskOpen = false;  // its head is written
    std::size_t diskPoint = 0;
  };
  auto w = std::make_shared<Writer>();
  w->hold = std::move(hold);
  w->h = std::move(history);
  std::string& head = w->head;
  head += "{\"node_id\":";
  appendJsonString(head, nodeId);
  head += ",\"resolution\":";
  head += w->h.resolution == store::Resolution::raw ? "\"raw\"" : "\"rollup\"";
  head += ",\"from\":";
  appendTimeOf(head, query.from);
  head += ",\"to\":";
  appendTimeOf(head, query.to);
  head += ",\"bucket_seconds\":";
  if (w->h.resolution == store::Resolution::rollup)
    appendJsonUint(head, static_cast<std::uint64_t>(w->h.bucket / store::kNanosPerSecond));
  else
    head += "null";
  head += ",\"next\":";
  if (w->h.next)
    appendTimeOf(head, *w->h.next);
  else
    head += "null";
  head += ",\"points\":[";

  return [w](std::string& out) {
    const std::size_t until = out.size() + kDocumentPiece;
    if (!w->headWritten) {
      w->headWritten = true;
      out += w->head;
      std::string().swap(w->head);
    }
    auto& points = w->h.points;
    if (!w->pointsWritten) {
      for (; w->point < points.size() && out.size() < until; ++w->point) {
        if (w->point > 0) out += ',';
        appendPoint(out, points[w->point]);
      }
      if (w->point < points.size()) return true;
      w->pointsWritten = true;
      std::vector<store::Point>().swap(points);
      out += "],\"disks\":[";
    }
    auto& disks = w->h.disks;
    while (w->disk < disks.size() && out.size() < until) {
      store::DiskSeries& series = disks[w->disk];
      if (!w->diskOpen) {
        w->diskOpen = true;
        if (w->disk > 0) out += ',';
        out += "{\"path\":";
        appendJsonString(out, series.path);
        out += ",\"points\":[";
      }
      for (; w->diskPoint < series.points.size() && out.size() < until; ++w->diskPoint) {
        if (w->diskPoint > 0) out += ',';
        appendDiskPoint(out, series.points[w->diskPoint]);
      }
      if (w->diskPoint < series.points.size()) return true;
      out += "]}";
      std::vector<store::DiskPoint>().swap(series.points);
      ++w->disk;
      w->diskOpen = false;
      w->diskPoint = 0;
    }
    if (w->disk < disks.size()) return true;
    out += "]}";
    return false;
  };
}

// What a history read holds in memory until its answer is sent.
std::size_t heldBytes(const store::History& h) {
  std::size_t bytes = sizeof h + h.points.size() * sizeof(store::Point);
  for (const store::Point& p : h.points) bytes += p.height.capacity();
  for (const store::DiskSeries& d : h.disks)
    bytes += sizeof d + d.path.capacity() + d.points.size() * sizeof(store::DiskPoint);
  return bytes;
}

// The 400 for a history beyond one answer's caps: which cap, and what to ask instead.
std::string tooLargeText(const store::HistoryQuery& query, const store::HistoryTooLarge& over) {
  if (over.points <= query.maxAnswerPoints)
    return "history too large for one answer: more than " +
           std::to_string(query.maxAnswerTextBytes) +
           " bytes of height texts and disk paths (the most one answer holds); ask for fewer "
           "points or a shorter time range\n";
  const std::size_t series = 1 + over.disks;
  const std::size_t fits = std::max<std::size_t>(2, query.maxAnswerPoints / series);
  std::string text = "history too large for one answer: more than " +
                     std::to_string(query.maxAnswerPoints) +
                     " points over the node's own series and its " + std::to_string(over.disks) +
                     " or more disk paths (the most one answer holds); ask for ";
  if (fits < query.maxPoints) text += "points=" + std::to_string(fits) + " or fewer, or ";
  return text + "a shorter time range\n";
}

}  // namespace

void nodeHistory(Services& s, HttpRequest, const Target& target, Respond respond) {
  std::optional<Nanos> from, to;
  std::optional<store::Resolution> resolution;
  std::size_t points = store::kDefaultMaxPoints;
  for (const auto& [key, value] : target.query) {
    if (key == "from" || key == "to") {
      const auto bound = parseTimeBound(value);
      if (!bound)
        return respond(text(
            400, "bad " + key + " " + quote(shortened(value, 64)) + ": " + bound.error() + "\n"));
      (key == "from" ? from : to) = *bound;
    } else if (key == "resolution") {
      if (value == "raw")
        resolution = store::Resolution::raw;
      else if (value == "rollup")
        resolution = store::Resolution::rollup;
      else
        return respond(
            text(400, "bad resolution " + quote(shortened(value, 64)) + ": want raw or rollup\n"));
    } else if (key == "points") {
      std::size_t n = 0;
      bool digits = !value.empty() && value.size() <= 6;
      for (const char c : value) {
        if (c < '0' || c > '9') digits = false;
        if (digits) n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (!digits || n < 2 || n > store::kMaxPointsLimit)
        return respond(text(400, "bad points " + quote(shortened(value, 64)) + ": want 2 to " +
                                     std::to_string(store::kMaxPointsLimit) + "\n"));
      points = n;
    }
  }
  store::HistoryQuery query;
  query.nodeId = target.nodeId;
  query.to = to ? *to : s.clock.now();
  // Both bounds lie within the range parseTimeBound takes, which has room for an hour to
  // either side; their difference may not fit in 64 bits, so it is never taken.
  query.from = from ? *from : query.to - kDefaultHistorySpan;
  if (query.from >= query.to) return respond(text(400, "from must be before to\n"));
  query.resolution =
      resolution ? *resolution
                 : (query.from >= query.to - kDefaultHistorySpan ? store::Resolution::raw
                                                                 : store::Resolution::rollup);
  query.maxPoints = points;

  // On threads of their own: a history read takes up to a tenth of a second or so at its cap,
  // and a few dozen of them must not hold up the pages' quick reads on the work queue. The
  // answer is written by the connection, so a client that does not read holds no thread.
  const bool queued = s.history.submit([&s, query, respond]() {
    auto history = s.store.history(query);
    if (!history) {
      logLine("Store read failed: " + history.error());
      return respond(text(503, "the store cannot be read now\n"));
    }
    if (!*history) return respond(text(404, "no such node\n"));
    if ((*history)->tooLarge) return respond(text(400, tooLargeText(query, *(*history)->tooLarge)));
    auto hold = s.historyHeld.hold(heldBytes(**history));
    if (!hold) {
      s.counters.refusedRequest(Refusal::HistoryBytesHeld);
      return respond(text(503, "too many history answers being sent (" +
                                   std::to_string(kHistoryBytesHeld >> 20) +
                                   " MiB held for clients still reading); ask again later\n"));
    }
    HttpResponse r;
    r.contentType = kJson;
    r.pieces = historyPieces(query.nodeId, query, std::move(**history), std::move(hold));
    respond(std::move(r));
  });
  if (!queued) {
    s.counters.refusedRequest(Refusal::QueriesBusy);
    respond(text(503, "too many history queries waiting\n"));
  }
}

}  // namespace nodeagent::collector

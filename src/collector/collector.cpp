#include "collector/collector.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "collector/alerts_api.hpp"
#include "collector/routes.hpp"
#include "collector/web_assets.hpp"
#include "net/url.hpp"
#include "types/duration.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/text.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

using store::Nanos;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPrometheus = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kRealm = "Basic realm=\"node-collector\"";

// Without from/to the history is the last hour; up to this span raw reports are the default
// resolution (an hour of reports at the agent's 5 s interval is 720 points), beyond it roll-ups.
constexpr Nanos kDefaultHistorySpan = 3600 * store::kNanosPerSecond;

// How long requests in progress may take to finish once a stop signal came.
constexpr std::chrono::seconds kStopGrace{30};
// How long the store's writer, woken by a report, waits for more before it writes them: at 2,000
// reports a second a wake-up and a transaction serve about four, for at most this much more
// time to an acknowledgement.
constexpr std::chrono::milliseconds kGatherReports{2};
// How often a collector sharing its PostgreSQL store with others reads the fleet they stored.
constexpr std::int64_t kSharedFleetRefreshSeconds = 5;

HttpResponse text(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse methodNotAllowed(std::string_view allow) {
  HttpResponse r = text(405, "method not allowed; use " + std::string(allow) + "\n");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

bool isGet(const HttpRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

Rejection rejectionOf(FleetRefusal::Kind kind) {
  switch (kind) {
    case FleetRefusal::Kind::NodeTooLarge: return Rejection::NodeTooLarge;
    case FleetRefusal::Kind::TooManyDiskPaths: return Rejection::TooManyDiskPaths;
    case FleetRefusal::Kind::TooManyNodes: return Rejection::TooManyNodes;
    case FleetRefusal::Kind::FleetFull: return Rejection::FleetFull;
  }
  return Rejection::FleetFull;
}

Refusal refusalOf(FleetRefusal::Kind kind) {
  switch (kind) {
    case FleetRefusal::Kind::NodeTooLarge: return Refusal::NodeTooLarge;
    case FleetRefusal::Kind::TooManyDiskPaths: return Refusal::TooManyDiskPaths;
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

Resources::Resources(const CollectorConfig& config, store::ReportStore& store,
                     store::GroupCommit& writer, Fleet& fleet, Counters& counters,
                     PasswordChecks* checks, WorkQueue& work, WorkQueue& history,
                     const store::StoreClock& clock)
    : config_(config),
      store_(store),
      writer_(writer),
      fleet_(fleet),
      counters_(counters),
      checks_(checks),
      hostNames_(config.listenHost, config.publicNames),
      work_(work),
      history_(history),
      clock_(clock) {}

HttpResponse Resources::unauthorized(bool report) {
  if (report) counters_.rejected(Rejection::Unauthorized);
  counters_.refusedRequest(Refusal::Unauthorized);
  HttpResponse answer = text(401, "authentication required\n");
  answer.headers.emplace_back("WWW-Authenticate", std::string(kRealm));
  return answer;
}

void Resources::admit(const HttpRequest& head, std::chrono::steady_clock::time_point deadline,
                      Decide decide) {
  const Target target = readTarget(head.target);
  const bool report = target.route == Route::Report;
  if (!isGet(head) && web::fromAnotherSite(head)) {
    if (report) counters_.rejected(Rejection::Unauthorized);
    counters_.refusedRequest(Refusal::CrossSite);
    return decide(text(403, "refused: sent by a browser on behalf of another site\n"));
  }
  if (target.route == Route::Healthz || target.route == Route::Readyz) return decide(std::nullopt);
  if (checks_ == nullptr) {
    if (hostNames_.names(head.host)) return decide(std::nullopt);
    counters_.refusedRequest(Refusal::UnknownHost);
    return decide(text(421, "refused: the Host " + quote(shortened(head.host, 256)) +
                                " is not a name of this collector (add it with -public-name)\n"));
  }
  auto credentials = parseBasicAuthorization(head.authorization);
  if (!credentials) return decide(unauthorized(report));
  checks_->check(
      head.client, *credentials, deadline,
      [this, report, decide = std::move(decide)](CheckOutcome outcome,
                                                 std::chrono::seconds retryAfter) {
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
          case CheckOutcome::Stopped: break;
        }
        refuse(503, Refusal::PasswordChecksBusy,
               "too many password checks waiting; try again later\n");
      });
}

void Resources::handle(HttpRequest request, Respond respond) {
  serve(std::move(request), std::move(respond));
}

void Resources::serve(HttpRequest request, Respond respond) {
  const Target target = readTarget(request.target);
  if (!target.problem.empty()) return respond(text(400, target.problem + "\n"));
  switch (target.route) {
    case Route::Report:
      if (request.method != "POST") return respond(methodNotAllowed("POST"));
      return ingest(std::move(request), std::move(respond));
    case Route::Healthz:
      if (!isGet(request)) return respond(methodNotAllowed("GET, HEAD"));
      return respond(text(200, "ok\n"));
    case Route::Readyz: {
      if (!isGet(request)) return respond(methodNotAllowed("GET, HEAD"));
      const auto queued = writer_.probe([this, respond](const Result<void>& r) {
        if (r) {
          storeWorks();
          // Ready all the same: the times it writes follow the database's clock.
          const std::string clock = clock_.disagreement();
          respond(text(200, clock.empty() ? "ready\n"
                                          : "ready\nclock: " + clock +
                                                " (the collector follows the database's)\n"));
        } else {
          storeFailed(r.error());
          respond(text(503, "not ready: the store cannot write\n"));
        }
      });
      if (!queued) respond(text(503, "not ready: " + queued.error() + "\n"));
      return;
    }
    case Route::Nodes: {
      if (!isGet(request)) return respond(methodNotAllowed("GET, HEAD"));
      HttpResponse r;
      r.contentType = kJson;
      // The fleet is taken when the first piece is made, once the answer has its room: a client
      // still waiting for room holds no copy of it.
      r.pieces = [this, nodes = DocumentPieces()](std::string& out) mutable {
        if (!nodes) nodes = fleet_.nodesJson(clock_.now());
        return nodes(out);
      };
      r.pieceBytes = kDocumentPiece;
      return respond(std::move(r));
    }
    case Route::NodeReports:
      if (!isGet(request)) return respond(methodNotAllowed("GET, HEAD"));
      return nodeReports(request, std::move(respond));
    case Route::Metrics: {
      if (!isGet(request)) return respond(methodNotAllowed("GET, HEAD"));
      HttpResponse r;
      r.contentType = kPrometheus;
      // As the fleet view: everything is taken when the first piece is made.
      r.pieces = [this, nodes = DocumentPieces(), last = std::string(),
                  stage = 0](std::string& out) mutable {
        if (stage == 0) {
          counters_.appendPrometheus(out);
          out +=
              "# HELP nodeagent_collector_nodes Nodes in the fleet view.\n"
              "# TYPE nodeagent_collector_nodes gauge\n"
              "nodeagent_collector_nodes ";
          out += std::to_string(fleet_.size());
          out +=
              "\n# HELP nodeagent_collector_clock_offset_seconds The database's clock minus this "
              "host's, as last measured (0 with SQLite).\n"
              "# TYPE nodeagent_collector_clock_offset_seconds gauge\n"
              "nodeagent_collector_clock_offset_seconds ";
          appendFloat(out, static_cast<double>(clock_.offset()) / 1e9);
          out += '\n';
          if (alerting_ != nullptr) alerting_->appendPrometheus(last);
          nodes = fleet_.prometheus(clock_.now());
          stage = 1;
          return true;
        }
        if (stage == 1 && nodes(out)) return true;
        stage = 2;
        nodes = nullptr;
        out += last;
        return false;
      };
      r.pieceBytes = kDocumentPiece;
      return respond(std::move(r));
    }
    case Route::Alerts:
      if (!isGet(request)) return respond(methodNotAllowed("GET, HEAD"));
      return alerts(request, std::move(respond));
    case Route::NotFound:
      if (web::serve(request, respond, web::Context{fleet_, store_, work_, counters_, clock_}))
        return;
      break;
  }
  respond(text(404, "not found\n"));
}

void Resources::ingest(HttpRequest request, Respond respond) {
  ParsedReport parsed = parseReport(request.body, limits_);
  if (parsed.problem) {
    counters_.rejected(rejectionOf(parsed.problem->kind));
    return respond(text(400, parsed.problem->text + "\n"));
  }
  const Nanos receivedAt = clock_.now();
  auto admitted = fleet_.admit(parsed.status, receivedAt);
  if (const auto* refusal = std::get_if<FleetRefusal>(&admitted)) {
    counters_.rejected(rejectionOf(refusal->kind));
    counters_.refusedRequest(refusalOf(refusal->kind));
    HttpResponse answer = text(refusal->status, refusal->text);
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
  store::Report report{std::move(parsed.status), std::move(request.body), receivedAt};
  const auto queued = writer_.submit(
      std::move(report), [this, respond, receivedAt, submitted, admission,
                          status = std::move(forFleet)](const Result<void>& r) mutable {
        if (r) {
          fleet_.update(std::move(status), receivedAt, std::move(*admission));
          counters_.accepted(std::chrono::steady_clock::now() - submitted);
          storeWorks();
          // No body: the agent closes a connection whose answer has a body it did not read,
          // and reuses one whose answer has none.
          respond(text(200, ""));
        } else {
          counters_.rejected(Rejection::StoreUnavailable);
          counters_.refusedRequest(Refusal::StoreUnavailable);
          storeFailed(r.error());
          respond(text(503, "the store cannot write now; report again later\n"));
        }
      });
  if (!queued) {
    counters_.rejected(Rejection::QueueFull);
    counters_.refusedRequest(Refusal::StoreQueueFull);
    respond(text(503, "the store's queue is full; report again later\n"));
  }
}

void Resources::nodeReports(const HttpRequest& request, Respond respond) {
  const Target target = readTarget(request.target);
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
  query.to = to ? *to : clock_.now();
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
  const bool queued = history_.submit([this, query, respond]() {
    auto history = store_.history(query);
    if (!history) {
      logLine("Store read failed: " + history.error());
      return respond(text(503, "the store cannot be read now\n"));
    }
    if (!*history) return respond(text(404, "no such node\n"));
    if ((*history)->tooLarge) return respond(text(400, tooLargeText(query, *(*history)->tooLarge)));
    auto hold = holdHistory(heldBytes(**history));
    if (!hold) {
      counters_.refusedRequest(Refusal::HistoryBytesHeld);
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
    counters_.refusedRequest(Refusal::QueriesBusy);
    respond(text(503, "too many history queries waiting\n"));
  }
}

std::shared_ptr<void> Resources::holdHistory(std::size_t bytes) {
  std::size_t held = historyHeld_.load();
  do {
    // One answer at a time always fits: it is at most about twice the cap of one answer.
    if (held > 0 && held + bytes > kHistoryBytesHeld) return nullptr;
  } while (!historyHeld_.compare_exchange_weak(held, held + bytes));
  return std::shared_ptr<void>(this, [this, bytes](void*) { historyHeld_ -= bytes; });
}

void Resources::alerts(const HttpRequest& request, Respond respond) {
  if (alerting_ == nullptr) return respond(text(503, "alerting is not running\n"));
  auto query = readAlertQuery(readTarget(request.target).query, clock_.now());
  if (!query) return respond(text(400, query.error() + "\n"));
  const bool queued = work_.submit([this, q = std::move(*query), respond]() {
    auto list = alerting_->store().list(q);
    if (!list) {
      logLine("Store read failed: " + list.error());
      return respond(text(503, "the store cannot be read now\n"));
    }
    HttpResponse r;
    r.contentType = kJson;
    r.body = alertsJson(*list);
    respond(std::move(r));
  });
  if (!queued) {
    counters_.refusedRequest(Refusal::QueriesBusy);
    respond(text(503, "too many queries waiting\n"));
  }
}

void Resources::storeFailed(const std::string& text) {
  // One line when writes start failing, one when they work again: not one per report.
  if (!storeFailing_.exchange(true)) logLine("Store cannot write: " + text);
}

void Resources::storeWorks() {
  if (storeFailing_.exchange(false)) logLine("Store writes again");
}

namespace {

// Room for every connection the flags allow, as far as the hard limit lets.
void raiseDescriptorLimit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t want = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// SIGHUP's reading of the password file: the new users, or the old ones kept and why.
void reloadPasswords(PasswordFile& passwords, const std::string& path) {
  const std::size_t before = passwords.users();
  auto users = passwords.reload(path);
  if (users)
    logLine("Access: reloaded " + std::to_string(*users) + " users from " + path + " (on SIGHUP)");
  else
    logLine("Access: kept the " + std::to_string(before) +
            " users loaded before (on SIGHUP): " + users.error());
}

// Follows the database's clock: one measurement at a time, a line when this host's clock turns
// to differ from it by more than store::kClockAgreement (again when the difference moved by as
// much), one when they agree again, and one when measuring starts or stops failing.
class ClockWatch {
 public:
  explicit ClockWatch(store::StoreClock& clock) : clock_(clock) {}

  Result<void> measure(store::ReportStore& store) {
    auto measured = clock_.measure(store);
    if (!measured) {
      if (!failing_)
        logLine("Cannot read the database's clock: " + measured.error() +
                "; times follow the offset measured last");
      failing_ = true;
      return measured;
    }
    if (failing_) logLine("Reading the database's clock again");
    failing_ = false;
    noteOffset();
    return {};
  }

  // The line of the offset now measured, when it is due.
  void noteOffset() {
    const std::string disagreement = clock_.disagreement();
    const Nanos offset = clock_.offset();
    if (!disagreement.empty() && (!warned_ || offset - shown_ > store::kClockAgreement ||
                                  shown_ - offset > store::kClockAgreement)) {
      logLine("Clock: " + disagreement + "; the collector follows the database's");
      warned_ = true;
      shown_ = offset;
    } else if (disagreement.empty() && warned_) {
      logLine("Clock: this host's clock agrees with the database's again");
      warned_ = false;
    }
  }

 private:
  store::StoreClock& clock_;
  bool failing_ = false;
  bool warned_ = false;
  Nanos shown_ = 0;
};

// The rules and destinations of the command line; ends the program when they don't read.
std::unique_ptr<Alerting> startAlerting(const CollectorConfig& config,
                                        const store::StoreClock& clock) {
  AlertingOptions options;
  if (!config.alertRules.empty()) {
    auto rules = loadAlertRules(config.alertRules);
    if (!rules) logFatal("Failed to start: " + rules.error());
    options.rules = std::move(*rules);
    options.rulesFile = config.alertRules;
  }
  options.staleAfter = config.staleAfter.count();
  options.groupBy = config.groupBy;
  options.keepResolved = config.rollupRetention.count();
  options.now = [&clock] { return clock.now(); };
  std::vector<AlertDestination> destinations;
  for (const std::string& url : config.alertmanagers)
    destinations.push_back({AlertDestination::Kind::alertmanager, url});
  for (const std::string& url : config.webhooks)
    destinations.push_back({AlertDestination::Kind::webhook, url});
  std::string shown;
  for (const AlertDestination& d : destinations)
    shown += (shown.empty() ? "" : ", ") + redactUrl(d.url);
  auto alerting = Alerting::start(config.db, std::move(options), std::move(destinations));
  if (!alerting) logFatal("Failed to start: alerts: " + alerting.error());
  logLine("Alerts: rules " +
          (config.alertRules.empty() ? std::string("(defaults)") : config.alertRules) +
          ", delivery to " + (shown.empty() ? std::string("none") : shown));
  return std::move(*alerting);
}

}  // namespace

int runCollector(int argc, char** argv) {
  return runCollector(argc, argv, [](std::string_view location, const store::StoreOptions& o) {
    return store::openStore(location, o);
  });
}

int runCollector(int argc, char** argv, const StoreOpener& open) {
  const CollectorConfig config = parseCollectorConfig(argc, argv);
  // The fleet view and /metrics are megabytes each. glibc raises its mmap threshold to the size
  // of the first such buffer freed, after which they come from the threads' heaps and stay
  // resident once freed (some 30 MiB at 10,000 nodes); a fixed threshold hands them back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // The stop signals and SIGHUP are taken by the main thread alone (sigtimedwait below); every
  // thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that left shows as an error of its write
  raiseDescriptorLimit(config.maxConnections);

  Counters counters;
  std::unique_ptr<Resources> resources;
  ServerOptions serverOptions;
  serverOptions.host = config.listenHost;
  serverOptions.port = config.listenPort;
  serverOptions.maxBody = config.maxBody;
  serverOptions.maxConnections = config.maxConnections;
  serverOptions.maxConnectionsPerClient = config.maxConnectionsPerAddress;
  serverOptions.idleTimeout = config.idleTimeout;
  serverOptions.readTimeout = config.readTimeout;
  serverOptions.writeTimeout = config.writeTimeout;
  serverOptions.tlsCert = config.tlsCert;
  serverOptions.tlsKey = config.tlsKey;
  serverOptions.threads = config.threads == 0 ? defaultThreads() : config.threads;
  // Bound before the store is opened, so that a second collector started by mistake stops here
  // without touching the database.
  auto server = HttpServer::create(
      serverOptions,
      [&resources](const HttpRequest& head, std::chrono::steady_clock::time_point deadline,
                   Decide decide) { resources->admit(head, deadline, std::move(decide)); },
      [&resources](HttpRequest request, Respond respond) {
        resources->handle(std::move(request), std::move(respond));
      },
      counters.server());
  if (!server) logFatal("Failed to start: " + server.error());

  std::unique_ptr<PasswordFile> passwords;
  std::unique_ptr<PasswordChecks> checks;
  if (!config.authFile.empty()) {
    auto loaded = PasswordFile::load(config.authFile);
    if (!loaded) logFatal("Failed to start: " + loaded.error());
    passwords = std::move(*loaded);
    // Threads of their own: a flood of guesses never takes the threads of the store queries.
    checks = std::make_unique<PasswordChecks>(*passwords, PasswordCheckOptions{});
  }

  if (store::carriesPassword(config.db))
    logLine(
        "Warning: the -db URL carries a password, which ps shows to every user of this host; "
        "leave it out and give it by PGPASSFILE, PGPASSWORD or a service file (PGSERVICEFILE)");
  store::StoreOptions storeOptions;
  storeOptions.retention.raw = config.rawRetention;
  storeOptions.retention.rollup = config.rollupRetention;
  auto opened = open(config.db, storeOptions);
  if (!opened)
    logFatal("Cannot open the store " + store::redactLocation(config.db) + ": " + opened.error());
  std::unique_ptr<store::ReportStore> reportStore = std::move(*opened);
  // Before anything is stamped: the store's clock.
  store::StoreClock clock;
  ClockWatch clockWatch(clock);
  if (auto measured = clock.measure(*reportStore); !measured)
    logFatal("Failed to start: " + measured.error());
  clockWatch.noteOffset();

  FleetOptions fleetOptions;
  fleetOptions.staleAfter = config.staleAfter.count();
  fleetOptions.groupBy = config.groupBy;
  fleetOptions.maxNodes = config.maxNodes;
  fleetOptions.maxBytes = config.maxFleetBytes;
  Fleet fleet(fleetOptions);
  {
    auto latest = reportStore->latestStates();
    if (!latest) logFatal("Cannot read the fleet from the store: " + latest.error());
    if (const std::size_t left = fleet.load(std::move(*latest)); left > 0)
      logLine("Fleet view: " + std::to_string(left) +
              " nodes of the store left out, beyond -max-nodes or -max-fleet-bytes");
  }

  store::GroupCommit::Options writerOptions;
  writerOptions.now = [&clock] { return clock.now(); };
  writerOptions.gather = kGatherReports;
  writerOptions.onMaintenanceError = [](const std::string& text) {
    logLine("Store maintenance failed: " + text);
  };
  store::GroupCommit writer(*reportStore, writerOptions);
  // History and alert queries, and the pages' store reads.
  WorkQueue work(2, 256);
  WorkQueue history(2, 64);
  resources = std::make_unique<Resources>(config, *reportStore, writer, fleet, counters,
                                          checks.get(), work, history, clock);
  std::unique_ptr<Alerting> alerting = startAlerting(config, clock);
  resources->setAlerting(alerting.get());

  logLine("Store: " + std::string(reportStore->engine()) + " " + reportStore->shownName() + ", " +
          std::to_string(fleet.size()) + " nodes");
  if (passwords)
    logLine("Access: HTTP Basic, " + std::to_string(passwords->users()) + " users from " +
            config.authFile);
  (*server)->start();
  // A collector that was down cannot tell a silent node from its own absence: staleness counts
  // from here, and no evaluation runs before.
  alerting->listening(clock.now());
  std::string listening = config.tlsCert.empty() ? "Listening on " : "Listening (HTTPS) on ";
  const auto addresses = (*server)->addresses();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) listening += ", ";
    listening += addresses[i];
  }
  logLine(listening);

  // What SIGHUP does, in order: each action reads its file again and logs what came of it.
  std::vector<std::function<void()>> reloads;
  if (passwords)
    reloads.push_back([&passwords, &config] { reloadPasswords(*passwords, config.authFile); });
  // The rules file (or the defaults) again; a file that does not read keeps the rules in force.
  reloads.push_back([&alerting] { (void)alerting->reloadRules(); });

  // Until a stop signal: once a minute, nodes the store no longer keeps leave the fleet view.
  // A PostgreSQL store may be shared by several collectors behind one address, each receiving
  // part of the fleet: every few seconds the fleet view takes what the others stored, so that
  // any of them shows the whole fleet.
  const bool shared = reportStore->engine() == "postgresql";
  const auto wakeEvery = std::chrono::seconds(shared ? kSharedFleetRefreshSeconds : 60);
  auto nextWake = std::chrono::steady_clock::now() + wakeEvery;
  Nanos lastPrune = clock.now();
  bool refreshFailing = false;
  int received = 0;
  while (true) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               nextWake - std::chrono::steady_clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    received = sigtimedwait(&signals, nullptr, &wait);
    if (received == SIGHUP) {
      for (const auto& reload : reloads) reload();
      continue;
    }
    if (received > 0) break;
    if (std::chrono::steady_clock::now() < nextWake) continue;  // a signal not ours
    nextWake += wakeEvery;
    if (shared) {
      (void)clockWatch.measure(*reportStore);  // a failure is logged, and the offset stays
      auto latest = reportStore->latestStates();
      if (!latest) {
        if (!refreshFailing)
          logLine("Cannot read the other collectors' reports: " + latest.error());
        refreshFailing = true;
      } else {
        if (refreshFailing) logLine("Reading the other collectors' reports again");
        refreshFailing = false;
        fleet.merge(std::move(*latest), clock.now());
      }
    }
    if (const Nanos now = clock.now();
        now - lastPrune >= 60 * store::kNanosPerSecond || now < lastPrune) {
      lastPrune = now;
      const Nanos before = lastPrune - config.rollupRetention.count();
      if (const std::size_t gone = fleet.prune(before); gone > 0)
        logLine("Forgot " + std::to_string(gone) + " nodes without reports for " +
                formatDuration(config.rollupRetention.count()));
    }
  }

  logLine(std::string("Stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
          ": finishing the requests in progress");
  const std::size_t forced = (*server)->stop(kStopGrace);
  if (forced > 0) logLine("Closed " + std::to_string(forced) + " connections still busy");
  if (checks) checks->stop();
  work.stop();
  history.stop();
  alerting->stop();
  writer.stop();
  const auto stats = writer.stats();
  reportStore.reset();
  logLine("Stopped: " + std::to_string(stats.committed) + " reports stored since the start");
  return 0;
}

}  // namespace nodeagent::collector

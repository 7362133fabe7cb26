#include "collector/collector.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "collector/routes.hpp"
#include "collector/web_assets.hpp"
#include "net/url.hpp"
#include "types/duration.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/text.hpp"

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
                     PasswordFile* passwords, WorkQueue& work, WorkQueue& history)
    : config_(config),
      store_(store),
      writer_(writer),
      fleet_(fleet),
      counters_(counters),
      passwords_(passwords),
      work_(work),
      history_(history) {}

void Resources::handle(HttpRequest request, Respond respond) {
  const Target target = readTarget(request.target);
  if (request.method != "GET" && request.method != "HEAD" && web::fromAnotherSite(request)) {
    if (target.route == Route::Report) counters_.rejected(Rejection::Unauthorized);
    return respond(text(403, "refused: sent by a browser on behalf of another site\n"));
  }
  const bool open = target.route == Route::Healthz || target.route == Route::Readyz;
  if (passwords_ == nullptr || open) return serve(std::move(request), std::move(respond));

  auto refuse = [this, isReport = target.route == Route::Report](const Respond& r) {
    if (isReport) counters_.rejected(Rejection::Unauthorized);
    HttpResponse answer = text(401, "authentication required\n");
    answer.headers.emplace_back("WWW-Authenticate", std::string(kRealm));
    r(std::move(answer));
  };
  auto credentials = parseBasicAuthorization(request.authorization);
  if (!credentials) return refuse(respond);
  if (passwords_->recentlyVerified(*credentials))
    return serve(std::move(request), std::move(respond));
  // The full check costs bcrypt's milliseconds: off the serving threads.
  auto pending = std::make_shared<HttpRequest>(std::move(request));
  const bool queued = work_.submit([this, pending, respond, refuse, c = std::move(*credentials)]() {
    if (passwords_->verify(c))
      serve(std::move(*pending), respond);
    else
      refuse(respond);
  });
  if (!queued) respond(text(503, "too many requests waiting for a credential check\n"));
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
          respond(text(200, "ready\n"));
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
      r.pieces = fleet_.nodesJson(wallNow());
      return respond(std::move(r));
    }
    case Route::NodeReports:
      if (!isGet(request)) return respond(methodNotAllowed("GET, HEAD"));
      return nodeReports(request, std::move(respond));
    case Route::Metrics: {
      if (!isGet(request)) return respond(methodNotAllowed("GET, HEAD"));
      std::string first;
      counters_.appendPrometheus(first);
      first +=
          "# HELP nodeagent_collector_nodes Nodes in the fleet view.\n"
          "# TYPE nodeagent_collector_nodes gauge\n"
          "nodeagent_collector_nodes ";
      first += std::to_string(fleet_.size());
      first += '\n';
      std::string last;
      if (alerting_ != nullptr) alerting_->appendPrometheus(last);
      HttpResponse r;
      r.contentType = kPrometheus;
      r.pieces = [first = std::move(first), nodes = fleet_.prometheus(wallNow()),
                  last = std::move(last), stage = 0](std::string& out) mutable {
        if (stage == 0) {
          out += first;
          stage = 1;
          return true;
        }
        if (stage == 1 && nodes(out)) return true;
        stage = 2;
        out += last;
        return false;
      };
      return respond(std::move(r));
    }
    case Route::Alerts:
      if (!isGet(request)) return respond(methodNotAllowed("GET, HEAD"));
      return alerts(request, std::move(respond));
    case Route::NotFound:
      if (web::serve(request, respond, web::Context{fleet_, store_, work_})) return;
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
  const Nanos receivedAt = wallNow();
  auto admitted = fleet_.admit(parsed.status, receivedAt);
  if (const auto* refusal = std::get_if<FleetRefusal>(&admitted)) {
    counters_.rejected(rejectionOf(refusal->kind));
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
          storeFailed(r.error());
          respond(text(503, "the store cannot write now; report again later\n"));
        }
      });
  if (!queued) {
    counters_.rejected(Rejection::QueueFull);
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
        return respond(text(400, "bad " + key + " " + quote(shortened(value, 64)) +
                                     ": want an RFC 3339 time or Unix seconds\n"));
      (key == "from" ? from : to) = bound;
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
  query.to = to ? *to : wallNow();
  query.from = from ? *from : query.to - kDefaultHistorySpan;
  if (query.from >= query.to) return respond(text(400, "from must be before to\n"));
  query.resolution =
      resolution ? *resolution
                 : (query.to - query.from <= kDefaultHistorySpan ? store::Resolution::raw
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
    if (!hold)
      return respond(text(503, "too many history answers being sent (" +
                                   std::to_string(kHistoryBytesHeld >> 20) +
                                   " MiB held for clients still reading); ask again later\n"));
    HttpResponse r;
    r.contentType = kJson;
    r.pieces = historyPieces(query.nodeId, query, std::move(**history), std::move(hold));
    respond(std::move(r));
  });
  if (!queued) respond(text(503, "too many history queries waiting\n"));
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
  auto query = readAlertQuery(readTarget(request.target).query, wallNow());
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
  if (!queued) respond(text(503, "too many queries waiting\n"));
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

// The rules and destinations of the command line; ends the program when they don't read.
std::unique_ptr<Alerting> startAlerting(const CollectorConfig& config,
                                        store::ReportStore& reportStore) {
  AlertingOptions options;
  if (!config.alertRules.empty()) {
    auto rules = loadAlertRules(config.alertRules);
    if (!rules) logFatal("Failed to start: " + rules.error());
    options.rules = std::move(*rules);
  }
  options.staleAfter = config.staleAfter.count();
  options.groupBy = config.groupBy;
  options.keepResolved = config.rollupRetention.count();
  std::vector<AlertDestination> destinations;
  for (const std::string& url : config.alertmanagers)
    destinations.push_back({AlertDestination::Kind::alertmanager, url});
  for (const std::string& url : config.webhooks)
    destinations.push_back({AlertDestination::Kind::webhook, url});
  std::string shown;
  for (const AlertDestination& d : destinations)
    shown += (shown.empty() ? "" : ", ") + redactUrl(d.url);
  auto alerting =
      Alerting::start(config.db, std::move(options), std::move(destinations), reportStore);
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

  // The stop signals are taken by the main thread alone (sigtimedwait below); every thread
  // started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that left shows as an error of its write
  raiseDescriptorLimit(config.maxConnections);

  Counters counters;
  std::unique_ptr<Resources> resources;
  ServerOptions serverOptions;
  serverOptions.host = config.listenHost;
  serverOptions.port = config.listenPort;
  serverOptions.maxBody = config.maxBody;
  serverOptions.maxConnections = config.maxConnections;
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
      [&resources](HttpRequest request, Respond respond) {
        resources->handle(std::move(request), std::move(respond));
      },
      counters);
  if (!server) logFatal("Failed to start: " + server.error());

  std::unique_ptr<PasswordFile> passwords;
  if (!config.authFile.empty()) {
    auto loaded = PasswordFile::load(config.authFile);
    if (!loaded) logFatal("Failed to start: " + loaded.error());
    passwords = std::move(*loaded);
  }

  store::StoreOptions storeOptions;
  storeOptions.retention.raw = config.rawRetention;
  storeOptions.retention.rollup = config.rollupRetention;
  auto opened = open(config.db, storeOptions);
  if (!opened)
    logFatal("Cannot open the store " + store::redactLocation(config.db) + ": " + opened.error());
  std::unique_ptr<store::ReportStore> reportStore = std::move(*opened);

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
  writerOptions.onMaintenanceError = [](const std::string& text) {
    logLine("Store maintenance failed: " + text);
  };
  store::GroupCommit writer(*reportStore, writerOptions);
  WorkQueue work(2, 256);
  WorkQueue history(2, 64);
  resources = std::make_unique<Resources>(config, *reportStore, writer, fleet, counters,
                                          passwords.get(), work, history);
  std::unique_ptr<Alerting> alerting = startAlerting(config, *reportStore);
  resources->setAlerting(alerting.get());

  logLine("Store: " + std::string(reportStore->engine()) + " " + reportStore->shownName() + ", " +
          std::to_string(fleet.size()) + " nodes");
  if (passwords)
    logLine("Access: HTTP Basic, " + std::to_string(passwords->users()) + " users from " +
            config.authFile);
  (*server)->start();
  std::string listening = config.tlsCert.empty() ? "Listening on " : "Listening (HTTPS) on ";
  const auto addresses = (*server)->addresses();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) listening += ", ";
    listening += addresses[i];
  }
  logLine(listening);

  // Until a stop signal: once a minute, nodes the store no longer keeps leave the fleet view.
  // A PostgreSQL store may be shared by several collectors behind one address, each receiving
  // part of the fleet: every few seconds the fleet view takes what the others stored, so that
  // any of them shows the whole fleet.
  const bool shared = reportStore->engine() == "postgresql";
  const std::int64_t wakeSeconds = shared ? kSharedFleetRefreshSeconds : 60;
  Nanos lastPrune = wallNow();
  bool refreshFailing = false;
  int received = 0;
  while (received <= 0) {
    const timespec wait{wakeSeconds, 0};
    received = sigtimedwait(&stopSignals, nullptr, &wait);
    if (received > 0) break;
    if (shared) {
      auto latest = reportStore->latestStates();
      if (!latest) {
        if (!refreshFailing)
          logLine("Cannot read the other collectors' reports: " + latest.error());
        refreshFailing = true;
      } else {
        if (refreshFailing) logLine("Reading the other collectors' reports again");
        refreshFailing = false;
        fleet.merge(std::move(*latest));
      }
    }
    if (wallNow() - lastPrune >= 60 * store::kNanosPerSecond) {
      lastPrune = wallNow();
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

#include "store/postgres_store.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "store/alert_store.hpp"
#include "store/postgres_internal.hpp"
#include "store/store_internal.hpp"
#include "types/text.hpp"

namespace nodeagent::store {
namespace {

using namespace detail;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Oid typeOf(char letter) {
  switch (letter) {
    case 'i': return kInt8;
    case 'd': return kFloat8;
    case 'b': return kBytea;
    case 'I': return kInt8Array;
    case 'D': return kFloat8Array;
    case 'B': return kByteaArray;
    default: return kText;
  }
}

// Keys of the advisory locks: one collector migrates at a time, one maintains at a time.
constexpr std::int64_t kMigrationLock = 0x6e612d6d6967;    // "na-mig"
constexpr std::int64_t kMaintenanceLock = 0x6e612d6d6e74;  // "na-mnt"

// Version 1. Texts are bytea: a node_id is any bytes (NUL and invalid UTF-8 included) and
// compares byte by byte as in SQLite. The node_id's unique key is its SHA-256, since a btree
// entry holds at most about 2.7 kB. Unsigned figures are stored bit for bit in bigint; a NaN
// figure is NULL.
constexpr const char* kMigration1 = R"sql(
CREATE TABLE nodes (
  id BIGSERIAL PRIMARY KEY,
  node_id BYTEA NOT NULL,
  node_hash BYTEA GENERATED ALWAYS AS (sha256(node_id)) STORED UNIQUE,
  first_seen BIGINT NOT NULL,
  last_received_at BIGINT,
  last_report_id BIGINT,
  height BYTEA,
  height_changed_at BIGINT
);
CREATE TABLE reports (
  id BIGSERIAL PRIMARY KEY,
  node BIGINT NOT NULL,
  received_at BIGINT NOT NULL,
  cpu_usage DOUBLE PRECISION,
  memory_usage DOUBLE PRECISION,
  memory_total BIGINT NOT NULL,
  memory_free BIGINT NOT NULL,
  private_ip BYTEA NOT NULL,
  public_ip BYTEA NOT NULL,
  height BYTEA NOT NULL,
  height_num BIGINT,
  ts_seconds BIGINT NOT NULL,
  ts_nanos INTEGER NOT NULL,
  ts_offset INTEGER NOT NULL,
  hb_seconds BIGINT NOT NULL,
  hb_nanos INTEGER NOT NULL,
  hb_offset INTEGER NOT NULL,
  body BYTEA NOT NULL
);
CREATE INDEX reports_by_node ON reports (node, received_at);
CREATE INDEX reports_by_time ON reports (received_at);
CREATE TABLE disks (
  report_id BIGINT NOT NULL,
  seq INTEGER NOT NULL,
  path BYTEA NOT NULL,
  used_percent DOUBLE PRECISION,
  total BIGINT NOT NULL,
  free BIGINT NOT NULL,
  PRIMARY KEY (report_id, seq)
);
CREATE TABLE rollups (
  node BIGINT NOT NULL,
  minute BIGINT NOT NULL,
  reports INTEGER NOT NULL,
  cpu_min DOUBLE PRECISION, cpu_mean DOUBLE PRECISION, cpu_max DOUBLE PRECISION,
  mem_min DOUBLE PRECISION, mem_mean DOUBLE PRECISION, mem_max DOUBLE PRECISION,
  total_min DOUBLE PRECISION, total_mean DOUBLE PRECISION, total_max DOUBLE PRECISION,
  free_min DOUBLE PRECISION, free_mean DOUBLE PRECISION, free_max DOUBLE PRECISION,
  height BYTEA NOT NULL,
  height_num BIGINT,
  PRIMARY KEY (node, minute)
);
CREATE TABLE disk_rollups (
  node BIGINT NOT NULL,
  minute BIGINT NOT NULL,
  seq INTEGER NOT NULL,
  path BYTEA NOT NULL,
  reports INTEGER NOT NULL,
  used_min DOUBLE PRECISION, used_mean DOUBLE PRECISION, used_max DOUBLE PRECISION,
  total_min DOUBLE PRECISION, total_mean DOUBLE PRECISION, total_max DOUBLE PRECISION,
  free_min DOUBLE PRECISION, free_mean DOUBLE PRECISION, free_max DOUBLE PRECISION,
  PRIMARY KEY (node, minute, seq)
);
CREATE TABLE store_state (
  key TEXT PRIMARY KEY,
  value BIGINT NOT NULL
);
)sql";

struct Migration {
  std::int64_t version;
  const char* sql;
};
constexpr std::array<Migration, 3> kMigrations = {{{1, kMigration1},
                                                   {2, detail::kAlertsMigrationPostgres},
                                                   {3, detail::kNoticesMigrationPostgres}}};
static_assert(kMigrations.back().version == kSchemaVersion);

enum Stmt : std::size_t {
  kReportAppend,
  kStateGet,
  kStateSet,
  kTryMaintenanceLock,
  kFirstArrivalFrom,
  kNodeUpper,
  kRollupReports,
  kRollupDisks,
  kDeleteRaw,
  kDeleteRollups,
  kDeleteDiskRollups,
  kDeleteSilent,
  kNodeFind,
  kLatest,
  kLatestStates,
  kLatestDisks,
  kNodeReports,
  kNodeReportDisks,
  kRawHistory,
  kRawDiskHistory,
  kRollupHistory,
  kRollupDiskHistory,
  kReportedMinutes,
  kNodeReportedMinutes,
  kStmtCount
};

struct StatementText {
  std::string sql;
  // One letter per parameter: i int8, d float8, b bytea, t text; I, D, B arrays of them.
  std::string types;
};

// The node whose node_id is parameter $1.
constexpr const char* kNodeOfParam1 = "node_hash = sha256($1) AND node_id = $1";

const std::array<StatementText, kStmtCount>& statementTexts() {
  static const std::array<StatementText, kStmtCount> texts = [] {
    std::array<StatementText, kStmtCount> t;
    // One statement per report: the node row (created, or its latest state moved on unless
    // the report is older than the latest), the report, and its disk entries from arrays. The
    // report's id is drawn first, so the node row takes it in the same statement.
    // The report becomes the latest (see replacesLatest): the store's time is the server's
    // clock, which the collectors' stamps follow.
    const std::string newer =
        "(o.last_received_at <= EXCLUDED.last_received_at OR o.last_received_at > "
        "CAST(extract(epoch FROM clock_timestamp()) * 1000000 AS bigint) * 1000 + " +
        std::to_string(kClockStepLimit) + ")";
    t[kReportAppend] = {
        "WITH rid AS (SELECT nextval('reports_id_seq') AS id), "
        "n AS (INSERT INTO nodes AS o (node_id, first_seen, last_received_at, last_report_id, "
        "height, height_changed_at) SELECT $1, $2, $2, rid.id, $9, $2 FROM rid "
        "ON CONFLICT (node_hash) DO UPDATE SET "
        "last_report_id = CASE WHEN " +
            newer +
            " THEN EXCLUDED.last_report_id ELSE o.last_report_id END, "
            "height_changed_at = CASE WHEN NOT " +
            newer +
            " THEN o.height_changed_at WHEN o.height = EXCLUDED.height THEN "
            "LEAST(o.height_changed_at, EXCLUDED.last_received_at) ELSE "
            "EXCLUDED.last_received_at END, "
            "height = CASE WHEN " +
            newer +
            " THEN EXCLUDED.height ELSE o.height END, "
            "last_received_at = CASE WHEN " +
            newer +
            " THEN EXCLUDED.last_received_at ELSE o.last_received_at END "
            "RETURNING o.id), "
            "r AS (INSERT INTO reports (id, node, received_at, cpu_usage, memory_usage, "
            "memory_total, "
            "memory_free, private_ip, public_ip, height, height_num, ts_seconds, ts_nanos, "
            "ts_offset, "
            "hb_seconds, hb_nanos, hb_offset, body) SELECT rid.id, n.id, $2, $3, $4, $5, $6, $7, "
            "$8, "
            "$9, $10, $11, $12, $13, $14, $15, $16, $17 FROM rid, n), "
            "d AS (INSERT INTO disks (report_id, seq, path, used_percent, total, free) "
            "SELECT rid.id, x.seq - 1, x.path, x.used, x.total, x.free FROM rid, "
            "unnest($18, $19, $20, $21) WITH ORDINALITY AS x(path, used, total, free, seq)) "
            "SELECT 1",
        "biddiibbbiiiiiiibBDII"};
    t[kStateGet] = {"SELECT value FROM store_state WHERE key = $1", "t"};
    t[kStateSet] = {
        "INSERT INTO store_state (key, value) VALUES ($1, $2) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        "ti"};
    t[kTryMaintenanceLock] = {"SELECT pg_try_advisory_xact_lock($1)", "i"};
    t[kFirstArrivalFrom] = {"SELECT min(received_at) FROM reports WHERE received_at >= $1", "i"};
    t[kNodeUpper] = {"SELECT id FROM nodes WHERE id > $1 ORDER BY id LIMIT 1 OFFSET $2", "ii"};
    t[kRollupReports] = {rollupReportsSql(true), "iiiii"};
    t[kRollupDisks] = {rollupDisksSql(true), "iiiii"};
    t[kDeleteRaw] = {
        "WITH old AS (" + oldReportsSql() +
            "), gone AS (DELETE FROM reports WHERE id = "
            "ANY(ARRAY(SELECT id FROM old)) RETURNING id), d AS (DELETE FROM disks WHERE report_id "
            "= ANY(ARRAY(SELECT id FROM gone))) SELECT count(*) FROM gone",
        "ii"};
    t[kDeleteRollups] = {deleteRollupsSql(true, "rollups"), "iii"};
    t[kDeleteDiskRollups] = {deleteRollupsSql(true, "disk_rollups"), "iii"};
    // The node row is deleted only while it is still silent: a collector that stores a new
    // report for it meanwhile keeps it.
    t[kDeleteSilent] = {
        "WITH silent AS (SELECT id FROM nodes WHERE last_received_at < $1 ORDER BY id LIMIT $2), "
        "gone AS (DELETE FROM nodes WHERE last_received_at < $1 AND id = ANY(ARRAY(SELECT id "
        "FROM silent)) RETURNING id), r AS (DELETE FROM reports WHERE node = ANY(ARRAY(SELECT id "
        "FROM gone)) RETURNING id), d AS (DELETE FROM disks WHERE report_id = ANY(ARRAY(SELECT "
        "id FROM r))), x AS (DELETE FROM rollups WHERE node = ANY(ARRAY(SELECT id FROM gone))), "
        "y AS (DELETE FROM disk_rollups WHERE node = ANY(ARRAY(SELECT id FROM gone))) "
        "SELECT (SELECT count(*) FROM gone), (SELECT count(*) FROM r)",
        "ii"};
    t[kNodeFind] = {std::string("SELECT id FROM nodes WHERE ") + kNodeOfParam1, "b"};
    // The nodes are sorted before the reports join them: sorting the wide rows would spill.
    t[kLatest] = {"SELECT n.node_id, n.first_seen, n.height_changed_at, r.id, " + kReportColumns +
                      " FROM (SELECT * FROM nodes ORDER BY node_id OFFSET 0) n CROSS JOIN LATERAL "
                      "(SELECT * FROM reports WHERE id = n.last_report_id OFFSET 0) r "
                      "ORDER BY n.node_id",
                  ""};
    t[kLatestStates] = {"SELECT n.node_id, n.first_seen, n.height_changed_at, r.id, " +
                            reportColumnsWithoutBody(true) +
                            " FROM (SELECT * FROM nodes ORDER BY node_id OFFSET 0) n CROSS JOIN "
                            "LATERAL (SELECT * FROM reports WHERE id = n.last_report_id OFFSET 0) "
                            "r ORDER BY n.node_id",
                        ""};
    // An array of keys: index lookups, where a join may scan every disk row of the window.
    t[kLatestDisks] = {
        "SELECT report_id, path, used_percent, total, free FROM disks WHERE report_id = ANY "
        "(ARRAY(SELECT last_report_id FROM nodes)) ORDER BY report_id, seq",
        ""};
    t[kNodeReports] = {"SELECT r.id, " + kReportColumns +
                           " FROM reports r WHERE r.node = $1 AND r.received_at >= $2 AND "
                           "r.received_at < $3 ORDER BY r.received_at, r.id LIMIT $4",
                       "iiii"};
    t[kNodeReportDisks] = {
        "SELECT d.report_id, d.path, d.used_percent, d.total, d.free FROM (SELECT id FROM "
        "reports WHERE node = $1 AND received_at >= $2 AND received_at < $3 ORDER BY "
        "received_at, id LIMIT $4) r" +
            disksOf(true, "r") + " ORDER BY d.report_id, d.seq",
        "iiii"};
    t[kRawHistory] = {rawHistorySql(true), "iiiii"};
    t[kRawDiskHistory] = {rawDiskHistorySql(true), "iiii"};
    t[kRollupHistory] = {rollupHistorySql(), "iiii"};
    t[kRollupDiskHistory] = {rollupDiskHistorySql(), "iiiii"};
    t[kReportedMinutes] = {reportedMinutesSql(true, false), "iiii"};
    t[kNodeReportedMinutes] = {reportedMinutesSql(true, true), "iiiib"};
    return t;
  }();
  return texts;
}

std::string statementName(Stmt id) { return "na" + std::to_string(static_cast<int>(id)); }

// A libpq connection's message as one line, without the URL's password.
std::string oneLine(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n' || ch == '\t' || ch == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (const std::string& secret : secrets) {
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

// One libpq connection, in non-blocking mode so that every wait is bounded by a deadline.
// After an I/O failure or a missed deadline it is broken and is thrown away.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& url,
                                                  const std::vector<std::string>& secrets,
                                                  const StoreOptions& options) {
    const Deadline deadline = Clock::now() + options.timeout;
    const char* keywords[] = {"dbname", "fallback_application_name", nullptr};
    const char* values[] = {url.c_str(), "node-collector", nullptr};
    ConnHandle conn(PQconnectStartParams(keywords, values, 1));
    if (!conn) return Error{"out of memory"};
    auto c = std::unique_ptr<Connection>(new Connection(std::move(conn), secrets));
    // Notices ("relation already exists, skipping") are not for the collector's output.
    PQsetNoticeProcessor(
        c->conn_.get(), [](void*, const char*) {}, nullptr);
    if (auto r = c->finishConnect(deadline, options.timeout); !r) return Error{r.error()};
    if (PQserverVersion(c->conn_.get()) < 120000) {
      return Error{"PostgreSQL 12 or newer is needed (the server is " +
                   std::to_string(PQserverVersion(c->conn_.get())) + ")"};
    }
    PQsetnonblocking(c->conn_.get(), 1);
    // The server stops a statement we stopped waiting for.
    const std::string timeout =
        "SET statement_timeout = " + std::to_string(options.timeout.count());
    if (auto r = c->command(timeout.c_str(), deadline); !r) return Error{r.error()};
    // An acknowledged report must be on disk: a server or database set to not wait for the
    // flush is overruled for this session.
    auto sync = c->single("SELECT current_setting('synchronous_commit')", deadline);
    if (!sync) return Error{sync.error()};
    if (PQntuples(sync->get()) == 1 && std::string_view(PQgetvalue(sync->get(), 0, 0)) == "off") {
      if (auto r = c->command("SET synchronous_commit = on", deadline); !r) return Error{r.error()};
    }
    return c;
  }

  PGconn* get() const { return conn_.get(); }
  bool broken() const { return broken_ || PQstatus(conn_.get()) != CONNECTION_OK; }

  // False when the server spoke while the connection was idle. Between statements it only
  // does so to end the session (a restart, a terminated backend: an error, then the close),
  // so such a connection is replaced before a batch is lost on it.
  bool usable() {
    if (broken()) return false;
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) broken_ = true;
    return !broken_;
  }

  // Prepares statement ID on this connection unless it is already, so that a connection only
  // pays for the statements it runs.
  Result<void> prepare(Stmt id, Deadline deadline) {
    if (prepared_[id]) return {};
    const StatementText& text = statementTexts()[id];
    std::vector<Oid> types;
    for (char t : text.types) types.push_back(typeOf(t));
    const std::string name = statementName(id);
    if (!PQsendPrepare(conn_.get(), name.c_str(), text.sql.c_str(), static_cast<int>(types.size()),
                       types.data())) {
      return ioFailure();
    }
    auto r = collect(deadline);
    if (!r) return failure("cannot prepare statement " + name, r.error());
    prepared_[id] = true;
    return {};
  }

  // A statement without parameters (BEGIN, COMMIT, SET, several statements in one text).
  Result<void> command(const char* sql, Deadline deadline) {
    auto r = single(sql, deadline);
    if (!r) return Error{r.error()};
    return {};
  }

  // The last result of SQL, sent by the simple protocol (its rows come as text).
  Result<ResultHandle> single(const char* sql, Deadline deadline) {
    if (!PQsendQuery(conn_.get(), sql)) return ioFailure();
    return collect(deadline);
  }

  Result<ResultHandle> exec(Stmt id, const Params& p, Deadline deadline) {
    if (auto r = prepare(id, deadline); !r) return Error{r.error()};
    const std::string name = statementName(id);
    if (!PQsendQueryPrepared(conn_.get(), name.c_str(), p.count(), p.values(), p.lengths(),
                             p.formats(), 1)) {
      return ioFailure();
    }
    return collect(deadline);
  }

  // Pipeline mode: statements go out back to back and their results are read after one sync,
  // so a batch of reports costs one round trip.
  Result<void> beginPipeline() {
    if (!PQenterPipelineMode(conn_.get())) return ioFailure();
    return {};
  }
  bool queueCommand(const char* sql) {
    return PQsendQueryParams(conn_.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 1) != 0;
  }
  bool queue(Stmt id, const Params& p) {
    const std::string name = statementName(id);
    return PQsendQueryPrepared(conn_.get(), name.c_str(), p.count(), p.values(), p.lengths(),
                               p.formats(), 1) != 0;
  }
  // Sends the sync and reads the results of the QUEUED statements; the first error wins.
  Result<void> endPipeline(int queued, bool queueFailed, Deadline deadline) {
    if (queueFailed || !PQpipelineSync(conn_.get())) return ioFailure();
    std::optional<std::string> firstError;
    for (int i = 0; i < queued; ++i) {
      while (true) {
        if (auto w = awaitResult(deadline); !w) return w;
        ResultHandle r(PQgetResult(conn_.get()));
        if (!r) break;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_FATAL_ERROR && !firstError) firstError = resultError(r.get());
      }
    }
    if (auto w = awaitResult(deadline); !w) return w;
    ResultHandle sync(PQgetResult(conn_.get()));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      broken_ = true;
      return Error{"lost track of the pipeline"};
    }
    if (!PQexitPipelineMode(conn_.get())) return ioFailure();
    if (firstError) {
      rollbackIfOpen(deadline);
      return Error{*firstError};
    }
    return {};
  }

  void rollbackIfOpen(Deadline deadline) {
    const PGTransactionStatusType s = PQtransactionStatus(conn_.get());
    if (s == PQTRANS_INTRANS || s == PQTRANS_INERROR) (void)command("ROLLBACK", deadline);
  }

 private:
  Connection(ConnHandle conn, const std::vector<std::string>& secrets)
      : conn_(std::move(conn)), secrets_(secrets) {}

  Result<void> finishConnect(Deadline deadline, std::chrono::milliseconds limit) {
    // Started as if the last poll had asked to write.
    PostgresPollingStatusType s = PGRES_POLLING_WRITING;
    while (true) {
      if (PQstatus(conn_.get()) == CONNECTION_BAD) return Error{connectionText()};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{PQsocket(conn_.get()),
               static_cast<short>(s == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return Error{"no connection within " + std::to_string(limit.count()) + " ms"};
      }
      s = PQconnectPoll(conn_.get());
      if (s == PGRES_POLLING_OK) return {};
      if (s == PGRES_POLLING_FAILED) return Error{connectionText()};
    }
  }

  // Flushes what is queued and reads until a whole result is at hand.
  Result<void> awaitResult(Deadline deadline) {
    while (true) {
      const int flushed = PQflush(conn_.get());
      if (flushed < 0) return ioFailure();
      if (flushed == 0 && !PQisBusy(conn_.get())) return {};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{PQsocket(conn_.get()), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        broken_ = true;
        return Error{"no answer from the server within the time limit"};
      }
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !PQconsumeInput(conn_.get())) {
        return ioFailure();
      }
    }
  }

  // Reads every result of one statement; the last one, or the first error.
  Result<ResultHandle> collect(Deadline deadline) {
    ResultHandle last;
    std::optional<std::string> error;
    while (true) {
      if (auto w = awaitResult(deadline); !w) return Error{w.error()};
      ResultHandle r(PQgetResult(conn_.get()));
      if (!r) break;
      const ExecStatusType status = PQresultStatus(r.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !error) {
        error = resultError(r.get());
      }
      last = std::move(r);
    }
    if (error) return Error{*error};
    if (broken()) return ioFailure();
    return last;
  }

  std::string resultError(const PGresult* r) const {
    // The primary message only: the detail may quote a whole stored value.
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr) return primary;
    return oneLine(PQresultErrorMessage(r), secrets_);
  }

  std::string connectionText() const {
    std::string text = oneLine(PQerrorMessage(conn_.get()), secrets_);
    return text.empty() ? "connection failed" : text;
  }

  Error ioFailure() {
    broken_ = true;
    return Error{connectionText()};
  }

  ConnHandle conn_;
  std::vector<std::string> secrets_;
  bool broken_ = false;
  std::array<bool, kStmtCount> prepared_{};
};

class PostgresStore final : public ReportStore {
 public:
  PostgresStore(std::string url, StoreOptions options)
      : url_(std::move(url)),
        shown_(redactLocation(url_)),
        secrets_(passwordsOf(url_)),
        options_(std::move(options)) {}

  std::string_view engine() const override { return "postgresql"; }
  const std::string& shownName() const override { return shown_; }

  // Opens the writer connection and brings the schema up to date.
  Result<void> start() {
    auto c = Connection::open(url_, secrets_, options_);
    if (!c) return Error{c.error()};
    const Deadline deadline = Clock::now() + options_.timeout;
    Connection& conn = **c;
    auto result = [&]() -> Result<void> {
      const std::string lock =
          "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) +
          "); CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)";
      if (auto r = conn.command(lock.c_str(), deadline); !r) return r;
      auto found = conn.single("SELECT coalesce(max(version), 0) FROM schema_version", deadline);
      if (!found) return Error{found.error()};
      // The simple protocol answers in text.
      const std::int64_t version = std::strtoll(PQgetvalue(found->get(), 0, 0), nullptr, 10);
      if (version > kSchemaVersion) return Error{newerSchemaText(version)};
      for (const Migration& m : kMigrations) {
        if (m.version <= version) continue;
        if (auto r = conn.command(m.sql, deadline); !r) {
          return failure("migration to schema version " + std::to_string(m.version), r.error());
        }
      }
      if (version < kSchemaVersion) {
        const std::string set = "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
                                std::to_string(kSchemaVersion) + ")";
        if (auto r = conn.command(set.c_str(), deadline); !r) return r;
      }
      return conn.command("COMMIT", deadline);
    }();
    if (!result) {
      conn.rollbackIfOpen(deadline);
      return result;
    }
    writer_ = std::move(*c);
    return {};
  }

  Result<void> append(std::span<const Report> reports) override {
    if (reports.empty()) return {};
    auto result = [&]() -> Result<void> {
      auto c = writer();
      if (!c) return Error{c.error()};
      Connection& conn = **c;
      plan_.build(reports);
      const Deadline deadline = Clock::now() + options_.timeout;
      if (auto r = conn.prepare(kReportAppend, deadline); !r) return r;
      if (auto r = conn.beginPipeline(); !r) return r;
      int queued = 0;
      bool failed = false;
      auto send = [&](bool ok) {
        failed = failed || !ok;
        ++queued;
      };
      send(conn.queueCommand("BEGIN"));
      for (const Report* report : plan_.order()) {
        if (failed) break;
        const NodeStatus& s = report->status;
        const auto& disks = s.DiskInfos;
        Params p;
        p.bytes(s.NodeID)
            .i64(report->receivedAt)
            .f64(s.CPUUsage)
            .f64(s.MemoryUsage)
            .i64(toStored(s.MemoryTotal))
            .i64(toStored(s.MemoryFree))
            .bytes(s.PrivateIP)
            .bytes(s.PublicIP)
            .bytes(s.Height)
            .optI64(heightNumber(s.Height))
            .i64(s.Timestamp.unixSeconds)
            .i64(s.Timestamp.nanos)
            .i64(s.Timestamp.offsetSeconds)
            .i64(s.LastHeartbeat.unixSeconds)
            .i64(s.LastHeartbeat.nanos)
            .i64(s.LastHeartbeat.offsetSeconds)
            .bytes(report->body)
            .array(kBytea, disks.size(),
                   [&](std::size_t i, std::string& out) {
                     return Params::element(out, std::string_view(disks[i].Path));
                   })
            .array(kFloat8, disks.size(),
                   [&](std::size_t i, std::string& out) {
                     return Params::element(out, disks[i].UsedPercent);
                   })
            .array(kInt8, disks.size(),
                   [&](std::size_t i, std::string& out) {
                     return Params::element(out, toStored(disks[i].Total));
                   })
            .array(kInt8, disks.size(), [&](std::size_t i, std::string& out) {
              return Params::element(out, toStored(disks[i].Free));
            });
        send(conn.queue(kReportAppend, p));
      }
      send(conn.queueCommand("COMMIT"));
      return conn.endPipeline(queued, failed, deadline);
    }();
    if (!result) {
      dropBrokenWriter();
      return failure("cannot store " + std::to_string(reports.size()) +
                         (reports.size() == 1 ? " report in " : " reports in ") + described(),
                     result.error());
    }
    return {};
  }

  Result<MaintenanceStep> maintain(Nanos now) override {
    MaintenanceStep step;
    auto result = [&]() -> Result<void> {
      auto c = writer();
      if (!c) return Error{c.error()};
      Connection& conn = **c;
      const Deadline deadline = Clock::now() + options_.timeout;
      if (auto r = conn.command("BEGIN", deadline); !r) return r;
      auto body = [&]() -> Result<void> {
        // Another collector maintains the shared database: nothing to do here now.
        Params lockParams;
        lockParams.i64(kMaintenanceLock);
        auto lock = conn.exec(kTryMaintenanceLock, lockParams, deadline);
        if (!lock) return Error{lock.error()};
        if (Row(lock->get(), 0).i64(0) == 0) return {};
        auto did = rollupStep(conn, now, step, deadline);
        if (did && !*did) did = deleteRawStep(conn, now, step, deadline);
        if (did && !*did) did = sweepStep(conn, now, step, deadline);
        if (!did) return Error{did.error()};
        step.more = *did;
        return {};
      }();
      if (!body) return body;
      return conn.command("COMMIT", deadline);
    }();
    if (!result) {
      if (writer_ && !writer_->broken()) writer_->rollbackIfOpen(Clock::now() + options_.timeout);
      dropBrokenWriter();
      sweepCursor_ = 0;
      return failure("maintenance of " + described(), result.error());
    }
    return step;
  }

  Result<void> checkWritable(Nanos now) override {
    auto result = [&]() -> Result<void> {
      auto c = writer();
      if (!c) return Error{c.error()};
      Params p;
      const std::string key(kStateProbe);
      p.bytes(key).i64(now);
      auto r = (*c)->exec(kStateSet, p, Clock::now() + options_.timeout);
      if (!r) return Error{r.error()};
      return {};
    }();
    if (!result) {
      dropBrokenWriter();
      return failure("cannot write to " + described(), result.error());
    }
    return {};
  }

  Result<std::optional<ClockReading>> readClock(const std::function<Nanos()>& local) override {
    ClockReading reading;
    auto result = withReader([&](Connection& c, Deadline deadline) -> Result<void> {
      // clock_timestamp(), not now(): the transaction began a round trip earlier.
      const Nanos before = local();
      auto r = c.single("SELECT CAST(extract(epoch FROM clock_timestamp()) * 1000000 AS bigint)",
                        deadline);
      const Nanos after = local();
      if (!r) return Error{r.error()};
      if (PQntuples(r->get()) != 1) return Error{"no time from the server"};
      reading.database = std::strtoll(PQgetvalue(r->get(), 0, 0), nullptr, 10) * 1000;
      reading.roundTrip = after - before;
      reading.local = before + reading.roundTrip / 2;
      return {};
    });
    if (!result) return failure("cannot read the clock of " + described(), result.error());
    return std::optional<ClockReading>(reading);
  }

  Result<std::vector<NodeState>> latest() override { return latestOf(kLatest); }
  Result<std::vector<NodeState>> latestStates() override { return latestOf(kLatestStates); }

  Result<std::vector<NodeState>> latestOf(Stmt statement) {
    std::vector<NodeState> nodes;
    auto result = withReader([&](Connection& c, Deadline deadline) -> Result<void> {
      Params none;
      auto rows = c.exec(statement, none, deadline);
      if (!rows) return Error{rows.error()};
      auto disks = c.exec(kLatestDisks, none, deadline);
      if (!disks) return Error{disks.error()};
      std::unordered_map<std::int64_t, std::size_t> byReport;
      nodes.reserve(static_cast<std::size_t>(PQntuples(rows->get())));
      forEachRow(rows->get(), [&](const Row& row) {
        NodeState& n = nodes.emplace_back();
        n.latest.status.NodeID = row.bytes(0);
        n.firstSeen = row.i64(1);
        n.heightChangedAt = row.i64(2);
        byReport.emplace(row.i64(3), nodes.size() - 1);
        readReport(row, 4, n.latest);
      });
      forEachRow(disks->get(), [&](const Row& row) {
        const auto it = byReport.find(row.i64(0));
        if (it != byReport.end())
          nodes[it->second].latest.status.DiskInfos.push_back(readDisk(row, 1));
      });
      return {};
    });
    if (!result)
      return failure("cannot read the latest reports from " + described(), result.error());
    return nodes;
  }

  Result<std::vector<Report>> reports(std::string_view nodeId, Nanos from, Nanos to,
                                      std::size_t limit) override {
    const auto n = static_cast<std::int64_t>(std::min(limit, kMaxPointsLimit));
    std::vector<Report> out;
    auto result = withReader([&](Connection& c, Deadline deadline) -> Result<void> {
      auto key = findNode(c, nodeId, deadline);
      if (!key) return Error{key.error()};
      if (!*key) return {};
      Params p;
      p.i64(**key).i64(from).i64(to).i64(n);
      auto rows = c.exec(kNodeReports, p, deadline);
      if (!rows) return Error{rows.error()};
      auto disks = c.exec(kNodeReportDisks, p, deadline);
      if (!disks) return Error{disks.error()};
      std::unordered_map<std::int64_t, std::size_t> byReport;
      forEachRow(rows->get(), [&](const Row& row) {
        Report& report = out.emplace_back();
        report.status.NodeID = nodeId;
        byReport.emplace(row.i64(0), out.size() - 1);
        readReport(row, 1, report);
      });
      forEachRow(disks->get(), [&](const Row& row) {
        const auto it = byReport.find(row.i64(0));
        if (it != byReport.end()) out[it->second].status.DiskInfos.push_back(readDisk(row, 1));
      });
      return {};
    });
    if (!result) return failure("cannot read reports from " + described(), result.error());
    return out;
  }

  Result<std::optional<History>> history(const HistoryQuery& query) override {
    const std::size_t maxPoints = std::clamp<std::size_t>(query.maxPoints, 2, kMaxPointsLimit);
    std::optional<History> out;
    auto result = withReader([&](Connection& c, Deadline deadline) -> Result<void> {
      auto key = findNode(c, query.nodeId, deadline);
      if (!key) return Error{key.error()};
      if (!*key) return {};
      History h;
      h.resolution = query.resolution;
      HistoryReader reader(h, query);
      if (query.resolution == Resolution::raw) {
        Params p;
        p.i64(**key).i64(query.from).i64(query.to).i64(static_cast<std::int64_t>(maxPoints + 1));
        p.i64(static_cast<std::int64_t>(query.maxAnswerTextBytes));
        auto rows = c.exec(kRawHistory, p, deadline);
        if (!rows) return Error{rows.error()};
        forEachRow(rows->get(), [&](const Row& row) { reader.rawPoint(row); });
        finishRawPage(h, maxPoints);
        reader.pointsCut();
        if (reader.diskRowsLeft() > 0) {
          Params d;
          d.i64(**key).i64(query.from).i64(h.next.value_or(query.to)).i64(reader.diskRowsLeft());
          auto disks = c.exec(kRawDiskHistory, d, deadline);
          if (!disks) return Error{disks.error()};
          forEachRow(disks->get(), [&](const Row& row) { reader.rawDisk(row); });
        }
      } else {
        const std::int64_t fromMinute = floorMinute(std::max<Nanos>(query.from, 0));
        const std::int64_t toMinute = ceilMinute(std::max<Nanos>(query.to, 0));
        const std::int64_t width = bucketMinutes(fromMinute, toMinute, maxPoints);
        h.bucket = minuteStart(width);
        Params p;
        p.i64(**key).i64(fromMinute).i64(toMinute).i64(width);
        auto rows = c.exec(kRollupHistory, p, deadline);
        if (!rows) return Error{rows.error()};
        forEachRow(rows->get(), [&](const Row& row) { reader.rollupPoint(row); });
        if (reader.diskRowsLeft() > 0) {
          Params d;
          d.i64(**key).i64(fromMinute).i64(toMinute).i64(width).i64(reader.diskRowsLeft());
          auto disks = c.exec(kRollupDiskHistory, d, deadline);
          if (!disks) return Error{disks.error()};
          forEachRow(disks->get(), [&](const Row& row) { reader.rollupDisk(row); });
        }
      }
      reader.finish();
      out = std::move(h);
      return {};
    });
    if (!result) return failure("cannot read the history from " + described(), result.error());
    return out;
  }

  Result<std::vector<ReportedMinutes>> reportedMinutes(
      Nanos from, Nanos to, std::optional<std::string_view> nodeId) override {
    std::vector<ReportedMinutes> out;
    auto result = withReader([&](Connection& c, Deadline deadline) -> Result<void> {
      auto rolledUp = getState(c, kStateRollupMinute, deadline);
      if (!rolledUp) return Error{rolledUp.error()};
      const MinuteSplit split = splitAtRollups(from, to, *rolledUp);
      Params p;
      p.i64(split.fromMinute).i64(split.rollupEnd).i64(split.rawFrom).i64(split.rawTo);
      if (nodeId) p.bytes(*nodeId);
      auto rows = c.exec(nodeId ? kNodeReportedMinutes : kReportedMinutes, p, deadline);
      if (!rows) return Error{rows.error()};
      out.reserve(static_cast<std::size_t>(PQntuples(rows->get())));
      forEachRow(rows->get(), [&](const Row& row) {
        out.push_back(ReportedMinutes{std::string(row.bytes(0)), row.i64(1), row.i64(2)});
      });
      return {};
    });
    if (!result)
      return failure("cannot read the reported minutes from " + described(), result.error());
    return out;
  }

 private:
  static constexpr Nanos kSweepEvery = 3600 * kNanosPerSecond;
  static constexpr std::int64_t kLastKey = std::numeric_limits<std::int64_t>::max();
  // After a failed connect, calls fail at once with its text for this long, so that batches
  // do not each wait out a connect timeout while the server is away.
  static constexpr auto kReconnectPause = std::chrono::seconds(1);

  std::string described() const { return "PostgreSQL database " + quote(shown_); }

  Result<std::unique_ptr<Connection>> connect() {
    auto c = Connection::open(url_, secrets_, options_);
    if (!c) return Error{c.error()};
    return c;
  }

  // The writer connection, connected again after it broke.
  Result<Connection*> writer() {
    if (writer_ && writer_->usable()) return writer_.get();
    writer_.reset();
    const auto now = Clock::now();
    if (lastConnectError_ && now - lastConnectFailure_ < kReconnectPause)
      return Error{*lastConnectError_};
    auto c = connect();
    if (!c) {
      // The pause counts from the failure: a connect that waited out its time limit on a
      // silent server must not be tried again by the very next batch.
      lastConnectFailure_ = Clock::now();
      lastConnectError_ = c.error();
      return Error{c.error()};
    }
    lastConnectError_.reset();
    writer_ = std::move(*c);
    return writer_.get();
  }

  void dropBrokenWriter() {
    if (writer_ && writer_->broken()) writer_.reset();
  }

  // Runs BODY with a pooled read connection in one read-only snapshot.
  template <class Body>
  Result<void> withReader(Body&& body) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(poolMutex_);
      while (!idle_.empty() && !c) {
        c = std::move(idle_.back());
        idle_.pop_back();
        if (!c->usable()) c.reset();
      }
    }
    if (!c) {
      auto opened = connect();
      if (!opened) return Error{opened.error()};
      c = std::move(*opened);
    }
    const Deadline deadline = Clock::now() + options_.timeout;
    Result<void> result = c->command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", deadline);
    if (result) {
      result = body(*c, deadline);
      if (result) result = c->command("COMMIT", deadline);
    }
    if (!c->broken()) c->rollbackIfOpen(deadline);
    if (c->broken() || PQtransactionStatus(c->get()) != PQTRANS_IDLE) return result;
    std::lock_guard lock(poolMutex_);
    if (idle_.size() < options_.readConnections) idle_.push_back(std::move(c));
    return result;
  }

  static Result<std::optional<std::int64_t>> findNode(Connection& c, std::string_view nodeId,
                                                      Deadline deadline) {
    Params p;
    p.bytes(nodeId);
    auto r = c.exec(kNodeFind, p, deadline);
    if (!r) return Error{r.error()};
    if (PQntuples(r->get()) == 0) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(Row(r->get(), 0).i64(0));
  }

  static Result<std::optional<std::int64_t>> getState(Connection& c, std::string_view key,
                                                      Deadline deadline) {
    Params p;
    p.bytes(key);
    auto r = c.exec(kStateGet, p, deadline);
    if (!r) return Error{r.error()};
    if (PQntuples(r->get()) == 0) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(Row(r->get(), 0).i64(0));
  }

  static Result<void> setState(Connection& c, std::string_view key, std::int64_t value,
                               Deadline deadline) {
    Params p;
    p.bytes(key).i64(value);
    auto r = c.exec(kStateSet, p, deadline);
    if (!r) return Error{r.error()};
    return {};
  }

  // Runs a statement that changes rows; the number it changed.
  static Result<std::int64_t> change(Connection& c, Stmt id, const Params& p, Deadline deadline) {
    auto r = c.exec(id, p, deadline);
    if (!r) return Error{r.error()};
    return std::strtoll(PQcmdTuples(r->get()), nullptr, 10);
  }

  Result<std::int64_t> sliceEnd(Connection& c, std::int64_t after, Deadline deadline) {
    Params p;
    p.i64(after).i64(
        static_cast<std::int64_t>(std::max<std::size_t>(options_.rollupNodesPerStep, 1) - 1));
    auto r = c.exec(kNodeUpper, p, deadline);
    if (!r) return Error{r.error()};
    return PQntuples(r->get()) == 0 ? kLastKey : Row(r->get(), 0).i64(0);
  }

  // The same steps as the SQLite engine's (see there), under the maintenance lock.
  Result<bool> rollupStep(Connection& c, Nanos now, MaintenanceStep& step, Deadline deadline) {
    auto minuteState = getState(c, kStateRollupMinute, deadline);
    if (!minuteState) return Error{minuteState.error()};
    auto nodeState = getState(c, kStateRollupNode, deadline);
    if (!nodeState) return Error{nodeState.error()};
    std::int64_t minute =
        minuteState->value_or(std::numeric_limits<std::int64_t>::min() / kNanosPerMinute);
    std::int64_t cursor = nodeState->value_or(0);
    const std::int64_t oldest = floorMinute(minusSaturated(now, options_.retention.rollup));
    if (minute < oldest) {
      minute = oldest;
      cursor = 0;
    }
    if (const auto resume = rollupResumeAfterClockStep(minute, now)) {
      minute = std::max(*resume, oldest);
      cursor = 0;
    }
    if (cursor == 0) {
      Params p;
      p.i64(minuteStart(minute));
      auto r = c.exec(kFirstArrivalFrom, p, deadline);
      if (!r) return Error{r.error()};
      if (PQntuples(r->get()) == 0 || Row(r->get(), 0).isNull(0)) return false;
      minute = std::max(minute, floorMinute(Row(r->get(), 0).i64(0)));
    }
    const Nanos minuteEnd = minuteStart(minute + 1);
    if (minusSaturated(now, options_.rollupDelay) < minuteEnd) {
      if (*minuteState != minute || nodeState->value_or(0) != cursor) {
        if (auto r = setState(c, kStateRollupMinute, minute, deadline); !r) return Error{r.error()};
        if (auto r = setState(c, kStateRollupNode, cursor, deadline); !r) return Error{r.error()};
      }
      return false;
    }
    auto upper = sliceEnd(c, cursor, deadline);
    if (!upper) return Error{upper.error()};
    for (Stmt id : {kRollupReports, kRollupDisks}) {
      Params p;
      p.i64(cursor).i64(*upper).i64(minuteStart(minute)).i64(minuteEnd).i64(minute);
      auto n = change(c, id, p, deadline);
      if (!n) return Error{n.error()};
      if (id == kRollupReports) step.rollupRows += *n;
    }
    const bool minuteDone = *upper == kLastKey;
    if (auto r = setState(c, kStateRollupMinute, minuteDone ? minute + 1 : minute, deadline); !r) {
      return Error{r.error()};
    }
    if (auto r = setState(c, kStateRollupNode, minuteDone ? 0 : *upper, deadline); !r) {
      return Error{r.error()};
    }
    return true;
  }

  Result<bool> deleteRawStep(Connection& c, Nanos now, MaintenanceStep& step, Deadline deadline) {
    auto minuteState = getState(c, kStateRollupMinute, deadline);
    if (!minuteState) return Error{minuteState.error()};
    if (!*minuteState) return false;
    const Nanos cutoff =
        std::min(minusSaturated(now, options_.retention.raw), minuteStart(**minuteState));
    Params p;
    p.i64(cutoff).i64(
        static_cast<std::int64_t>(std::max<std::size_t>(options_.deleteReportsPerStep, 1)));
    auto r = c.exec(kDeleteRaw, p, deadline);
    if (!r) return Error{r.error()};
    step.deletedReports = Row(r->get(), 0).i64(0);
    return step.deletedReports > 0;
  }

  Result<bool> sweepStep(Connection& c, Nanos now, MaintenanceStep& step, Deadline deadline) {
    if (sweepCursor_ == 0 && !sweepDue(lastSweep_, now, kSweepEvery)) return false;
    const Nanos rollupCutoff = minusSaturated(now, options_.retention.rollup);
    auto upper = sliceEnd(c, sweepCursor_, deadline);
    if (!upper) return Error{upper.error()};
    for (Stmt id : {kDeleteRollups, kDeleteDiskRollups}) {
      Params p;
      p.i64(sweepCursor_).i64(*upper).i64(floorMinute(rollupCutoff));
      auto n = change(c, id, p, deadline);
      if (!n) return Error{n.error()};
      if (id == kDeleteRollups) step.deletedRollups = *n;
    }
    if (*upper != kLastKey) {
      sweepCursor_ = *upper;
      return true;
    }
    const auto chunk =
        static_cast<std::int64_t>(std::max<std::size_t>(options_.rollupNodesPerStep, 1));
    Params p;
    p.i64(rollupCutoff).i64(chunk);
    auto r = c.exec(kDeleteSilent, p, deadline);
    if (!r) return Error{r.error()};
    step.deletedNodes = Row(r->get(), 0).i64(0);
    step.deletedReports = Row(r->get(), 0).i64(1);
    if (step.deletedNodes < chunk) {
      sweepCursor_ = 0;
      lastSweep_ = now;
    }
    return true;
  }

  const std::string url_;
  const std::string shown_;
  const std::vector<std::string> secrets_;
  const StoreOptions options_;

  std::unique_ptr<Connection> writer_;
  Clock::time_point lastConnectFailure_{};
  std::optional<std::string> lastConnectError_;
  BatchPlan plan_;
  std::int64_t sweepCursor_ = 0;
  std::optional<Nanos> lastSweep_;  // when the last sweep ended

  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace

namespace detail {

std::vector<std::string> passwordsOf(std::string_view url) {
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    if (raw.empty()) return;
    out.emplace_back(raw);
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        decoded += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        decoded += raw[i];
      }
    }
    if (decoded != raw && !decoded.empty()) out.push_back(std::move(decoded));
  };
  const std::size_t start = url.find("://") + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) add(userinfo.substr(colon + 1));
  }
  std::size_t query = url.find('?');
  while (query != std::string_view::npos) {
    const std::size_t next = url.find('&', query + 1);
    std::string_view param = url.substr(
        query + 1, next == std::string_view::npos ? std::string_view::npos : next - query - 1);
    const std::size_t hash = param.find('#');
    if (hash != std::string_view::npos) param = param.substr(0, hash);
    if (param.starts_with("password=")) add(param.substr(9));
    query = next;
  }
  return out;
}

}  // namespace detail

Result<std::unique_ptr<ReportStore>> openPostgresStore(std::string_view url,
                                                       const StoreOptions& options) {
  auto store = std::make_unique<PostgresStore>(std::string(url), options);
  if (auto r = store->start(); !r) {
    return failure("cannot open PostgreSQL database " + quote(store->shownName()), r.error());
  }
  return std::unique_ptr<ReportStore>(std::move(store));
}

}  // namespace nodeagent::store

#include "store/postgres_store.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "store/alert_store.hpp"
#include "store/postgres_internal.hpp"
#include "store/postgres_partitions.hpp"
#include "store/postgres_schema.hpp"
#include "store/store_internal.hpp"
#include "types/text.hpp"

namespace nodeagent::store {
namespace {

using namespace detail;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Turns one letter of StatementText::types into the OID that prepare() declares for the parameter.
// All single integers are declared int8, as Params sends 8 bytes for them; PostgreSQL narrows them
// when they are assigned to an INTEGER column.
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

// Keys of the advisory locks: one collector migrates at a time, one maintains at a time, one
// changes the partitions at a time (so that two never both see an hour missing and create it).
constexpr std::int64_t kMigrationLock = 0x6e612d6d6967;    // "na-mig"
constexpr std::int64_t kMaintenanceLock = 0x6e612d6d6e74;  // "na-mnt"
constexpr std::int64_t kPartitionLock = 0x6e612d707274;    // "na-prt"

// A migration reads whole tables (attaching one as a partition checks every row's bound): its
// statements may take this long.
constexpr std::chrono::milliseconds kMigrationTimeout = std::chrono::hours(1);
// How long partition changes made ahead of need wait for the tables' locks (every reader and
// writer waits behind a waiting change) before they give way, to be tried again by the next
// maintenance; a batch that needs a partition waits this long too, and is stored in the default
// partition without it.
constexpr std::chrono::milliseconds kPartitionLockWait = std::chrono::milliseconds(200);

static_assert(kPostgresMigrations.back().version == kSchemaVersion);

enum Stmt : std::size_t {
  kNodesAdd,
  kBatchAppend,
  kStateGet,
  kStateSet,
  kTryMaintenanceLock,
  kFirstArrivalFrom,
  kNodeUpper,
  kRollupReports,
  kRollupDisks,
  kDeleteRollups,
  kDeleteDiskRollups,
  kDeleteSilent,
  kDeleteKept,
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
  kNodeForget,
  kForgetHistory,
  kForgetSilent,
  kForgotten,
  kSilences,
  kSilencePut,
  kDeleteOldSilences,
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
    // A batch is two statements: the node rows its reports need that are missing (so that the
    // second finds every one), then one statement for the rest, every value an array holding a
    // row per report, per disk entry or per node run (BatchPlan), so that the server plans it
    // once and takes the whole batch in one execution. It locks the node rows in node_id order
    // (as every writer does, so no two wait on each other in a cycle), moves each node's latest
    // state on to its run's last report unless an older report arrived after it (see
    // replacesLatest: the store's time is the server's clock, which the collectors' stamps
    // follow), as SQLite's engine does, and writes the reports and their disk entries. A
    // report's id is its hour << 32 plus the low 32 bits of the sequence (see
    // postgres_partitions.hpp): the hour's part comes with the report. A node row deleted
    // between the two statements (silent for the whole roll-up window, it reported again just
    // as another collector removed it) leaves its reports without a node, which the table
    // refuses: the batch fails whole.
    t[kNodesAdd] = {
        "INSERT INTO nodes (node_id, first_seen) SELECT u.node_id, u.first_at FROM unnest($1, $2) "
        "WITH ORDINALITY AS u(node_id, first_at, k) WHERE NOT EXISTS (SELECT 1 FROM nodes o "
        "WHERE o.node_hash = sha256(u.node_id) AND o.node_id = u.node_id) ORDER BY u.k "
        "ON CONFLICT (node_hash) DO NOTHING",
        "BI"};
    const std::string newer =
        "(o.last_received_at IS NULL OR o.last_received_at <= run.last_at OR o.last_received_at > "
        "CAST(extract(epoch FROM clock_timestamp()) * 1000000 AS bigint) * 1000 + " +
        std::to_string(kClockStepLimit) + ")";
    t[kBatchAppend] = {
        "WITH run AS MATERIALIZED (SELECT * FROM unnest($1, $2, $3, $4, $5, $6) WITH ORDINALITY "
        "AS u(node_id, first_at, last_at, height, changed, last_i, k)), "
        "rep AS MATERIALIZED (SELECT x.*, x.id_base + (nextval('reports_id_seq') & 4294967295) "
        "AS id FROM unnest($7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, "
        "$21, $22, $23, $24) WITH ORDINALITY AS x(k, id_base, received_at, cpu, mem, total, free, "
        "private_ip, public_ip, height, height_num, ts_s, ts_n, ts_o, hb_s, hb_n, hb_o, body, i)), "
        "locked AS (SELECT o.id, run.k FROM run JOIN nodes o ON o.node_hash = sha256(run.node_id) "
        "AND o.node_id = run.node_id ORDER BY run.k FOR UPDATE OF o), "
        "moved AS (UPDATE nodes o SET first_seen = CASE WHEN o.last_report_id IS NULL AND " +
            newer + " THEN run.first_at ELSE o.first_seen END, forgotten_at = CASE WHEN " + newer +
            " THEN NULL ELSE o.forgotten_at END, last_report_id = CASE WHEN " + newer +
            " THEN last.id ELSE o.last_report_id END, height_changed_at = CASE WHEN " + newer +
            " THEN LEAST(COALESCE(run.changed, CASE WHEN o.height = run.height THEN "
            "o.height_changed_at ELSE run.first_at END), run.last_at) ELSE o.height_changed_at "
            "END, height = CASE WHEN " +
            newer + " THEN run.height ELSE o.height END, last_received_at = CASE WHEN " + newer +
            " THEN run.last_at ELSE o.last_received_at END FROM locked JOIN run ON run.k = "
            "locked.k JOIN rep last ON last.i = run.last_i WHERE o.id = locked.id "
            "RETURNING o.id AS node, run.k), "
            "r AS (INSERT INTO reports (id, node, received_at, cpu_usage, memory_usage, "
            "memory_total, memory_free, private_ip, public_ip, height, height_num, ts_seconds, "
            "ts_nanos, ts_offset, hb_seconds, hb_nanos, hb_offset, body) SELECT rep.id, "
            "moved.node, rep.received_at, rep.cpu, rep.mem, rep.total, rep.free, rep.private_ip, "
            "rep.public_ip, rep.height, rep.height_num, rep.ts_s, rep.ts_n, rep.ts_o, rep.hb_s, "
            "rep.hb_n, rep.hb_o, rep.body FROM rep LEFT JOIN moved ON moved.k = rep.k), "
            "d AS (INSERT INTO disks (report_id, seq, path, used_percent, total, free) SELECT "
            "rep.id, x.seq, x.path, x.used, x.total, x.free FROM unnest($25, $26, $27, $28, $29, "
            "$30) AS x(i, seq, path, used, total, free) JOIN rep ON rep.i = x.i) "
            "SELECT count(*) FROM moved",
        "BIIBIIIIIDDIIBBBIIIIIIIBIIBDII"};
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
    // Rows of the kept partition that are past the raw window and no longer their node's
    // latest (it reported again since), for nodes ($1, $2] and the window's start $3.
    t[kDeleteKept] = {
        "WITH gone AS (DELETE FROM " + std::string(kKeptReports) +
            " k WHERE k.node > $1 AND k.node <= $2 AND k.received_at < $3 AND k.id <> (SELECT "
            "last_report_id FROM nodes WHERE nodes.id = k.node) RETURNING k.id), d AS (DELETE "
            "FROM " +
            std::string(kKeptDisks) +
            " WHERE report_id = ANY(ARRAY(SELECT id FROM gone))) SELECT count(*) FROM gone",
        "iii"};
    t[kNodeFind] = {std::string("SELECT id FROM nodes WHERE ") + kNodeOfParam1, "b"};
    // The nodes are sorted before the reports join them: sorting the wide rows would spill.
    t[kLatest] = {"SELECT n.node_id, n.first_seen, n.height_changed_at, r.id, " + kReportColumns +
                      " FROM (SELECT * FROM nodes ORDER BY node_id OFFSET 0) n CROSS JOIN LATERAL "
                      "(SELECT * FROM reports WHERE " +
                      latestOfNode("n") + " OFFSET 0) r ORDER BY n.node_id",
                  ""};
    t[kLatestStates] = {"SELECT n.node_id, n.first_seen, n.height_changed_at, r.id, " +
                            reportColumnsWithoutBody(true) +
                            " FROM (SELECT * FROM nodes ORDER BY node_id OFFSET 0) n CROSS JOIN "
                            "LATERAL (SELECT * FROM reports WHERE " +
                            latestOfNode("n") + " OFFSET 0) r ORDER BY n.node_id",
                        ""};
    // One lookup per node, in the one partition its latest report's id names.
    t[kLatestDisks] = {
        "SELECT d.report_id, d.path, d.used_percent, d.total, d.free FROM (SELECT last_report_id "
        "FROM nodes OFFSET 0) n CROSS JOIN LATERAL (SELECT * FROM disks WHERE report_id = "
        "n.last_report_id OFFSET 0) d ORDER BY d.report_id, d.seq",
        ""};
    t[kNodeReports] = {"SELECT r.id, " + kReportColumns +
                           " FROM reports r WHERE r.node = $1 AND r.received_at >= $2 AND "
                           "r.received_at < $3 AND " +
                           visibleReport("r", "$1") + " ORDER BY r.received_at, r.id LIMIT $4",
                       "iiii"};
    t[kNodeReportDisks] = {
        "SELECT d.report_id, d.path, d.used_percent, d.total, d.free FROM (SELECT id FROM "
        "reports WHERE node = $1 AND received_at >= $2 AND received_at < $3 AND " +
            visibleReport("reports", "$1") + " ORDER BY received_at, id LIMIT $4) r" +
            disksOf(true, "r") + " ORDER BY d.report_id, d.seq",
        "iiii"};
    t[kRawHistory] = {rawHistorySql(true), "iiiii"};
    t[kRawDiskHistory] = {rawDiskHistorySql(true), "iiii"};
    t[kRollupHistory] = {rollupHistorySql(), "iiii"};
    t[kRollupDiskHistory] = {rollupDiskHistorySql(), "iiiii"};
    // The forget, as the SQLite engine's (see there).
    const std::string forgotten =
        "UPDATE nodes SET forgotten_at = $1, last_report_id = NULL, height = NULL, "
        "last_received_at = GREATEST(last_received_at, $1) WHERE ";
    t[kNodeForget] = {
        "UPDATE nodes SET forgotten_at = $2, last_report_id = NULL, height = NULL, "
        "last_received_at = GREATEST(last_received_at, $2) WHERE " +
            std::string(kNodeOfParam1) +
            " AND forgotten_at IS NULL AND last_report_id IS NOT NULL RETURNING id",
        "bi"};
    t[kForgetHistory] = {
        "WITH r AS (DELETE FROM reports WHERE node = $1 RETURNING id), d AS (DELETE FROM disks "
        "WHERE report_id = ANY(ARRAY(SELECT id FROM r))), x AS (DELETE FROM rollups WHERE node "
        "= $1), y AS (DELETE FROM disk_rollups WHERE node = $1) SELECT count(*) FROM r",
        "i"};
    t[kForgetSilent] = {forgotten +
                            "id = ANY(ARRAY(SELECT id FROM nodes WHERE forgotten_at IS NULL AND "
                            "last_report_id IS NOT NULL AND last_received_at < $2 ORDER BY id "
                            "LIMIT $3)) RETURNING node_id",
                        "iii"};
    t[kForgotten] = {
        "SELECT node_id, forgotten_at FROM nodes WHERE forgotten_at IS NOT NULL AND "
        "forgotten_at >= $1 ORDER BY node_id",
        "i"};
    t[kSilences] = {
        "SELECT id, matchers, starts_at, ends_at, updated_at, created_by, comment FROM silences "
        "ORDER BY id",
        ""};
    t[kSilencePut] = {
        "INSERT INTO silences (id, matchers, starts_at, ends_at, updated_at, created_by, comment) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO UPDATE SET matchers = "
        "excluded.matchers, starts_at = excluded.starts_at, ends_at = excluded.ends_at, "
        "updated_at = excluded.updated_at, created_by = excluded.created_by, comment = "
        "excluded.comment",
        "tbiiibb"};
    t[kDeleteOldSilences] = {"DELETE FROM silences WHERE ends_at < $1", "i"};
    t[kReportedMinutes] = {reportedMinutesSql(true, false), "iiii"};
    t[kNodeReportedMinutes] = {reportedMinutesSql(true, true), "iiiib"};
    return t;
  }();
  return texts;
}

// The name is known to one server session only; kReportAppend, being 0, becomes na0.
std::string statementName(Stmt id) { return "na" + std::to_string(static_cast<int>(id)); }

// A libpq connection's message as one line, without the URL's password.
std::string oneLine(std::string_view text, const std::vector<std::string>& secrets) {
  // A run of line breaks and tabs becomes one space; those at the start and spaces at the end are
  // dropped.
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
    // The search resumes behind the three asterisks, so a password that is itself an asterisk does
    // not match its own mask forever. Secrets must not be empty, as an empty one would match at
    // each position; passwordsOf() adds none.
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
    // The server stops a statement we stopped waiting for. No JIT: a lookup per node over the
    // partitions is costed past its threshold, and compiling took longer (240 ms at 10,000
    // nodes) than the lookups themselves.
    const std::string timeout =
        "SET statement_timeout = " + std::to_string(options.timeout.count()) + "; SET jit = off";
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
    // The zero timeout makes this a look, not a wait. A hangup is reported without being asked
    // for, and it counts as broken just like readable data or a failed poll.
    if (::poll(&p, 1, 0) != 0) broken_ = true;
    return !broken_;
  }

  // Prepares statement ID on this connection unless it is already, so that a connection only
  // pays for the statements it runs.
  Result<void> prepare(Stmt id, Deadline deadline) {
    // A first use costs a round trip of its own. It has to happen outside pipeline mode, because
    // collect() waits for an answer that the server may hold back until a sync.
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
    // Prepared statements belong to the session and not to the transaction, so the mark stays
    // right even if the surrounding transaction is rolled back. A failed prepare leaves it unset
    // and is tried again on the next use.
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
    // The simple protocol is what allows several statements in one text, as the migrations and the
    // BEGIN text in start() need; a prepared statement holds just one.
    if (!PQsendQuery(conn_.get(), sql)) return ioFailure();
    return collect(deadline);
  }

  Result<ResultHandle> exec(Stmt id, const Params& p, Deadline deadline) {
    if (auto r = prepare(id, deadline); !r) return Error{r.error()};
    const std::string name = statementName(id);
    // The types were fixed by prepare(), so p.types() is not sent; the values must match the
    // statement's type letters in number and order. The last argument asks for binary results, the
    // form Row decodes.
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
    if (auto r = sendPipeline(queueFailed, deadline); !r) return r;
    return readPipeline(queued, deadline);
  }
  // Sends the sync and every byte queued, so that the server has the whole pipeline and runs it
  // while this side does other work; readPipeline then takes its results.
  Result<void> sendPipeline(bool queueFailed, Deadline deadline) {
    if (queueFailed || !PQpipelineSync(conn_.get())) return ioFailure();
    while (true) {
      const int flushed = PQflush(conn_.get());
      if (flushed < 0) return ioFailure();
      if (flushed == 0) return {};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{PQsocket(conn_.get()), POLLIN | POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        broken_ = true;
        return Error{"the server took no more of the batch within the time limit"};
      }
      // Results read while sending stay in libpq's buffer for readPipeline.
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !PQconsumeInput(conn_.get())) {
        return ioFailure();
      }
    }
  }
  Result<void> readPipeline(int queued, Deadline deadline) {
    lastErrorState_.clear();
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

  // Whether the last statement that failed waited out lock_timeout.
  bool lockTimedOut() const { return lastErrorState_ == "55P03"; }

  void rollbackIfOpen(Deadline deadline) {
    // These are the two states where a transaction is open and no statement is running. The
    // outcome of ROLLBACK is dropped because an I/O failure shows in broken().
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
      // The socket is asked for on each round, as libpq may move to another one while it tries
      // further addresses.
      pollfd p{PQsocket(conn_.get()),
               static_cast<short>(s == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      // Less than a millisecond left is rounded down to 0 and ends the attempt.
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
      // Both conditions are needed: the request is fully sent, and PQgetResult would return
      // without blocking.
      if (flushed == 0 && !PQisBusy(conn_.get())) return {};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Reading is watched even while there is data to send. If both sides only wrote, their
      // buffers could fill up and neither would get any further, which a large pipelined batch can
      // bring about.
      pollfd p{PQsocket(conn_.get()), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        // A late answer would be taken for that of the next statement, so this connection must not
        // be used again.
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
    lastErrorState_.clear();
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

  std::string resultError(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    lastErrorState_ = state != nullptr ? state : "";
    // The primary message only: the detail may quote a whole stored value.
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr) return primary;
    return oneLine(PQresultErrorMessage(r), secrets_);
  }

  std::string connectionText() const {
    std::string text = oneLine(PQerrorMessage(conn_.get()), secrets_);
    return text.empty() ? "connection failed" : text;
  }

  // Marks the connection broken for good and returns libpq's text. Callers use it when a libpq
  // call itself fails, not when the server rejects a statement, which leaves the connection
  // usable.
  Error ioFailure() {
    broken_ = true;
    return Error{connectionText()};
  }

  ConnHandle conn_;
  std::vector<std::string> secrets_;
  bool broken_ = false;
  std::string lastErrorState_;
  // Indexed by Stmt. A new connection starts with all of them false, as its server session knows
  // no statements yet.
  std::array<bool, kStmtCount> prepared_{};
};

class PostgresStore final : public ReportStore {
 public:
  // shown_ and secrets_ are computed from url_, so url_ must stay declared before them.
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
    Deadline deadline = Clock::now() + options_.timeout;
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
      if (version < kSchemaVersion) {
        const auto limit = std::max(options_.timeout, kMigrationTimeout);
        deadline = Clock::now() + limit;
        const std::string set = "SET LOCAL statement_timeout = " + std::to_string(limit.count());
        if (auto r = conn.command(set.c_str(), deadline); !r) return r;
      }
      for (const Migration& m : kPostgresMigrations) {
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
    writers_[0] = std::move(*c);
    return {};
  }

  Result<void> append(std::span<const Report> reports) override {
    if (reports.empty()) return {};
    if (auto r = beginAppend(reports); !r) return r;
    return endAppend();
  }

  // Two writer connections in turn: while one batch commits (its statements run and the WAL
  // is flushed, a backend's CPU and a disk flush) the next goes out on the other, so that one
  // backend's time per report no longer bounds the rate, and a batch waits for at most one
  // other. Both lock the node rows in node_id order, as two collectors do, so neither waits
  // for the other in a cycle; a later batch that shares a node waits for the earlier one's
  // row and then keeps the newer latest (see kBatchAppend).
  std::size_t appendsInFlight() const override { return kWriters; }

  // One round trip: the batch's transaction, its two statements (see kBatchAppend) and the
  // commit go out as one pipeline, sent whole before this returns.
  Result<void> beginAppend(std::span<const Report> reports) override {
    std::optional<std::size_t> free;
    for (std::size_t i = 0; i < kWriters && !free; ++i) {
      const std::size_t w = (nextWriter_ + i) % kWriters;
      if (std::none_of(inFlight_.begin(), inFlight_.end(),
                       [w](const InFlight& f) { return f.writer == w; }))
        free = w;
    }
    if (!free) return makeError("more batches on their way than the store's writers");
    const std::size_t w = *free;
    nextWriter_ = (w + 1) % kWriters;
    if (reports.empty()) {
      inFlight_.push_back(InFlight{w, Clock::now(), 0});
      return {};
    }
    const Deadline deadline = Clock::now() + options_.timeout;
    auto result = [&]() -> Result<void> {
      auto c = writer(w);
      if (!c) return Error{c.error()};
      Connection& conn = **c;
      plan_.build(reports);
      if (auto r = ensureHoursOf(conn, deadline); !r) return r;
      for (const Stmt id : {kNodesAdd, kBatchAppend}) {
        if (auto r = conn.prepare(id, deadline); !r) return r;
      }
      Params nodes, batch;
      batchParams(nodes, batch);
      if (auto r = conn.beginPipeline(); !r) return r;
      bool failed = !conn.queueCommand("BEGIN");
      failed = failed || !conn.queue(kNodesAdd, nodes);
      failed = failed || !conn.queue(kBatchAppend, batch);
      failed = failed || !conn.queueCommand("COMMIT");
      return conn.sendPipeline(failed, deadline);
    }();
    if (!result) {
      dropBrokenWriter(w);
      return failure(cannotStore(reports.size()), result.error());
    }
    inFlight_.push_back(InFlight{w, deadline, reports.size()});
    return {};
  }

  Result<void> endAppend() override {
    if (inFlight_.empty()) return makeError("no batch on its way");
    const InFlight f = inFlight_.front();
    inFlight_.pop_front();
    if (f.reports == 0) return {};
    auto result = writers_[f.writer] ? writers_[f.writer]->readPipeline(4, f.deadline)
                                     : Result<void>(Error{"lost the connection"});
    if (!result) {
      dropBrokenWriter(f.writer);
      return failure(cannotStore(f.reports), result.error());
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
        auto did = forgetSilentStep(conn, now, step, deadline);
        if (did && !*did) did = rollupStep(conn, now, step, deadline);
        if (did && !*did) did = partitionStep(conn, now, step, deadline);
        if (did && !*did) did = sweepStep(conn, now, step, deadline);
        if (!did) return Error{did.error()};
        step.more = *did;
        return {};
      }();
      if (!body) return body;
      return conn.command("COMMIT", deadline);
    }();
    if (!result) {
      Connection* w = writers_[0].get();
      const bool gaveWay = w && !w->broken() && w->lockTimedOut();
      if (w && !w->broken()) w->rollbackIfOpen(Clock::now() + options_.timeout);
      dropBrokenWriter(0);
      sweepCursor_ = 0;
      // A partition change that gave way to readers and writers is tried again next time.
      if (gaveWay) return MaintenanceStep{};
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
      dropBrokenWriter(0);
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

  Result<bool> forget(std::string_view nodeId, Nanos now, ForgottenHistory history) override {
    bool found = false;
    auto result = withChanges([&](Connection& c, Deadline deadline) -> Result<void> {
      Params p;
      p.bytes(nodeId).i64(now);
      auto r = c.exec(kNodeForget, p, deadline);
      if (!r) return Error{r.error()};
      if (PQntuples(r->get()) == 0) return {};
      found = true;
      if (history == ForgottenHistory::keep) return {};
      Params node;
      node.i64(Row(r->get(), 0).i64(0));
      auto gone = c.exec(kForgetHistory, node, deadline);
      if (!gone) return Error{gone.error()};
      return {};
    });
    if (!result)
      return failure("cannot forget node " + quote(nodeId) + " in " + described(), result.error());
    return found;
  }

  Result<void> saveSilences(std::span<const StoredSilence> silences) override {
    auto result = withChanges([&](Connection& c, Deadline deadline) -> Result<void> {
      for (const StoredSilence& s : silences) {
        Params p;
        p.text(s.id)
            .bytes(s.matchers)
            .i64(s.startsAt)
            .i64(s.endsAt)
            .i64(s.updatedAt)
            .bytes(s.createdBy)
            .bytes(s.comment);
        if (auto r = c.exec(kSilencePut, p, deadline); !r) return Error{r.error()};
      }
      return {};
    });
    if (!result) return failure("cannot store silences in " + described(), result.error());
    return {};
  }

  Result<std::vector<ForgottenNode>> forgotten(Nanos since) override {
    std::vector<ForgottenNode> out;
    auto result = withReader([&](Connection& c, Deadline deadline) -> Result<void> {
      Params p;
      p.i64(since);
      auto rows = c.exec(kForgotten, p, deadline);
      if (!rows) return Error{rows.error()};
      forEachRow(rows->get(), [&](const Row& row) {
        out.push_back({std::string(row.bytes(0)), row.i64(1)});
      });
      return {};
    });
    if (!result)
      return failure("cannot read the forgotten nodes from " + described(), result.error());
    return out;
  }

  Result<std::vector<StoredSilence>> silences() override {
    std::vector<StoredSilence> out;
    auto result = withReader([&](Connection& c, Deadline deadline) -> Result<void> {
      Params none;
      auto rows = c.exec(kSilences, none, deadline);
      if (!rows) return Error{rows.error()};
      forEachRow(rows->get(), [&](const Row& row) {
        out.push_back({std::string(row.bytes(0)), std::string(row.bytes(1)), row.i64(2), row.i64(3),
                       row.i64(4), std::string(row.bytes(5)), std::string(row.bytes(6))});
      });
      return {};
    });
    if (!result) return failure("cannot read the silences from " + described(), result.error());
    return out;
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
    // Capped before the cast, so a huge limit neither turns negative nor loads the whole table.
    const auto n = static_cast<std::int64_t>(std::min(limit, kMaxPointsLimit));
    std::vector<Report> out;
    auto result = withReader([&](Connection& c, Deadline deadline) -> Result<void> {
      auto key = findNode(c, nodeId, deadline);
      if (!key) return Error{key.error()};
      // An unknown node gives an empty list and not an error.
      if (!*key) return {};
      Params p;
      // FROM is included and TO is not, so adjoining windows do not return a report twice. The
      // same parameters serve both queries below.
      p.i64(**key).i64(from).i64(to).i64(n);
      auto rows = c.exec(kNodeReports, p, deadline);
      if (!rows) return Error{rows.error()};
      auto disks = c.exec(kNodeReportDisks, p, deadline);
      if (!disks) return Error{disks.error()};
      // Holds indexes, not pointers: OUT grows without a reserve and may move its elements.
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
  static constexpr Nanos kForgetCheckEvery = 10 * kNanosPerSecond;
  // Returned by sliceEnd() for the last slice. As the largest int64 it also serves as an upper
  // bound that takes in each remaining node.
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

  std::string cannotStore(std::size_t reports) const {
    return "cannot store " + std::to_string(reports) +
           (reports == 1 ? " report in " : " reports in ") + described();
  }

  // Writer connection I (0 also maintains and answers the writable check), connected again
  // after it broke.
  Result<Connection*> writer(std::size_t i = 0) {
    std::unique_ptr<Connection>& w = writers_[i];
    if (w && w->usable()) return w.get();
    w.reset();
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
    w = std::move(*c);
    return w.get();
  }

  void dropBrokenWriter(std::size_t i) {
    if (writers_[i] && writers_[i]->broken()) writers_[i].reset();
  }

  // Runs BODY in one transaction on a pooled connection, for the operator side.
  template <class Body>
  Result<void> withChanges(Body&& body) {
    std::lock_guard changes(changesMutex_);
    return withPooled("BEGIN", body);
  }

  // As the SQLite engine's: one chunk of the nodes silent for StoreOptions::forgetAfter.
  Result<bool> forgetSilentStep(Connection& c, Nanos now, MaintenanceStep& step,
                                Deadline deadline) {
    if (options_.forgetAfter.count() <= 0) return false;
    if (!forgetDue_ && !sweepDue(lastForgetCheck_, now, kForgetCheckEvery)) return false;
    const auto chunk =
        static_cast<std::int64_t>(std::max<std::size_t>(options_.forgetNodesPerStep, 1));
    Params p;
    p.i64(now).i64(minusSaturated(now, options_.forgetAfter)).i64(chunk);
    auto rows = c.exec(kForgetSilent, p, deadline);
    if (!rows) return Error{rows.error()};
    forEachRow(rows->get(),
               [&](const Row& row) { step.forgottenNodes.emplace_back(row.bytes(0)); });
    forgetDue_ = static_cast<std::int64_t>(step.forgottenNodes.size()) == chunk;
    if (!forgetDue_) lastForgetCheck_ = now;
    return !step.forgottenNodes.empty();
  }

  // Runs BODY with a pooled read connection in one read-only snapshot.
  template <class Body>
  Result<void> withReader(Body&& body) {
    return withPooled("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", body);
  }

  // Runs BODY in one transaction begun by BEGIN on a pooled connection (or a new one), which
  // goes back to the pool when it ends cleanly.
  template <class Body>
  Result<void> withPooled(const char* begin, Body& body) {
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
    Result<void> result = c->command(begin, deadline);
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
    // No row is a normal answer here, kept apart from an error so that callers can handle an
    // unknown node.
    if (PQntuples(r->get()) == 0) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(Row(r->get(), 0).i64(0));
  }

  static Result<std::optional<std::int64_t>> getState(Connection& c, std::string_view key,
                                                      Deadline deadline) {
    Params p;
    // The key column is TEXT, yet bytes() works: the prepared statement sets the type, and text in
    // binary form is just its bytes.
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
    // libpq gives the count as text, and as an empty string for statements without one, which
    // reads as 0.
    return std::strtoll(PQcmdTuples(r->get()), nullptr, 10);
  }

  // The last node id of the slice that starts behind AFTER. With 100 nodes per step the offset is
  // 99, so the 100th id comes back, or kLastKey if fewer remain. If exactly 100 remain, that id is
  // returned and one more, empty slice follows.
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

  // What the catalog says of the partitions: the hours that have theirs, the first hour after
  // a migrated database's partition, and the pairs (with or without their disks' partition).
  struct Partitions {
    std::set<std::int64_t> hours;
    std::optional<std::int64_t> before;
    std::map<std::pair<bool, std::int64_t>, std::pair<bool, bool>> pairs;  // reports, disks
  };

  Result<void> listPartitions(Connection& c, Deadline deadline) {
    auto rows = c.single(kListPartitionsSql, deadline);
    if (!rows) return Error{rows.error()};
    Partitions found;
    for (int i = 0; i < PQntuples(rows->get()); ++i) {
      const std::string_view table = PQgetvalue(rows->get(), i, 0);
      std::string name = PQgetvalue(rows->get(), i, 1);
      const bool disks = table == "disks";
      if (disks && name.starts_with("disks_")) name.replace(0, 6, "reports_");
      const auto p = parseReportsPartition(name);
      if (!p) continue;
      auto& pair = found.pairs[{p->before, p->hour}];
      (disks ? pair.second : pair.first) = true;
      if (disks) continue;
      if (p->before) {
        found.before = p->hour;
      } else {
        found.hours.insert(p->hour);
      }
    }
    auto cutoff = getState(c, kStateRawCutoff, deadline);
    if (!cutoff) return Error{cutoff.error()};
    partitions_ = std::move(found);
    cutoff_ = *cutoff;
    listed_ = true;
    return {};
  }

  // Whether reports of HOUR have a place other than the kept partition, or need none: an hour
  // wholly before the raw window would be dropped again at once, and its reports count as
  // deleted unless one is its node's latest.
  bool needsNoPartition(std::int64_t hour) const {
    if (partitions_.hours.count(hour) > 0) return true;
    if (partitions_.before && hour < *partitions_.before) return true;
    return cutoff_ && wholeBefore(ReportPartition{false, hour}, *cutoff_);
  }

  // Takes the partition lock for the transaction open on C, its wait bounded like those of the
  // changes that follow for the tables' locks: a writer or maintenance step behind another
  // collector's partition change gives way (its batch goes to the kept partition, the step is
  // tried again) rather than waiting out the store's time limit with its batch held.
  static Result<void> lockPartitions(Connection& c, Deadline deadline) {
    const std::string sql =
        "SET LOCAL lock_timeout = " + std::to_string(kPartitionLockWait.count()) +
        "; SELECT pg_advisory_xact_lock(" + std::to_string(kPartitionLock) + ")";
    return c.command(sql.c_str(), deadline);
  }

  // Creates the partitions of HOURS that are missing, within the transaction open on C, under
  // the partition lock: the number created.
  Result<int> createHours(Connection& c, const std::vector<std::int64_t>& hours,
                          Deadline deadline) {
    if (auto r = lockPartitions(c, deadline); !r) return Error{r.error()};
    if (auto r = listPartitions(c, deadline); !r) return Error{r.error()};
    int made = 0;
    for (const std::int64_t hour : hours) {
      if (needsNoPartition(hour)) continue;
      auto kept = c.single(keptRowsOfHourSql(hour).c_str(), deadline);
      if (!kept) return Error{kept.error()};
      const bool moving = std::string_view(PQgetvalue(kept->get(), 0, 0)) == "t";
      const std::string sql =
          moving ? createPartitionsMovingKeptSql(hour) : createPartitionsSql(hour);
      if (auto r = c.command(sql.c_str(), deadline); !r) {
        return failure("cannot add the partitions of hour " + std::to_string(hour), r.error());
      }
      ++made;
    }
    if (auto r = c.command("SET LOCAL lock_timeout = DEFAULT", deadline); !r)
      return Error{r.error()};
    return made;
  }

  // The hours of the batch that have no partition get theirs first, in a transaction of their
  // own. When that fails short of the connection (it gave way to long readers), the reports go
  // to the kept partition, and the hour is tried again a second later.
  Result<void> ensureHoursOf(Connection& c, Deadline deadline) {
    if (!listed_) {
      if (auto r = listPartitions(c, deadline); !r) return r;
    }
    std::vector<std::int64_t> missing;
    for (const Report* r : plan_.order()) {
      const std::int64_t hour = partitionHour(r->receivedAt);
      if (needsNoPartition(hour) ||
          std::find(missing.begin(), missing.end(), hour) != missing.end())
        continue;
      const auto tried = triedHours_.find(hour);
      if (tried != triedHours_.end() && Clock::now() - tried->second < std::chrono::seconds(1))
        continue;
      missing.push_back(hour);
    }
    if (missing.empty()) return {};
    auto made = [&]() -> Result<int> {
      if (auto r = c.command("BEGIN", deadline); !r) return Error{r.error()};
      auto n = createHours(c, missing, deadline);
      if (!n) return n;
      if (auto r = c.command("COMMIT", deadline); !r) return Error{r.error()};
      return n;
    }();
    if (made) {
      for (const std::int64_t hour : missing) {
        partitions_.hours.insert(hour);
        triedHours_.erase(hour);
      }
      return {};
    }
    if (c.broken()) return Error{made.error()};
    c.rollbackIfOpen(deadline);
    for (const std::int64_t hour : missing) triedHours_[hour] = Clock::now();
    return {};
  }

  // The start of the raw window as the readers see it, partitions ahead of need (this hour's
  // and the next), and one partition pair dropped once its whole hour is past that start.
  Result<bool> partitionStep(Connection& c, Nanos now, MaintenanceStep& step, Deadline deadline) {
    if (auto r = listPartitions(c, deadline); !r) return Error{r.error()};
    auto minuteState = getState(c, kStateRollupMinute, deadline);
    if (!minuteState) return Error{minuteState.error()};
    if (*minuteState) {
      // Raw reports go only once rolled up, as on SQLite.
      const Nanos cutoff =
          std::min(minusSaturated(now, options_.retention.raw), minuteStart(**minuteState));
      if (cutoff_ != cutoff) {
        if (auto r = setState(c, kStateRawCutoff, cutoff, deadline); !r) return Error{r.error()};
        cutoff_ = cutoff;
      }
    }
    std::vector<std::int64_t> ahead;
    for (const std::int64_t hour : {partitionHour(now), partitionHour(now) + 1}) {
      if (hourInRange(hour) && !needsNoPartition(hour)) ahead.push_back(hour);
    }
    if (!ahead.empty()) {
      auto made = createHours(c, ahead, deadline);
      if (!made) return Error{made.error()};
      if (*made > 0) return true;
    }
    if (!cutoff_) return false;
    const Nanos cutoff = *cutoff_;
    for (const auto& [key, present] : partitions_.pairs) {
      const ReportPartition p{key.first, key.second};
      if (!wholeBefore(p, cutoff)) continue;
      if (auto r = lockPartitions(c, deadline); !r) return Error{r.error()};
      const std::string sql = present.first ? dropPartitionsSql(p, present.second)
                                            : "DROP TABLE " + disksPartitionName(p);
      if (auto r = c.command(sql.c_str(), deadline); !r) {
        return failure("cannot drop partition " + reportsPartitionName(p), r.error());
      }
      if (auto r = c.command("SET LOCAL lock_timeout = DEFAULT", deadline); !r)
        return Error{r.error()};
      ++step.droppedPartitions;
      listed_ = false;  // listed again before the next batch
      return true;
    }
    return false;
  }

  // Fills the statements of a batch from its plan: the runs' node_ids and first arrivals for the
  // first, then arrays of the runs, the reports and their disk entries (see kBatchAppend).
  void batchParams(Params& nodes, Params& batch) {
    const auto& order = plan_.order();
    const auto& runs = plan_.runs();
    const std::size_t k = runs.size(), n = order.size();
    auto idOf = [&](std::size_t i, std::string& out) {
      return Params::element(out, std::string_view(order[runs[i].begin]->status.NodeID));
    };
    auto firstAt = [&](std::size_t i, std::string& out) {
      return Params::element(out, runs[i].firstAt);
    };
    nodes.array(kBytea, k, idOf).array(kInt8, k, firstAt);
    batch.array(kBytea, k, idOf)
        .array(kInt8, k, firstAt)
        .array(
            kInt8, k,
            [&](std::size_t i, std::string& out) { return Params::element(out, runs[i].lastAt); })
        .array(kBytea, k,
               [&](std::size_t i, std::string& out) {
                 return Params::element(out,
                                        std::string_view(order[runs[i].end - 1]->status.Height));
               })
        .array(kInt8, k,
               [&](std::size_t i, std::string& out) {
                 return Params::element(out, runs[i].heightChangedWithin);
               })
        .array(kInt8, k, [&](std::size_t i, std::string& out) {
          return Params::element(out, static_cast<std::int64_t>(runs[i].end));  // 1-based
        });
    runOf_.resize(n);
    for (std::size_t r = 0; r < k; ++r) {
      for (std::size_t i = runs[r].begin; i < runs[r].end; ++i) runOf_[i] = r + 1;
    }
    auto each = [&](auto value) {
      return [&, value](std::size_t i, std::string& out) {
        return Params::element(out, value(*order[i]));
      };
    };
    auto i64 = [&](auto value) { batch.array(kInt8, n, each(value)); };
    auto f64 = [&](auto value) { batch.array(kFloat8, n, each(value)); };
    auto bytes = [&](auto value) { batch.array(kBytea, n, each(value)); };
    batch.array(kInt8, n, [&](std::size_t i, std::string& out) {
      return Params::element(out, static_cast<std::int64_t>(runOf_[i]));
    });
    i64([](const Report& r) { return firstIdOf(partitionHour(r.receivedAt)); });
    i64([](const Report& r) { return r.receivedAt; });
    f64([](const Report& r) { return r.status.CPUUsage; });
    f64([](const Report& r) { return r.status.MemoryUsage; });
    i64([](const Report& r) { return toStored(r.status.MemoryTotal); });
    i64([](const Report& r) { return toStored(r.status.MemoryFree); });
    bytes([](const Report& r) { return std::string_view(r.status.PrivateIP); });
    bytes([](const Report& r) { return std::string_view(r.status.PublicIP); });
    bytes([](const Report& r) { return std::string_view(r.status.Height); });
    i64([](const Report& r) { return toStored(heightNumber(r.status.Height)); });
    i64([](const Report& r) { return r.status.Timestamp.unixSeconds; });
    i64([](const Report& r) { return std::int64_t{r.status.Timestamp.nanos}; });
    i64([](const Report& r) { return std::int64_t{r.status.Timestamp.offsetSeconds}; });
    i64([](const Report& r) { return r.status.LastHeartbeat.unixSeconds; });
    i64([](const Report& r) { return std::int64_t{r.status.LastHeartbeat.nanos}; });
    i64([](const Report& r) { return std::int64_t{r.status.LastHeartbeat.offsetSeconds}; });
    bytes([](const Report& r) { return std::string_view(r.body); });
    disks_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = order[i]->status.DiskInfos;
      for (std::size_t seq = 0; seq < d.size(); ++seq) disks_.push_back({i + 1, seq, &d[seq]});
    }
    const std::size_t m = disks_.size();
    auto disk = [&](auto value) {
      return [&, value](std::size_t i, std::string& out) {
        return Params::element(out, value(disks_[i]));
      };
    };
    batch
        .array(kInt8, m, disk([](const DiskRow& d) { return static_cast<std::int64_t>(d.report); }))
        .array(kInt8, m, disk([](const DiskRow& d) { return static_cast<std::int64_t>(d.seq); }))
        .array(kBytea, m, disk([](const DiskRow& d) { return std::string_view(d.disk->Path); }))
        .array(kFloat8, m, disk([](const DiskRow& d) { return d.disk->UsedPercent; }))
        .array(kInt8, m, disk([](const DiskRow& d) { return toStored(d.disk->Total); }))
        .array(kInt8, m, disk([](const DiskRow& d) { return toStored(d.disk->Free); }));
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
    // The kept partition holds each node's latest report of hours dropped; once the node has
    // reported again, the old one goes as the partition would have gone.
    if (cutoff_) {
      Params p;
      p.i64(sweepCursor_).i64(*upper).i64(*cutoff_);
      auto r = c.exec(kDeleteKept, p, deadline);
      if (!r) return Error{r.error()};
      step.deletedReports = Row(r->get(), 0).i64(0);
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
    Params silences;
    silences.i64(rollupCutoff);
    if (auto n = change(c, kDeleteOldSilences, silences, deadline); !n) return Error{n.error()};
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

  static constexpr std::size_t kWriters = 2;
  std::array<std::unique_ptr<Connection>, kWriters> writers_;
  // The batches begun and not yet ended, oldest first: the writer each went out on.
  struct InFlight {
    std::size_t writer = 0;
    Deadline deadline;
    std::size_t reports = 0;
  };
  std::deque<InFlight> inFlight_;
  std::size_t nextWriter_ = 0;
  Clock::time_point lastConnectFailure_{};
  std::optional<std::string> lastConnectError_;
  BatchPlan plan_;
  // A batch's disk entries: the report's place in the batch (from 1), the entry's in the report.
  struct DiskRow {
    std::size_t report;
    std::size_t seq;
    const DiskInfo* disk;
  };
  std::vector<DiskRow> disks_;
  std::vector<std::size_t> runOf_;  // each report's run, from 1
  Partitions partitions_;
  bool listed_ = false;
  std::optional<Nanos> cutoff_;  // the start of the raw window as last written
  // Hours whose partitions could not be made, and when that was tried.
  std::map<std::int64_t, Clock::time_point> triedHours_;
  std::int64_t sweepCursor_ = 0;
  std::optional<Nanos> lastSweep_;  // when the last sweep ended
  std::optional<Nanos> lastForgetCheck_;
  bool forgetDue_ = false;  // the last check forgot a whole chunk

  std::mutex changesMutex_;  // one operator change at a time
  // Guards idle_ alone. A borrowed connection is out of the list and belongs to its reader.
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
      // p%40ss becomes p@ss. A percent sign without two hex digits behind it is kept as it is.
      if (raw[i] == '%' && i + 2 < raw.size() &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        decoded += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        decoded += raw[i];
      }
    }
    // Added only if decoding changed something, so a plain password is listed once.
    if (decoded != raw && !decoded.empty()) out.push_back(std::move(decoded));
  };
  // The URL must contain a scheme followed by ://, as the result of find() is used without a
  // check.
  const std::size_t start = url.find("://") + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  // The last @ ends the user information, so one written unescaped in the password stays part of
  // it: u:a@b@host gives a@b.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first colon ends the user name, and later ones belong to the password: u:a:b gives a:b.
    const std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) add(userinfo.substr(colon + 1));
  }
  std::size_t query = url.find('?');
  while (query != std::string_view::npos) {
    const std::size_t next = url.find('&', query + 1);
    // QUERY stands on the ? or & before the parameter, so the text starts one behind it and runs
    // to the next & or to the end.
    std::string_view param = url.substr(
        query + 1, next == std::string_view::npos ? std::string_view::npos : next - query - 1);
    const std::size_t hash = param.find('#');
    if (hash != std::string_view::npos) param = param.substr(0, hash);
    // The loop goes on after a match, so each password parameter is collected, not just the first.
    if (param.starts_with("password=")) add(param.substr(9));
    query = next;
  }
  return out;
}

}  // namespace detail

Result<std::unique_ptr<ReportStore>> openPostgresStore(std::string_view url,
                                                       const StoreOptions& options) {
  auto store = std::make_unique<PostgresStore>(std::string(url), options);
  // On failure the store is destroyed on return, and the error names the database by its shown
  // form, not by the URL.
  if (auto r = store->start(); !r) {
    return failure("cannot open PostgreSQL database " + quote(store->shownName()), r.error());
  }
  return std::unique_ptr<ReportStore>(std::move(store));
}

}  // namespace nodeagent::store

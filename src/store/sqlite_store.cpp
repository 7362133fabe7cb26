/*
 * Keeps node reports, their disks, per-minute roll-ups, forgotten nodes and silences in one SQLite
 * database behind the ReportStore interface. Appends, maintenance and migrations go through one
 * writer connection; forgets and silences use a second one under a mutex, and reads borrow pooled
 * connections, each inside one snapshot. Connections prepare their statements on first use, and a
 * Query lends a statement out for a single run. Commits on the writer wake a separate thread that
 * checkpoints the log. The writer must be opened first, since it creates the file and turns on
 * write-ahead logging, and migrations run before the store is handed out.
 */
#include "store/sqlite_store.hpp"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "store/alert_store.hpp"
#include "store/store_internal.hpp"
#include "types/text.hpp"

namespace nodeagent::store {
namespace {

using namespace detail;

// sqlite3_close_v2 puts off the real close while statements are still open, though Connection
// finalizes its own first.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

// Statements must be finalized, not just reset, before their connection can fully close; owning
// them through this deleter ties that to scope.
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Version 1. Texts are stored as given (bound with their length, never read as C strings), so
// any bytes survive; unsigned figures are stored bit for bit in signed columns; a NaN figure
// is NULL.
constexpr const char* kMigration1 = R"sql(
CREATE TABLE nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id TEXT NOT NULL UNIQUE,
  first_seen INTEGER NOT NULL,
  last_received_at INTEGER,
  last_report_id INTEGER,
  height TEXT,
  height_changed_at INTEGER
);
CREATE TABLE reports (
  id INTEGER PRIMARY KEY,
  node INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  cpu_usage REAL,
  memory_usage REAL,
  memory_total INTEGER NOT NULL,
  memory_free INTEGER NOT NULL,
  private_ip TEXT NOT NULL,
  public_ip TEXT NOT NULL,
  height TEXT NOT NULL,
  height_num INTEGER,
  ts_seconds INTEGER NOT NULL,
  ts_nanos INTEGER NOT NULL,
  ts_offset INTEGER NOT NULL,
  hb_seconds INTEGER NOT NULL,
  hb_nanos INTEGER NOT NULL,
  hb_offset INTEGER NOT NULL,
  body BLOB NOT NULL
);
CREATE INDEX reports_by_node ON reports (node, received_at);
CREATE INDEX reports_by_time ON reports (received_at);
CREATE TABLE disks (
  report_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  path TEXT NOT NULL,
  used_percent REAL,
  total INTEGER NOT NULL,
  free INTEGER NOT NULL,
  PRIMARY KEY (report_id, seq)
) WITHOUT ROWID;
CREATE TABLE rollups (
  node INTEGER NOT NULL,
  minute INTEGER NOT NULL,
  reports INTEGER NOT NULL,
  cpu_min REAL, cpu_mean REAL, cpu_max REAL,
  mem_min REAL, mem_mean REAL, mem_max REAL,
  total_min REAL, total_mean REAL, total_max REAL,
  free_min REAL, free_mean REAL, free_max REAL,
  height TEXT NOT NULL,
  height_num INTEGER,
  PRIMARY KEY (node, minute)
) WITHOUT ROWID;
CREATE TABLE disk_rollups (
  node INTEGER NOT NULL,
  minute INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  path TEXT NOT NULL,
  reports INTEGER NOT NULL,
  used_min REAL, used_mean REAL, used_max REAL,
  total_min REAL, total_mean REAL, total_max REAL,
  free_min REAL, free_mean REAL, free_max REAL,
  PRIMARY KEY (node, minute, seq)
) WITHOUT ROWID;
CREATE TABLE store_state (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// Version 4 partitions PostgreSQL's raw reports by the hour; SQLite deletes old reports row by
// row, as before, and keeps its tables as they are (the version is shared by both engines).
constexpr const char* kPartitionsMigrationSqlite = "SELECT 1";

// One schema step. The SQL may hold several statements, because migrate() passes it to
// sqlite3_exec, which runs them all.
struct Migration {
  std::int64_t version;
  const char* sql;
};
// Applied in this order, skipping versions the database already has: a database at version 2 runs
// 3, 4 and 5. Editing an entry doesn't reach databases that are already past it, so a schema
// change needs a new entry at the end.
constexpr std::array<Migration, 5> kMigrations = {{{1, kMigration1},
                                                   {2, detail::kAlertsMigrationSqlite},
                                                   {3, detail::kNoticesMigrationSqlite},
                                                   {4, kPartitionsMigrationSqlite},
                                                   {5, detail::kForgetAndSilencesMigrationSqlite}}};
// Catches at compile time a schema version raised without its migration, or the reverse; migrate()
// records kSchemaVersion, not the version of the last entry it ran.
static_assert(kMigrations.back().version == kSchemaVersion);

// Each value is an index into both statementTexts() and a connection's prepared statements.
// kStmtCount sizes those arrays and must stay last, and a new statement needs its text filled in
// below.
enum Stmt : std::size_t {
  kBegin,
  kBeginRead,
  kCommit,
  kRollback,
  kNodeFind,
  kNodeInsert,
  kReportInsert,
  kDiskInsert,
  kNodeUpdate,
  kStateGet,
  kStateSet,
  kFirstArrivalFrom,
  kNodeUpper,
  kRollupReports,
  kRollupDisks,
  kDeleteRawDisks,
  kDeleteRawReports,
  kDeleteRollups,
  kDeleteDiskRollups,
  kDeleteSilentDisks,
  kDeleteSilentReports,
  kDeleteSilentRollups,
  kDeleteSilentDiskRollups,
  kDeleteSilentNodes,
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
  kForgetDisks,
  kForgetReports,
  kForgetRollups,
  kForgetDiskRollups,
  kForgetSilent,
  kForgotten,
  kSilences,
  kSilencePut,
  kDeleteOldSilences,
  kReportedMinutes,
  kNodeReportedMinutes,
  kStmtCount
};

// Nodes without a report for the whole roll-up window.
constexpr const char* kSilentNodes =
    "SELECT id FROM nodes WHERE last_received_at < ?1 ORDER BY id LIMIT ?2";

// Builds the texts once, on first call. Initialization of a function-local static is thread-safe,
// so connections on different threads can share the array, which is read but not changed
// afterwards.
const std::array<std::string, kStmtCount>& statementTexts() {
  static const std::array<std::string, kStmtCount> texts = [] {
    std::array<std::string, kStmtCount> t;
    // IMMEDIATE takes the write lock up front, so waiting for another writing connection happens
    // here under the busy timeout. A plain BEGIN that read first could fail later, when it tried
    // to turn its old snapshot into a write.
    t[kBegin] = "BEGIN IMMEDIATE";
    // Takes no write lock; the snapshot is fixed at the first read, and later queries in the
    // transaction see the same state.
    t[kBeginRead] = "BEGIN";
    t[kCommit] = "COMMIT";
    t[kRollback] = "ROLLBACK";
    t[kNodeFind] = "SELECT id FROM nodes WHERE node_id = ?1";
    t[kNodeInsert] = "INSERT INTO nodes (node_id, first_seen) VALUES (?1, ?2)";
    // The seventeen parameters are numbered as appendRun() binds them, so a column added here
    // needs its bind there.
    t[kReportInsert] =
        "INSERT INTO reports (node, received_at, cpu_usage, memory_usage, memory_total, "
        "memory_free, private_ip, public_ip, height, height_num, ts_seconds, ts_nanos, ts_offset, "
        "hb_seconds, hb_nanos, hb_offset, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?15, ?16, ?17)";
    t[kDiskInsert] =
        "INSERT INTO disks (report_id, seq, path, used_percent, total, free) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
    // Set-clause expressions see the row as it was, so "height IS ?4" compares the old height.
    // The run's last report becomes the latest (see replacesLatest: the store's time is this
    // host's clock, julianday('now'), in nanoseconds since 1970).
    // A forgotten node (no latest report) that reports again is first seen anew.
    t[kNodeUpdate] =
        "UPDATE nodes SET first_seen = CASE WHEN last_report_id IS NULL THEN ?6 ELSE first_seen "
        "END, forgotten_at = NULL, last_report_id = ?2, last_received_at = ?3, height_changed_at = "
        "MIN(COALESCE(?5, CASE WHEN height IS ?4 THEN height_changed_at ELSE ?6 END), ?3), "
        "height = ?4 WHERE id = ?1 AND (last_received_at IS "
        "NULL OR last_received_at <= ?3 OR last_received_at > CAST((julianday('now') - 2440587.5) "
        "* "
        "86400000000000.0 AS INTEGER) + " +
        std::to_string(kClockStepLimit) + ")";
    t[kStateGet] = "SELECT value FROM store_state WHERE key = ?1";
    t[kStateSet] =
        "INSERT INTO store_state (key, value) VALUES (?1, ?2) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
    // min() without matching rows still returns one row, holding NULL, which rollupStep() has to
    // check for.
    t[kFirstArrivalFrom] = "SELECT min(received_at) FROM reports WHERE received_at >= ?1";
    // With ?2 = n - 1 this finds the n-th node after ?1, the end of a slice of n nodes. No row
    // means fewer than n are left.
    t[kNodeUpper] = "SELECT id FROM nodes WHERE id > ?1 ORDER BY id LIMIT 1 OFFSET ?2";
    t[kRollupReports] = toSqlitePlaceholders(rollupReportsSql(false));
    t[kRollupDisks] = toSqlitePlaceholders(rollupDisksSql(false));
    // Picks the reports with the same subquery as the next statement, so it must run first: once
    // the reports are gone, the subquery no longer finds them and their disk rows would stay
    // behind.
    t[kDeleteRawDisks] =
        toSqlitePlaceholders("DELETE FROM disks WHERE report_id IN (" + oldReportsSql() + ")");
    t[kDeleteRawReports] =
        toSqlitePlaceholders("DELETE FROM reports WHERE id IN (" + oldReportsSql() + ")");
    t[kDeleteRollups] = toSqlitePlaceholders(deleteRollupsSql(false, "rollups"));
    t[kDeleteDiskRollups] = toSqlitePlaceholders(deleteRollupsSql(false, "disk_rollups"));
    // The five silent-node deletes each evaluate kSilentNodes again and agree on the nodes only
    // while the nodes table is unchanged. Disks go before reports, through which they are found,
    // and nodes go last.
    t[kDeleteSilentDisks] =
        std::string(
            "DELETE FROM disks WHERE report_id IN (SELECT id FROM reports WHERE node IN (") +
        kSilentNodes + "))";
    t[kDeleteSilentReports] =
        std::string("DELETE FROM reports WHERE node IN (") + kSilentNodes + ")";
    t[kDeleteSilentRollups] =
        std::string("DELETE FROM rollups WHERE node IN (") + kSilentNodes + ")";
    t[kDeleteSilentDiskRollups] =
        std::string("DELETE FROM disk_rollups WHERE node IN (") + kSilentNodes + ")";
    t[kDeleteSilentNodes] = std::string("DELETE FROM nodes WHERE id IN (") + kSilentNodes + ")";
    // The inner join leaves out nodes without a latest report, forgotten ones among them.
    // latestOf() relies on the first four columns and reads the report from column 4 on, so
    // kLatestStates must keep the same layout.
    t[kLatest] = "SELECT n.node_id, n.first_seen, n.height_changed_at, r.id, " + kReportColumns +
                 " FROM nodes n JOIN reports r ON r.id = n.last_report_id ORDER BY n.node_id";
    t[kLatestStates] = "SELECT n.node_id, n.first_seen, n.height_changed_at, r.id, " +
                       reportColumnsWithoutBody(false) +
                       " FROM nodes n JOIN reports r ON r.id = n.last_report_id ORDER BY n.node_id";
    // CROSS JOIN keeps the nodes outside: one lookup per node, not a scan of every disk row.
    t[kLatestDisks] =
        "SELECT d.report_id, d.path, d.used_percent, d.total, d.free FROM nodes n "
        "CROSS JOIN disks d ON d.report_id = n.last_report_id ORDER BY d.report_id, d.seq";
    // The range includes ?2 and excludes ?3. The id breaks ties between equal arrival times, so
    // the limit cuts at the same report here and in kNodeReportDisks.
    t[kNodeReports] = "SELECT r.id, " + kReportColumns +
                      " FROM reports r WHERE r.node = ?1 AND r.received_at >= ?2 AND "
                      "r.received_at < ?3 ORDER BY r.received_at, r.id LIMIT ?4";
    // Repeats the range, order and limit of kNodeReports inside the subquery, so that it returns
    // the disks of those same reports. Change the two together.
    t[kNodeReportDisks] =
        "SELECT d.report_id, d.path, d.used_percent, d.total, d.free FROM (SELECT id FROM "
        "reports WHERE node = ?1 AND received_at >= ?2 AND received_at < ?3 ORDER BY "
        "received_at, id LIMIT ?4) r CROSS JOIN disks d ON d.report_id = r.id "
        "ORDER BY d.report_id, d.seq";
    t[kRawHistory] = toSqlitePlaceholders(rawHistorySql(false));
    t[kRawDiskHistory] = toSqlitePlaceholders(rawDiskHistorySql(false));
    t[kRollupHistory] = toSqlitePlaceholders(rollupHistorySql());
    t[kRollupDiskHistory] = toSqlitePlaceholders(rollupDiskHistorySql());
    // The forget: no latest report, no height, the arrival time moved up to the forget, so that
    // only a report arriving later becomes the node's latest (kNodeUpdate).
    const std::string forgotten =
        "UPDATE nodes SET forgotten_at = ?1, last_report_id = NULL, height = NULL, "
        "last_received_at = MAX(COALESCE(last_received_at, ?1), ?1) WHERE ";
    // Matches no row for a node that is unknown, already forgotten or without a latest report, so
    // forgetting twice changes nothing. The arrival time only moves forward: with 500 stored, a
    // forget at 600 writes 600 and one at 400 keeps 500.
    t[kNodeForget] =
        "UPDATE nodes SET forgotten_at = ?2, last_report_id = NULL, height = NULL, "
        "last_received_at = MAX(COALESCE(last_received_at, ?2), ?2) WHERE node_id = ?1 AND "
        "forgotten_at IS NULL AND last_report_id IS NOT NULL RETURNING id";
    t[kForgetDisks] =
        "DELETE FROM disks WHERE report_id IN (SELECT id FROM reports WHERE node = ?1)";
    t[kForgetReports] = "DELETE FROM reports WHERE node = ?1";
    t[kForgetRollups] = "DELETE FROM rollups WHERE node = ?1";
    t[kForgetDiskRollups] = "DELETE FROM disk_rollups WHERE node = ?1";
    // Takes ?1 as the time of the forget, ?2 as the silence cutoff and ?3 as the chunk size.
    // RETURNING hands back the names, so the caller can report who was forgotten without a second
    // query.
    t[kForgetSilent] =
        forgotten +
        "id IN (SELECT id FROM nodes WHERE forgotten_at IS NULL AND last_report_id "
        "IS NOT NULL AND last_received_at < ?2 ORDER BY id LIMIT ?3) RETURNING node_id";
    t[kForgotten] =
        "SELECT node_id, forgotten_at FROM nodes WHERE forgotten_at IS NOT NULL AND "
        "forgotten_at >= ?1 ORDER BY node_id";
    t[kSilences] =
        "SELECT id, matchers, starts_at, ends_at, updated_at, created_by, comment FROM silences "
        "ORDER BY id";
    // Saving an id that exists replaces its whole row, whichever updated_at is newer; there is no
    // comparison of the two.
    t[kSilencePut] =
        "INSERT INTO silences (id, matchers, starts_at, ends_at, updated_at, created_by, comment) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO UPDATE SET matchers = "
        "excluded.matchers, starts_at = excluded.starts_at, ends_at = excluded.ends_at, "
        "updated_at = excluded.updated_at, created_by = excluded.created_by, comment = "
        "excluded.comment";
    t[kDeleteOldSilences] = "DELETE FROM silences WHERE ends_at < ?1";
    t[kReportedMinutes] = toSqlitePlaceholders(reportedMinutesSql(false, false));
    t[kNodeReportedMinutes] = toSqlitePlaceholders(reportedMinutesSql(false, true));
    return t;
  }();
  return texts;
}

// One use of a prepared statement: binds, steps, reads; resets the statement at scope end so
// that it holds no read snapshot and no parameter bytes afterwards.
class Query {
 public:
  // Borrows both pointers; the connection owns the statement and must outlive this object.
  Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // The source gives up its statement, so its destructor won't reset the one now in use here.
  // query() depends on this when its Query moves into a Result.
  Query(Query&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bindError_(other.bindError_) {}
  Query& operator=(Query&&) = delete;
  ~Query() {
    // Null after a move, when another Query is responsible for the statement.
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    // A reset alone keeps the bindings, and these may point at bytes of the caller that are about
    // to go away.
    sqlite3_clear_bindings(stmt_);
  }

  // Parameters count from 1 while the column readers below count from 0. Bind errors are kept for
  // step(), which lets the calls be chained.
  Query& bindInt(int i, std::int64_t v) {
    note(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  // An empty optional becomes NULL, as for a height without a number.
  Query& bindOptionalInt(int i, std::optional<std::int64_t> v) {
    note(v ? sqlite3_bind_int64(stmt_, i, *v) : sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // NaN has no stored form in SQLite, so it goes in as NULL, and f64() turns NULL back into NaN on
  // reading.
  Query& bindDouble(int i, double v) {
    note(std::isnan(v) ? sqlite3_bind_null(stmt_, i) : sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  // The statement only runs within this object's life, so the bytes need no copy.
  Query& bindText(int i, std::string_view v) {
    // SQLITE_STATIC keeps only the pointer, so the caller's bytes must stay put until the Query is
    // gone. A view with a null data pointer binds NULL, not an empty text.
    note(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
  }
  // Same lifetime rule as bindText(); the value is stored as a blob and has no text encoding.
  Query& bindBlob(int i, std::string_view v) {
    note(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_STATIC));
    return *this;
  }

  // True with a row to read, false when done.
  Result<bool> step() {
    // A failed bind surfaces here, before the statement runs with a missing parameter. The text
    // comes from the saved code, since later calls on the connection may have replaced its last
    // message.
    if (bindError_ != SQLITE_OK) return Error{sqlite3_errstr(bindError_)};
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Error{sqlite3_errmsg(db_)};
  }
  // One step completes an insert, update or delete without RETURNING. If the statement does yield
  // a row, that row is dropped.
  Result<void> run() {
    auto r = step();
    if (!r) return Error{r.error()};
    return {};
  }
  // Steps through every row, handing each to ROW.
  template <class Each>
  Result<void> forEach(Each&& each) {
    // The views a row gives out last only until the next step, so the callback must copy any bytes
    // it wants to keep.
    while (true) {
      auto r = step();
      if (!r) return Error{r.error()};
      if (!*r) return {};
      each(*this);
    }
  }

  bool isNull(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  std::int64_t i64(int c) const { return sqlite3_column_int64(stmt_, c); }
  // Without the NULL check SQLite would return 0.0, and an unknown figure would look like a
  // measured zero.
  double f64(int c) const {
    return isNull(c) ? std::numeric_limits<double>::quiet_NaN() : sqlite3_column_double(stmt_, c);
  }
  std::string_view bytes(int c) const {
    // Blob access hands text over as stored (no conversion in a UTF-8 database).
    const void* p = sqlite3_column_blob(stmt_, c);
    // The length is asked for after the pointer, the order SQLite prescribes, so it belongs to the
    // form just fetched.
    const int n = sqlite3_column_bytes(stmt_, c);
    // SQLite gives a null pointer for NULL and for a zero-length blob alike; both come out as an
    // empty view.
    return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
  }

 private:
  // Keeps the first failure, since later binds in the chain may succeed and would otherwise hide
  // it.
  void note(int rc) {
    if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bindError_ = SQLITE_OK;
};

// changes: the operator side's writes (forgets, silences), beside the writer's.
enum class Role { writer, reader, checkpointer, changes };

// One database handle with its prepared statements. It is opened without SQLite's own mutex, so
// two threads must not use the same Connection at once; the store sees to that with its locks, its
// pool or a thread of its own.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& path, Role role,
                                                  const StoreOptions& options) {
    sqlite3* raw = nullptr;
    // Only the writer may create the file, so the other roles fail if it isn't there yet. Readers
    // open read-write as well; query_only below is what stops them from changing data.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                      (role == Role::writer ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Taken over before the result is checked, because SQLite usually returns a handle even when
    // the open fails, and that handle has to be closed too.
    DbHandle db(raw);
    if (rc != SQLITE_OK) return Error{db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)};
    // SQLite reads the number as milliseconds: a call that meets another connection's lock retries
    // for that long before it fails as busy.
    sqlite3_busy_timeout(db.get(), static_cast<int>(options.timeout.count()));
    // Uses new because the constructor is private, out of reach of std::make_unique.
    auto c = std::unique_ptr<Connection>(new Connection(std::move(db)));
    if (role == Role::writer) {
      // WAL: readers never block the writer. FULL: every commit (one per batch) syncs the log
      // to the disk, so an acknowledged report survives a power loss, not only a killed
      // process (NORMAL would leave the last commits to the page cache until a checkpoint).
      // The checkpointer thread copies the log back into the file, not the writer.
      auto mode = c->scalarText("PRAGMA journal_mode=WAL");
      if (!mode) return Error{mode.error()};
      // SQLite doesn't report an error when it can't switch; it answers with the mode still in
      // force, so the answer itself has to be compared.
      if (*mode != "wal") {
        return Error{"cannot use write-ahead logging (journal mode stays " + *mode + ")"};
      }
      // An 8 MiB page cache: the writer's inserts land on a leaf of every node's reports, far
      // more pages than any cache of this size holds, so a larger one bought no rate under
      // load (10,000 nodes, 2,000 reports a second) and kept 8 MiB more resident.
      for (const char* pragma :
           {"PRAGMA synchronous=FULL", "PRAGMA cache_size=-8192",
            "PRAGMA journal_size_limit=67108864", "PRAGMA wal_autocheckpoint=0"}) {
        // A negative cache_size counts KiB, and the journal limit is 64 MiB. Turning off automatic
        // checkpoints clears the connection's log hook, so this must come before
        // Checkpointer::watch() installs its own.
        if (auto r = c->exec(pragma); !r) return Error{r.error()};
      }
    } else if (role == Role::checkpointer || role == Role::changes) {
      // A checkpoint syncs the database file before the log may be overwritten; an
      // operator's change is on the disk once answered, as a report is.
      if (auto r = c->exec("PRAGMA synchronous=FULL"); !r) return Error{r.error()};
    } else {
      // Makes SQLite refuse any statement on this connection that would change the database.
      if (auto r = c->exec("PRAGMA query_only=1"); !r) return Error{r.error()};
    }
    return c;
  }

  sqlite3* db() const { return db_.get(); }

  Result<void> exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db_.get());
      // The message is allocated by SQLite and must be released with its own function, once it has
      // been copied. A null pointer is accepted.
      sqlite3_free(message);
      return Error{std::move(text)};
    }
    return {};
  }

  // The first column of the first row of SQL as text (empty without a row).
  Result<std::string> scalarText(const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
      return Error{sqlite3_errmsg(db_.get())};
    }
    StmtHandle stmt(raw);
    // Declared after the statement's owner, so it is destroyed first and resets a statement that
    // still exists.
    Query q(db_.get(), stmt.get());
    auto row = q.step();
    if (!row) return Error{row.error()};
    // Copies the text while the row is still current; the view dies with the Query.
    return *row ? std::string(q.bytes(0)) : std::string();
  }

  // The prepared statement ID, prepared on first use and kept for the connection's life.
  Result<Query> query(Stmt id) {
    // Preparing on first use also means that tables made by a migration exist by the time a
    // statement naming them is compiled.
    if (!stmts_[id]) {
      const std::string& sql = statementTexts()[id];
      sqlite3_stmt* raw = nullptr;
      // The persistent flag tells SQLite that the statement will be kept for long, so it avoids
      // its small pool of fast memory.
      if (sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()),
                             SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        return Error{sqlite3_errmsg(db_.get())};
      }
      stmts_[id].reset(raw);
    }
    // There is one statement per id, so two live Query objects for the same id on one connection
    // would overwrite each other's bindings and rows. Let the first go out of scope before asking
    // again.
    return Query(db_.get(), stmts_[id].get());
  }

  // SQLite leaves autocommit mode while a transaction is open. Asking it beats keeping a flag,
  // because some failures, such as a full disk, can make it roll back by itself.
  bool inTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

 private:
  explicit Connection(DbHandle db) : db_(std::move(db)) {}
  DbHandle db_;
  // Declared after db_, so the statements are finalized before the handle is closed.
  std::array<StmtHandle, kStmtCount> stmts_;
};

// Runs statement ID to its end, its parameters set by BIND.
template <class Bind>
Result<void> run(Connection& c, Stmt id, Bind&& bind) {
  // The Query is local, so the statement is reset before this returns and can be run again at
  // once, as the insert loops do. Bytes captured by the binder need to live only for this call.
  auto q = c.query(id);
  if (!q) return Error{q.error()};
  bind(*q);
  return q->run();
}

Result<void> run(Connection& c, Stmt id) {
  return run(c, id, [](Query&) {});
}

// Copies the write-ahead log back into the database file on a thread of its own, once the
// log holds kCheckpointPages pages, so that no batch waits behind a checkpoint (PASSIVE: it
// never blocks the writer or a reader either).
class Checkpointer {
 public:
  // With 4 KiB pages this is about 4 MB of log.
  static constexpr int kCheckpointPages = 1000;

  explicit Checkpointer(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)) {
    // Started in the constructor's body, when the mutex, the condition and both flags have been
    // initialized.
    thread_ = std::thread([this] { run(); });
  }
  ~Checkpointer() {
    {
      // Setting the flag under the lock keeps the thread from missing it between testing its
      // condition and going to sleep. The join below waits for a checkpoint already under way, so
      // the connection isn't closed beneath it.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Watches the commits of WRITER.
  void watch(sqlite3* writer) {
    // SQLite calls the hook after a commit, on the committing thread, with the number of pages in
    // the log. A connection has one hook, and it keeps a bare pointer to this object, which must
    // therefore outlive the writer connection.
    sqlite3_wal_hook(
        writer,
        [](void* self, sqlite3*, const char*, int pages) {
          if (pages >= kCheckpointPages) static_cast<Checkpointer*>(self)->request();
          // Any other value would come back as the error of a commit that has already been made.
          return SQLITE_OK;
        },
        this);
  }

 private:
  // Called on the writer's thread. It sets a flag and returns, and several requests before the
  // thread wakes become one checkpoint.
  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    wake_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      // The condition also covers a request that came in while a checkpoint ran, which has no
      // waiter to notify.
      wake_.wait(lock, [&] { return stopping_ || requested_; });
      // Stopping wins over a pending request; the log stays valid without a checkpoint.
      if (stopping_) return;
      // Cleared before the checkpoint, not after: a commit made meanwhile can set it again and get
      // a checkpoint of its own.
      requested_ = false;
      // Released while copying, or the writer would wait in request() for the whole checkpoint.
      lock.unlock();
      // A failed checkpoint is tried again after the next commit; the log grows meanwhile.
      sqlite3_wal_checkpoint_v2(connection_->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
      lock.lock();
    }
  }

  std::unique_ptr<Connection> connection_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// append(), maintain(), checkWritable() and migrate() share the writer connection and its
// bookkeeping without a lock, so callers must not let them overlap. The other operations lock or
// pool their own connections and may run beside them.
class SqliteStore final : public ReportStore {
 public:
  SqliteStore(std::string path, StoreOptions options, std::unique_ptr<Connection> writer,
              std::unique_ptr<Checkpointer> checkpointer)
      : path_(std::move(path)),
        options_(std::move(options)),
        checkpointer_(std::move(checkpointer)),
        writer_(std::move(writer)) {
    checkpointer_->watch(writer_->db());
  }

  std::string_view engine() const override { return "sqlite"; }
  const std::string& shownName() const override { return path_; }

  // Brings the schema to kSchemaVersion in one transaction. SQLite covers table changes too, so a
  // failure part way leaves the database at its old version.
  Result<void> migrate() {
    Connection& c = *writer_;
    // The lock is taken before the version is read. If two processes start together, the second
    // waits, then finds the new version and has nothing to do.
    if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return r;
    auto result = [&]() -> Result<void> {
      if (auto r = c.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
          !r) {
        return r;
      }
      // An empty version table counts as version 0, so a new database runs every migration.
      auto found = c.scalarText("SELECT coalesce(max(version), 0) FROM schema_version");
      if (!found) return Error{found.error()};
      const std::int64_t version = std::strtoll(found->c_str(), nullptr, 10);
      // Refuses a schema it doesn't know instead of writing to it; the caller's rollback leaves
      // that database unchanged.
      if (version > kSchemaVersion) return Error{newerSchemaText(version)};
      for (const Migration& m : kMigrations) {
        if (m.version <= version) continue;
        if (auto r = c.exec(m.sql); !r) {
          return failure("migration to schema version " + std::to_string(m.version), r.error());
        }
      }
      if (version < kSchemaVersion) {
        // Replaces whatever rows there are, which keeps the table at a single one.
        const std::string set = "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
                                std::to_string(kSchemaVersion) + ")";
        if (auto r = c.exec(set.c_str()); !r) return r;
      }
      return c.exec("COMMIT");
    }();
    if (!result) rollback(c);
    return result;
  }

  // Stores the batch in one transaction: all reports or none, with one sync to disk for the lot.
  Result<void> append(std::span<const Report> reports) override {
    if (reports.empty()) return {};
    // Sorts the batch into runs, one stretch of order() per node, so the node lookup and update
    // happen once per run. The plan points into the caller's reports, which must last until this
    // returns.
    plan_.build(reports);
    Connection& c = *writer_;
    // The work sits in a lambda so that an early return from any step, the commit included,
    // reaches the one rollback below.
    auto result = [&]() -> Result<void> {
      if (auto r = run(c, kBegin); !r) return r;
      for (const NodeRun& nodeRun : plan_.runs()) {
        if (auto r = appendRun(c, nodeRun); !r) return r;
      }
      return run(c, kCommit);
    }();
    if (!result) {
      rollback(c);
      return failure("cannot store " + std::to_string(reports.size()) +
                         (reports.size() == 1 ? " report in " : " reports in ") + described(),
                     result.error());
    }
    return {};
  }

  // Does at most one chunk of work per call, in its own transaction, so appends get their turn in
  // between. The caller repeats while step.more is set.
  Result<MaintenanceStep> maintain(Nanos now) override {
    MaintenanceStep step;
    Connection& c = *writer_;
    auto result = [&]() -> Result<void> {
      if (auto r = run(c, kBegin); !r) return r;
      auto did = forgetSilentStep(c, now, step);
      // Each step runs if those before it found nothing to do. Roll-ups come before the raw
      // deletion, which may go no further than the roll-ups have reached.
      if (did && !*did) did = rollupStep(c, now, step);
      if (did && !*did) did = deleteRawStep(c, now, step);
      if (did && !*did) did = sweepStep(c, now, step);
      if (!did) return Error{did.error()};
      step.more = *did;
      return run(c, kCommit);
    }();
    if (!result) {
      rollback(c);
      // The cursor lives in memory and isn't undone by the rollback, so the sweep starts over from
      // the first node instead of passing over a slice whose deletes were lost.
      sweepCursor_ = 0;
      return failure("maintenance of " + described(), result.error());
    }
    return step;
  }

  // Proves writability by committing a real row, which needs the write lock and the log on disk
  // just as a batch does. The same key is overwritten each time, so probes don't pile up.
  Result<void> checkWritable(Nanos now) override {
    Connection& c = *writer_;
    auto result = [&]() -> Result<void> {
      if (auto r = run(c, kBegin); !r) return r;
      if (auto r = setState(c, kStateProbe, now); !r) return r;
      return run(c, kCommit);
    }();
    if (!result) {
      rollback(c);
      return failure("cannot write to " + described(), result.error());
    }
    return {};
  }

  // Returns false, without an error, if there was no such node to forget. The node row itself
  // stays, marked as forgotten.
  Result<bool> forget(std::string_view nodeId, Nanos now, ForgottenHistory history) override {
    bool found = false;
    auto result = withChanges([&](Connection& c) -> Result<void> {
      auto q = c.query(kNodeForget);
      if (!q) return Error{q.error()};
      q->bindText(1, nodeId).bindInt(2, now);
      auto row = q->step();
      if (!row) return Error{row.error()};
      if (!*row) return {};
      found = true;
      // Read before the next step, which leaves the row. That step then runs the update to its end
      // before the deletes and the commit follow.
      const std::int64_t node = q->i64(0);
      if (auto done = q->step(); !done) return Error{done.error()};
      if (history == ForgottenHistory::keep) return {};
      // Disks come first, because they are found through the node's reports.
      for (Stmt id : {kForgetDisks, kForgetReports, kForgetRollups, kForgetDiskRollups}) {
        if (auto r = run(c, id, [&](Query& d) { d.bindInt(1, node); }); !r) return r;
      }
      return {};
    });
    if (!result)
      return failure("cannot forget node " + quote(nodeId) + " in " + described(), result.error());
    return found;
  }

  // All silences go in together or not at all; with an id twice in the list, the later one stands.
  Result<void> saveSilences(std::span<const StoredSilence> silences) override {
    auto result = withChanges([&](Connection& c) -> Result<void> {
      for (const StoredSilence& s : silences) {
        auto r = run(c, kSilencePut, [&](Query& q) {
          q.bindText(1, s.id)
              .bindText(2, s.matchers)
              .bindInt(3, s.startsAt)
              .bindInt(4, s.endsAt)
              .bindInt(5, s.updatedAt)
              .bindText(6, s.createdBy)
              .bindText(7, s.comment);
        });
        if (!r) return r;
      }
      return {};
    });
    if (!result) return failure("cannot store silences in " + described(), result.error());
    return {};
  }

  Result<std::vector<ForgottenNode>> forgotten(Nanos since) override {
    std::vector<ForgottenNode> out;
    auto result = withReader([&](Connection& c) -> Result<void> {
      auto q = c.query(kForgotten);
      if (!q) return Error{q.error()};
      q->bindInt(1, since);
      return q->forEach([&](const Query& row) {
        out.push_back({std::string(row.bytes(0)), row.i64(1)});
      });
    });
    if (!result)
      return failure("cannot read the forgotten nodes from " + described(), result.error());
    return out;
  }

  // The columns fill StoredSilence by position, so the select list of kSilences and the order of
  // the struct's fields must stay in step.
  Result<std::vector<StoredSilence>> silences() override {
    std::vector<StoredSilence> out;
    auto result = withReader([&](Connection& c) -> Result<void> {
      auto q = c.query(kSilences);
      if (!q) return Error{q.error()};
      return q->forEach([&](const Query& row) {
        out.push_back({std::string(row.bytes(0)), std::string(row.bytes(1)), row.i64(2), row.i64(3),
                       row.i64(4), std::string(row.bytes(5)), std::string(row.bytes(6))});
      });
    });
    if (!result) return failure("cannot read the silences from " + described(), result.error());
    return out;
  }

  Result<std::vector<NodeState>> latest() override { return latestOf(kLatest); }
  Result<std::vector<NodeState>> latestStates() override { return latestOf(kLatestStates); }

  // Reads the reports first and then hangs the disks on them by report id. withReader() keeps both
  // queries on one snapshot, so a batch committed in between can't pair a node with the disks of
  // another report.
  Result<std::vector<NodeState>> latestOf(Stmt statement) {
    std::vector<NodeState> nodes;
    auto result = withReader([&](Connection& c) -> Result<void> {
      // Maps to positions and not to pointers, because the vector moves its elements as it grows.
      std::unordered_map<std::int64_t, std::size_t> byReport;
      auto q = c.query(statement);
      if (!q) return Error{q.error()};
      auto r = q->forEach([&](const Query& row) {
        NodeState& n = nodes.emplace_back();
        n.latest.status.NodeID = row.bytes(0);
        n.firstSeen = row.i64(1);
        n.heightChangedAt = row.i64(2);
        byReport.emplace(row.i64(3), nodes.size() - 1);
        readReport(row, 4, n.latest);
      });
      if (!r) return r;
      auto d = c.query(kLatestDisks);
      if (!d) return Error{d.error()};
      return d->forEach([&](const Query& row) {
        const auto it = byReport.find(row.i64(0));
        if (it != byReport.end())
          nodes[it->second].latest.status.DiskInfos.push_back(readDisk(row, 1));
      });
    });
    if (!result)
      return failure("cannot read the latest reports from " + described(), result.error());
    return nodes;
  }

  Result<std::vector<Report>> reports(std::string_view nodeId, Nanos from, Nanos to,
                                      std::size_t limit) override {
    // The limit is cut before the cast: the largest std::size_t would become -1, which SQLite
    // takes as no limit.
    const auto n = static_cast<std::int64_t>(std::min(limit, kMaxPointsLimit));
    std::vector<Report> out;
    auto result = withReader([&](Connection& c) -> Result<void> {
      auto key = findNode(c, nodeId);
      if (!key) return Error{key.error()};
      // An unknown node gives an empty list, not an error.
      if (!*key) return {};
      std::unordered_map<std::int64_t, std::size_t> byReport;
      auto q = c.query(kNodeReports);
      if (!q) return Error{q.error()};
      q->bindInt(1, **key).bindInt(2, from).bindInt(3, to).bindInt(4, n);
      auto r = q->forEach([&](const Query& row) {
        Report& report = out.emplace_back();
        report.status.NodeID = nodeId;
        byReport.emplace(row.i64(0), out.size() - 1);
        readReport(row, 1, report);
      });
      if (!r) return r;
      auto d = c.query(kNodeReportDisks);
      if (!d) return Error{d.error()};
      // Must match the values bound above, or the limit would pick other reports than those
      // already read.
      d->bindInt(1, **key).bindInt(2, from).bindInt(3, to).bindInt(4, n);
      return d->forEach([&](const Query& row) {
        const auto it = byReport.find(row.i64(0));
        if (it != byReport.end()) out[it->second].status.DiskInfos.push_back(readDisk(row, 1));
      });
    });
    if (!result) return failure("cannot read reports from " + described(), result.error());
    return out;
  }

  // Empty when the node is unknown, which differs from a History without points for a known node
  // in a quiet range.
  Result<std::optional<History>> history(const HistoryQuery& query) override {
    // A request for 0 or 1 points is raised to 2, and one above the limit is lowered to it.
    const std::size_t maxPoints = std::clamp<std::size_t>(query.maxPoints, 2, kMaxPointsLimit);
    std::optional<History> out;
    auto result = withReader([&](Connection& c) -> Result<void> {
      auto key = findNode(c, query.nodeId);
      if (!key) return Error{key.error()};
      if (!*key) return {};
      History h;
      h.resolution = query.resolution;
      auto r = query.resolution == Resolution::raw ? rawHistory(c, **key, query, maxPoints, h)
                                                   : rollupHistory(c, **key, query, maxPoints, h);
      if (!r) return r;
      // Handed over once every query has succeeded, so no half-filled history gets out.
      out = std::move(h);
      return {};
    });
    if (!result) return failure("cannot read the history from " + described(), result.error());
    return out;
  }

  Result<std::vector<ReportedMinutes>> reportedMinutes(
      Nanos from, Nanos to, std::optional<std::string_view> nodeId) override {
    std::vector<ReportedMinutes> out;
    auto result = withReader([&](Connection& c) -> Result<void> {
      // Read in the same snapshot as the counts, so the place where roll-ups end and raw reports
      // take over fits the rows in both tables even if maintenance commits meanwhile.
      auto rolledUp = getState(c, kStateRollupMinute);
      if (!rolledUp) return Error{rolledUp.error()};
      const MinuteSplit split = splitAtRollups(from, to, *rolledUp);
      auto q = c.query(nodeId ? kNodeReportedMinutes : kReportedMinutes);
      if (!q) return Error{q.error()};
      q->bindInt(1, split.fromMinute)
          .bindInt(2, split.rollupEnd)
          .bindInt(3, split.rawFrom)
          .bindInt(4, split.rawTo);
      // Only the statement for a single node takes a fifth parameter.
      if (nodeId) q->bindText(5, *nodeId);
      return q->forEach([&](const Query& row) {
        out.push_back(ReportedMinutes{std::string(row.bytes(0)), row.i64(1), row.i64(2)});
      });
    });
    if (!result)
      return failure("cannot read the reported minutes from " + described(), result.error());
    return out;
  }

 private:
  static constexpr Nanos kSweepEvery = 3600 * kNanosPerSecond;
  static constexpr Nanos kForgetCheckEvery = 10 * kNanosPerSecond;
  // Stands for "no further node": as the upper end of a slice it covers all the nodes left, and it
  // tells the callers that this slice is the last.
  static constexpr std::int64_t kLastKey = std::numeric_limits<std::int64_t>::max();

  std::string described() const { return "SQLite database " + quote(path_); }

  // Runs BODY in one write transaction on the operator side's connection (opened on first
  // use), one call at a time.
  template <class Body>
  Result<void> withChanges(Body&& body) {
    // Held for the whole transaction and the opening too, since the connection and its statements
    // serve one thread at a time.
    std::lock_guard lock(changesMutex_);
    if (!changes_) {
      auto opened = Connection::open(path_, Role::changes, options_);
      if (!opened) return Error{opened.error()};
      changes_ = std::move(*opened);
    }
    Connection& c = *changes_;
    auto result = [&]() -> Result<void> {
      if (auto r = run(c, kBegin); !r) return r;
      if (auto r = body(c); !r) return r;
      return run(c, kCommit);
    }();
    // After a commit no transaction is open and this does nothing; after a failure it undoes the
    // body's changes and frees the write lock.
    rollback(c);
    return result;
  }

  // Every few seconds with StoreOptions::forgetAfter: forgets one chunk of the nodes silent
  // that long.
  Result<bool> forgetSilentStep(Connection& c, Nanos now, MaintenanceStep& step) {
    // A zero or negative setting turns forgetting off.
    if (options_.forgetAfter.count() <= 0) return false;
    if (!forgetDue_ && !sweepDue(lastForgetCheck_, now, kForgetCheckEvery)) return false;
    // At least 1: with 0 the chunk would count as full each time, and the check would stay due for
    // ever.
    const auto chunk =
        static_cast<std::int64_t>(std::max<std::size_t>(options_.forgetNodesPerStep, 1));
    auto q = c.query(kForgetSilent);
    if (!q) return Error{q.error()};
    q->bindInt(1, now).bindInt(2, minusSaturated(now, options_.forgetAfter)).bindInt(3, chunk);
    auto r = q->forEach([&](const Query& row) { step.forgottenNodes.emplace_back(row.bytes(0)); });
    if (!r) return Error{r.error()};
    // A full chunk suggests there are more, so the next step goes on without the ten-second wait.
    // With chunks of 100, forgetting 100 keeps it due, while 37 ends the check and starts the
    // wait.
    forgetDue_ = static_cast<std::int64_t>(step.forgottenNodes.size()) == chunk;
    if (!forgetDue_) lastForgetCheck_ = now;
    return !step.forgottenNodes.empty();
  }

  // Runs BODY with a pooled read connection, in one read transaction so that its queries see
  // one snapshot.
  template <class Body>
  Result<void> withReader(Body&& body) {
    std::unique_ptr<Connection> c;
    {
      // The lock covers the pool, not the queries, so readers run side by side.
      std::lock_guard lock(poolMutex_);
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    // With none idle a new connection is opened, so readConnections limits how many are kept, not
    // how many are in use at once.
    if (!c) {
      auto opened = Connection::open(path_, Role::reader, options_);
      if (!opened) return Error{opened.error()};
      c = std::move(*opened);
    }
    Result<void> result = run(*c, kBeginRead);
    if (result) {
      result = body(*c);
      // The commit ends the snapshot even if the body failed, and the body's own error is the one
      // returned.
      if (auto r = run(*c, kCommit); !r && result) result = std::move(r);
    }
    // Covers a failed commit: a pooled connection with an open snapshot would show later readers
    // old data and hold back the checkpoints.
    rollback(*c);
    std::lock_guard lock(poolMutex_);
    // A connection beyond the limit stays in c and is closed on return, after the lock is
    // released.
    if (idle_.size() < options_.readConnections) idle_.push_back(std::move(c));
    return result;
  }

  // Its own failure is ignored, because the callers already hold the error that matters. The check
  // avoids a ROLLBACK without a transaction, which SQLite rejects.
  static void rollback(Connection& c) {
    if (c.inTransaction()) (void)run(c, kRollback);
  }

  static Result<std::optional<std::int64_t>> findNode(Connection& c, std::string_view nodeId) {
    auto q = c.query(kNodeFind);
    if (!q) return Error{q.error()};
    q->bindText(1, nodeId);
    auto row = q->step();
    if (!row) return Error{row.error()};
    if (!*row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(q->i64(0));
  }

  // An empty result means the key was never set, which the callers tell apart from a stored 0.
  static Result<std::optional<std::int64_t>> getState(Connection& c, std::string_view key) {
    auto q = c.query(kStateGet);
    if (!q) return Error{q.error()};
    q->bindText(1, key);
    auto row = q->step();
    if (!row) return Error{row.error()};
    if (!*row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(q->i64(0));
  }

  static Result<void> setState(Connection& c, std::string_view key, std::int64_t value) {
    return run(c, kStateSet, [&](Query& q) { q.bindText(1, key).bindInt(2, value); });
  }

  // Stores one node's reports and then moves the node's row forward once. It relies on append()
  // for the transaction.
  Result<void> appendRun(Connection& c, const NodeRun& nodeRun) {
    const auto& order = plan_.order();
    const std::string& nodeId = order[nodeRun.begin]->status.NodeID;
    auto key = findNode(c, nodeId);
    if (!key) return Error{key.error()};
    std::int64_t node;
    if (*key) {
      node = **key;
    } else {
      auto r =
          run(c, kNodeInsert, [&](Query& q) { q.bindText(1, nodeId).bindInt(2, nodeRun.firstAt); });
      if (!r) return r;
      // The node id is the table's rowid, so this is the key just inserted.
      node = sqlite3_last_insert_rowid(c.db());
    }
    std::int64_t reportId = 0;
    for (std::size_t i = nodeRun.begin; i < nodeRun.end; ++i) {
      const Report& report = *order[i];
      const NodeStatus& s = report.status;
      auto r = run(c, kReportInsert, [&](Query& q) {
        q.bindInt(1, node)
            .bindInt(2, report.receivedAt)
            .bindDouble(3, s.CPUUsage)
            .bindDouble(4, s.MemoryUsage)
            .bindInt(5, toStored(s.MemoryTotal))
            .bindInt(6, toStored(s.MemoryFree))
            .bindText(7, s.PrivateIP)
            .bindText(8, s.PublicIP)
            .bindText(9, s.Height)
            .bindOptionalInt(10, toStored(heightNumber(s.Height)))
            .bindInt(11, s.Timestamp.unixSeconds)
            .bindInt(12, s.Timestamp.nanos)
            .bindInt(13, s.Timestamp.offsetSeconds)
            .bindInt(14, s.LastHeartbeat.unixSeconds)
            .bindInt(15, s.LastHeartbeat.nanos)
            .bindInt(16, s.LastHeartbeat.offsetSeconds)
            .bindBlob(17, report.body);
      });
      if (!r) return r;
      // Taken straight after the report's insert, before the disks follow. After the loop it holds
      // the id of the run's last report.
      reportId = sqlite3_last_insert_rowid(c.db());
      // Numbers the disks from 0 in the order given, which the reads use to return them in that
      // order.
      std::int64_t seq = 0;
      for (const DiskInfo& d : s.DiskInfos) {
        auto dr = run(c, kDiskInsert, [&](Query& q) {
          q.bindInt(1, reportId)
              .bindInt(2, seq++)
              .bindText(3, d.Path)
              .bindDouble(4, d.UsedPercent)
              .bindInt(5, toStored(d.Total))
              .bindInt(6, toStored(d.Free));
        });
        if (!dr) return dr;
      }
    }
    const std::string& lastHeight = order[nodeRun.end - 1]->status.Height;
    // Say height 100 is stored, changed at 50, and a run arrives from 120 to 130. If it ends at
    // 100 with no change inside, the 50 stays; if it ends at 101 and no change inside the run is
    // given, the time becomes 120. An older run leaves the row alone unless the stored arrival
    // lies too far ahead of the clock.
    return run(c, kNodeUpdate, [&](Query& q) {
      q.bindInt(1, node)
          .bindInt(2, reportId)
          .bindInt(3, nodeRun.lastAt)
          .bindText(4, lastHeight)
          .bindOptionalInt(5, nodeRun.heightChangedWithin)
          .bindInt(6, nodeRun.firstAt);
    });
  }

  // The key of the last node in the slice of nodes after AFTER, or kLastKey for the rest.
  Result<std::int64_t> sliceEnd(Connection& c, std::int64_t after) {
    auto q = c.query(kNodeUpper);
    if (!q) return Error{q.error()};
    // With 500 nodes a step the offset is 499. If exactly 500 are left, the 500th is returned as a
    // normal end, and the next call finds no node and answers kLastKey.
    const auto offset =
        static_cast<std::int64_t>(std::max<std::size_t>(options_.rollupNodesPerStep, 1) - 1);
    q->bindInt(1, after).bindInt(2, offset);
    auto row = q->step();
    if (!row) return Error{row.error()};
    return *row ? q->i64(0) : kLastKey;
  }

  // Rolls up one slice of nodes for the oldest minute not yet rolled up, once it is due.
  Result<bool> rollupStep(Connection& c, Nanos now, MaintenanceStep& step) {
    // Progress is two stored numbers: the minute being rolled up and the last node done within it,
    // 0 at the start of a minute. Being in the database, they survive a restart.
    auto minuteState = getState(c, kStateRollupMinute);
    if (!minuteState) return Error{minuteState.error()};
    auto nodeState = getState(c, kStateRollupNode);
    if (!nodeState) return Error{nodeState.error()};
    // Without a stored minute the search starts at the earliest one whose start still fits in
    // 64-bit nanoseconds; the retention window then moves it up.
    std::int64_t minute =
        minuteState->value_or(std::numeric_limits<std::int64_t>::min() / kNanosPerMinute);
    std::int64_t cursor = nodeState->value_or(0);
    // Minutes older than the roll-up window would be deleted at once: never rolled up.
    const std::int64_t oldest = floorMinute(minusSaturated(now, options_.retention.rollup));
    if (minute < oldest) {
      minute = oldest;
      // The cursor belonged to the minute that was given up; keeping it would leave out the first
      // nodes of the new one.
      cursor = 0;
    }
    if (const auto resume = rollupResumeAfterClockStep(minute, now)) {
      // Even after a clock step the roll-ups don't go back past the retention window.
      minute = std::max(*resume, oldest);
      cursor = 0;
    }
    // Jumping is allowed only between minutes. In the middle of one, the remaining nodes still
    // need their slice.
    if (cursor == 0) {
      // Jump over minutes without reports.
      auto q = c.query(kFirstArrivalFrom);
      if (!q) return Error{q.error()};
      q->bindInt(1, minuteStart(minute));
      auto row = q->step();
      if (!row) return Error{row.error()};
      // No report at or after this minute, so there is nothing to roll up.
      if (!*row || q->isNull(0)) return false;
      minute = std::max(minute, floorMinute(q->i64(0)));
    }
    const Nanos minuteEnd = minuteStart(minute + 1);
    // A minute is due once it has ended and the delay has passed, which leaves time for late
    // commits: with a delay of 30 seconds, 12:00 is rolled up from 12:01:30 on.
    if (minusSaturated(now, options_.rollupDelay) < minuteEnd) {
      // Not due yet; the raw deletion still learns where the roll-ups stand.
      if (*minuteState != minute || nodeState->value_or(0) != cursor) {
        if (auto r = setState(c, kStateRollupMinute, minute); !r) return Error{r.error()};
        if (auto r = setState(c, kStateRollupNode, cursor); !r) return Error{r.error()};
      }
      return false;
    }
    auto upper = sliceEnd(c, cursor);
    if (!upper) return Error{upper.error()};
    for (Stmt id : {kRollupReports, kRollupDisks}) {
      auto r = run(c, id, [&](Query& q) {
        q.bindInt(1, cursor)
            .bindInt(2, *upper)
            .bindInt(3, minuteStart(minute))
            .bindInt(4, minuteEnd)
            .bindInt(5, minute);
      });
      if (!r) return Error{r.error()};
      // The count covers the latest statement, so it is read before the disk roll-ups replace it.
      if (id == kRollupReports) step.rollupRows += sqlite3_changes64(c.db());
    }
    const bool minuteDone = *upper == kLastKey;
    // Saved in the same transaction as the rows, so the two can't part in a crash. In minute 100,
    // slices ending at nodes 500 and 1000 and then at kLastKey store (100, 500), (100, 1000) and
    // (101, 0).
    if (auto r = setState(c, kStateRollupMinute, minuteDone ? minute + 1 : minute); !r) {
      return Error{r.error()};
    }
    if (auto r = setState(c, kStateRollupNode, minuteDone ? 0 : *upper); !r)
      return Error{r.error()};
    return true;
  }

  // Deletes one chunk of raw reports that are past the raw window, rolled up, and not their
  // node's latest.
  Result<bool> deleteRawStep(Connection& c, Nanos now, MaintenanceStep& step) {
    auto minuteState = getState(c, kStateRollupMinute);
    if (!minuteState) return Error{minuteState.error()};
    // Before the roll-ups have recorded a position, no raw report is deleted.
    if (!*minuteState) return false;
    // The earlier of the two wins: if the raw window ends at 12:00 but the roll-ups stand at
    // 11:40, reports from 11:40 on are kept until they are rolled up.
    const Nanos cutoff =
        std::min(minusSaturated(now, options_.retention.raw), minuteStart(**minuteState));
    const auto chunk =
        static_cast<std::int64_t>(std::max<std::size_t>(options_.deleteReportsPerStep, 1));
    for (Stmt id : {kDeleteRawDisks, kDeleteRawReports}) {
      auto r = run(c, id, [&](Query& q) { q.bindInt(1, cutoff).bindInt(2, chunk); });
      if (!r) return Error{r.error()};
    }
    // The reports' delete ran last, so this counts reports and not disks.
    step.deletedReports = sqlite3_changes64(c.db());
    return step.deletedReports > 0;
  }

  // Once an hour: deletes roll-ups past their window, slice by slice of nodes, then the nodes
  // silent for the whole roll-up window with what is left of them.
  Result<bool> sweepStep(Connection& c, Nanos now, MaintenanceStep& step) {
    // A cursor other than 0 means a sweep is under way, which goes on without asking for the hour
    // again.
    if (sweepCursor_ == 0 && !sweepDue(lastSweep_, now, kSweepEvery)) return false;
    const Nanos rollupCutoff = minusSaturated(now, options_.retention.rollup);
    auto upper = sliceEnd(c, sweepCursor_);
    if (!upper) return Error{upper.error()};
    for (Stmt id : {kDeleteRollups, kDeleteDiskRollups}) {
      auto r = run(c, id, [&](Query& q) {
        // Roll-ups are keyed by minute number, so the cutoff is turned from nanoseconds into
        // minutes.
        q.bindInt(1, sweepCursor_).bindInt(2, *upper).bindInt(3, floorMinute(rollupCutoff));
      });
      if (!r) return Error{r.error()};
      if (id == kDeleteRollups) step.deletedRollups = sqlite3_changes64(c.db());
    }
    // More slices remain. The silent nodes wait for the last one, so they are not searched for at
    // every step.
    if (*upper != kLastKey) {
      sweepCursor_ = *upper;
      return true;
    }
    const auto chunk =
        static_cast<std::int64_t>(std::max<std::size_t>(options_.rollupNodesPerStep, 1));
    // The nodes go last, since each of the other deletes finds its rows through them.
    for (Stmt id : {kDeleteSilentDisks, kDeleteSilentReports, kDeleteSilentRollups,
                    kDeleteSilentDiskRollups, kDeleteSilentNodes}) {
      auto r = run(c, id, [&](Query& q) { q.bindInt(1, rollupCutoff).bindInt(2, chunk); });
      if (!r) return Error{r.error()};
      if (id == kDeleteSilentReports) step.deletedReports = sqlite3_changes64(c.db());
      if (id == kDeleteSilentNodes) step.deletedNodes = sqlite3_changes64(c.db());
    }
    if (auto r = run(c, kDeleteOldSilences, [&](Query& q) { q.bindInt(1, rollupCutoff); }); !r)
      return Error{r.error()};
    // Fewer than a full chunk means no silent node is left, and the hour starts again. After a
    // full chunk the cursor and the time stay as they are, so the next step repeats this last
    // slice and takes the next chunk.
    if (step.deletedNodes < chunk) {
      sweepCursor_ = 0;
      lastSweep_ = now;
    }
    return true;
  }

  Result<void> rawHistory(Connection& c, std::int64_t key, const HistoryQuery& query,
                          std::size_t limit, History& h) {
    HistoryReader reader(h, query);
    {
      auto q = c.query(kRawHistory);
      if (!q) return Error{q.error()};
      // Asks for one point more than the limit; if it comes back, there is a further page, and
      // finishRawPage() deals with the surplus.
      q->bindInt(1, key)
          .bindInt(2, query.from)
          .bindInt(3, query.to)
          .bindInt(4, static_cast<std::int64_t>(limit + 1));
      auto r = q->forEach([&](const Query& row) { reader.rawPoint(row); });
      if (!r) return r;
    }
    finishRawPage(h, limit);
    reader.pointsCut();
    if (reader.diskRowsLeft() > 0) {
      auto q = c.query(kRawDiskHistory);
      if (!q) return Error{q.error()};
      // If the page was cut, h.next ends the disk range too, so no disks are read for points that
      // were dropped.
      q->bindInt(1, key).bindInt(2, query.from).bindInt(3, h.next.value_or(query.to));
      q->bindInt(4, reader.diskRowsLeft());
      auto r = q->forEach([&](const Query& row) { reader.rawDisk(row); });
      if (!r) return r;
    }
    reader.finish();
    return {};
  }

  Result<void> rollupHistory(Connection& c, std::int64_t key, const HistoryQuery& query,
                             std::size_t maxPoints, History& h) {
    // Times before 1970 count as 0. The start is rounded down and the end up, so minutes touched
    // in part are included: 90 and 150 seconds give 1 and 3.
    const std::int64_t fromMinute = floorMinute(std::max<Nanos>(query.from, 0));
    const std::int64_t toMinute = ceilMinute(std::max<Nanos>(query.to, 0));
    const std::int64_t width = bucketMinutes(fromMinute, toMinute, maxPoints);
    // Turns a number of minutes into nanoseconds: a width of 5 gives 300 seconds.
    h.bucket = minuteStart(width);
    HistoryReader reader(h, query);
    {
      auto q = c.query(kRollupHistory);
      if (!q) return Error{q.error()};
      q->bindInt(1, key).bindInt(2, fromMinute).bindInt(3, toMinute).bindInt(4, width);
      auto r = q->forEach([&](const Query& row) { reader.rollupPoint(row); });
      if (!r) return r;
    }
    // The points may have used up the reader's allowance for disk rows; then the query is skipped.
    if (reader.diskRowsLeft() > 0) {
      auto q = c.query(kRollupDiskHistory);
      if (!q) return Error{q.error()};
      q->bindInt(1, key).bindInt(2, fromMinute).bindInt(3, toMinute).bindInt(4, width);
      q->bindInt(5, reader.diskRowsLeft());
      auto r = q->forEach([&](const Query& row) { reader.rollupDisk(row); });
      if (!r) return r;
    }
    reader.finish();
    return {};
  }

  const std::string path_;
  const StoreOptions options_;
  std::unique_ptr<Checkpointer> checkpointer_;  // outlives the writer, whose commits it watches
  std::unique_ptr<Connection> writer_;
  // Rebuilt by each append() and used by appendRun(); it belongs to the writer's side and has no
  // lock.
  BatchPlan plan_;
  // The last node of the previous slice, or 0 between sweeps. It isn't stored, so a restart begins
  // a new sweep.
  std::int64_t sweepCursor_ = 0;
  std::optional<Nanos> lastSweep_;  // when the last sweep ended
  std::optional<Nanos> lastForgetCheck_;
  bool forgetDue_ = false;  // the last check forgot a whole chunk
  std::mutex changesMutex_;
  std::unique_ptr<Connection> changes_;

  // Guards idle_ alone; a connection taken out of the pool belongs to the reader that took it.
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace

Result<std::unique_ptr<ReportStore>> openSqliteStore(std::string_view path,
                                                     const StoreOptions& options) {
  const std::string file(path);
  // Comes first, because the checkpointer's open would fail on a file that doesn't exist yet.
  auto writer = Connection::open(file, Role::writer, options);
  if (!writer) return failure("cannot open SQLite database " + quote(file), writer.error());
  auto checkpoints = Connection::open(file, Role::checkpointer, options);
  if (!checkpoints)
    return failure("cannot open SQLite database " + quote(file), checkpoints.error());
  auto store = std::make_unique<SqliteStore>(
      file, options, std::move(*writer), std::make_unique<Checkpointer>(std::move(*checkpoints)));
  // Runs before anyone else can reach the store. On failure the store is destroyed here, which
  // closes the writer and stops the checkpoint thread.
  if (auto r = store->migrate(); !r) {
    return failure("cannot open SQLite database " + quote(file), r.error());
  }
  return std::unique_ptr<ReportStore>(std::move(store));
}

}  // namespace nodeagent::store

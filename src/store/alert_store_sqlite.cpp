// The alerts in an SQLite database: a connection for the evaluator, one for the delivery and
// one for the readers, each used under its own lock. The report store's writer keeps its own
// connection; WAL lets them all work beside each other, and a write waits for the file's lock
// at most the store's timeout. One collector uses a file, so it always holds the lease.

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "store/alert_store.hpp"
#include "store/alert_store_internal.hpp"
#include "store/store_internal.hpp"
#include "types/text.hpp"

namespace nodeagent::store {
namespace {

// sqlite3_close_v2 still works while a statement on the connection is open: the connection then
// lingers until that statement is finalized, so the order in which handles are destroyed cannot
// break the close.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One statement, prepared for one run.
class Statement {
 public:
  // The length goes along with the text, so the view needs no terminating zero. Only the first
  // statement in the text is compiled; anything after it is ignored, because the tail pointer is
  // null. On failure SQLite leaves the raw pointer null, so there is nothing to finalize.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK)
      return Error{sqlite3_errmsg(db)};
    return Statement(db, StmtHandle(raw));
  }
  // Parameters count from 1 when binding, while the column readers below count from 0. The binders
  // return the statement, so calls can be chained; a failed one shows only at step().
  Statement& i64(int i, std::int64_t v) { return note(sqlite3_bind_int64(s_.get(), i, v)); }
  Statement& optI64(int i, std::optional<std::int64_t> v) {
    return note(v ? sqlite3_bind_int64(s_.get(), i, *v) : sqlite3_bind_null(s_.get(), i));
  }
  Statement& optF64(int i, std::optional<double> v) {
    // SQLite has no NaN, so a missing, NaN or infinite figure is stored as NULL. f64(int) turns
    // NULL back into NaN: a bound infinity is therefore read back as NaN.
    return note(v && std::isfinite(*v) ? sqlite3_bind_double(s_.get(), i, *v)
                                       : sqlite3_bind_null(s_.get(), i));
  }
  Statement& text(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point at a
    // temporary that is gone before step() runs.
    return note(
        sqlite3_bind_text64(s_.get(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  // True means a row is ready to read, false that the statement has run to its end. Errors of
  // SQLite's busy wait, constraints and so on come out here, not in prepare().
  Result<bool> step() {
    // A statement with a failed bind must not run, since the parameter would count as NULL. The
    // kept code is put into words with sqlite3_errstr, because the connection's own message may
    // already belong to a later call.
    if (bindError_ != SQLITE_OK) return Error{sqlite3_errstr(bindError_)};
    const int rc = sqlite3_step(s_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Error{sqlite3_errmsg(db_)};
  }
  // Stops at the first error, so the callback may have seen some rows before forEach fails; the
  // callers here then drop what they gathered. Views from bytes() hold only until the next step(),
  // so the callback has to copy what it wants to keep.
  template <class Each>
  Result<void> forEach(Each&& each) {
    while (true) {
      auto r = step();
      if (!r) return Error{r.error()};
      if (!*r) return {};
      each(*this);
    }
  }
  bool isNull(int c) const { return sqlite3_column_type(s_.get(), c) == SQLITE_NULL; }
  std::int64_t i64(int c) const { return sqlite3_column_int64(s_.get(), c); }
  double f64(int c) const {
    return isNull(c) ? std::numeric_limits<double>::quiet_NaN()
                     : sqlite3_column_double(s_.get(), c);
  }
  std::string_view bytes(int c) const {
    // The pointer is fetched before the length: this order makes the length match the form of the
    // value just returned. SQLite gives a null pointer for NULL and for a value of zero length, so
    // both become an empty view; use isNull() to tell them apart.
    const void* p = sqlite3_column_blob(s_.get(), c);
    const int n = sqlite3_column_bytes(s_.get(), c);
    return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
  }

 private:
  Statement(sqlite3* db, StmtHandle s) : db_(db), s_(std::move(s)) {}
  // Keeps the first failure of a chain; later binds, good or bad, do not overwrite it.
  Statement& note(int rc) {
    if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
    return *this;
  }
  // Borrowed, not owned: the connection has to stay open as long as the statement is used, as
  // step() reads its error text from it.
  sqlite3* db_;
  StmtHandle s_;
  int bindError_ = SQLITE_OK;
};

// Opens without SQLITE_OPEN_CREATE, so a missing file is an error and not a new, empty database.
// SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection: two threads must not use
// it at once, which is what the store's mutexes ensure.
Result<DbHandle> openConnection(const std::string& path, const StoreOptions& options) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before the result is checked, because SQLite usually hands out a connection even when
  // opening fails, and that one must be closed too. It is null only when there was no memory for
  // it, hence the two sources of the message below.
  DbHandle db(raw);
  if (rc != SQLITE_OK) return Error{db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)};
  // SQLite takes this number as milliseconds. Without it a locked file would fail at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), static_cast<int>(options.timeout.count()));
  // An alert row is small and rare: each change is flushed like a report batch.
  char* message = nullptr;
  // The setting belongs to the connection and is not stored in the file, so each one opened has to
  // set it. In WAL mode FULL syncs the log at each commit.
  if (sqlite3_exec(db.get(), "PRAGMA synchronous=FULL", nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied into a string first, as the message is freed on the next line.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db.get());
    sqlite3_free(message);
    return Error{std::move(text)};
  }
  return db;
}

Result<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return Error{std::move(text)};
  }
  return {};
}

// Id 0 marks an alert not stored yet: it is inserted and its new id written back into the record.
// Any other id updates that row. Both texts number their parameters alike, so one set of binds
// serves them; only the UPDATE uses ?10.
Result<void> saveOne(sqlite3* db, AlertRecord& a) {
  const char* sql =
      a.id == 0 ? "INSERT INTO alerts (rule, node_id, state, started_at, fired_at, resolved_at, "
                  "value, summary, cleared_at, silenced_by, held_back) VALUES (?1, ?2, ?3, ?4, ?5, "
                  "?6, ?7, "
                  "?8, ?9, ?11, ?12) "
                  "RETURNING id"
                : "UPDATE alerts SET rule = ?1, node_id = ?2, state = ?3, started_at = ?4, "
                  "fired_at = ?5, resolved_at = ?6, value = ?7, summary = ?8, cleared_at = ?9, "
                  "silenced_by = ?11, held_back = ?12 "
                  "WHERE id = ?10 RETURNING id";
  auto s = Statement::prepare(db, sql);
  if (!s) return Error{s.error()};
  s->text(1, a.rule).text(2, a.nodeId).text(3, alertStateName(a.state)).i64(4, a.startedAt);
  s->optI64(5, a.firedAt).optI64(6, a.resolvedAt).optF64(7, a.value).text(8, a.summary);
  s->optI64(9, a.clearedAt);
  if (a.id != 0) s->i64(10, a.id);
  const std::string silencedBy = detail::joinedIds(a.silencedBy);
  s->text(11, silencedBy).i64(12, a.heldBack ? 1 : 0);
  auto row = s->step();
  if (!row) return Error{row.error()};
  // An INSERT that succeeds returns its row, so this is the UPDATE whose id matched nothing.
  // Failing here makes apply() roll the whole round back.
  if (!*row) return Error{"no alert row " + std::to_string(a.id)};
  // Has to be read before the next step, which moves the statement off its row.
  a.id = s->i64(0);
  // Finish the statement: a RETURNING statement is only done once stepped to its end.
  if (auto done = s->step(); !done) return Error{done.error()};
  return {};
}

// Copies the alert's fields as they are in this round into the notice. The alert must have been
// through saveOne() first, or a new one would still carry id 0.
Result<void> saveNotice(sqlite3* db, const AlertRecord& a, const NewNotice& n) {
  auto s = Statement::prepare(db, detail::noticeInsertSql(false));
  if (!s) return Error{s.error()};
  s->i64(1, a.id).text(2, a.rule).text(3, a.nodeId).text(4, alertStateName(a.state));
  s->i64(5, a.startedAt).optI64(6, a.firedAt).optI64(7, a.resolvedAt).optF64(8, a.value);
  s->text(9, a.summary).text(10, n.destination).text(11, n.alertName).text(12, n.severity);
  s->i64(13, n.createdAt).i64(14, n.giveUpAt);
  if (auto r = s->step(); !r) return Error{r.error()};
  return {};
}

// Runs BODY in one write transaction on DB: all or nothing.
template <class Body>
Result<void> inTransaction(sqlite3* db, Body&& body) {
  // IMMEDIATE takes the write lock at the start, so any wait for another writer happens here,
  // before work is done. A plain BEGIN would start as a reader and could fail with SQLITE_BUSY at
  // its first write.
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return r;
  Result<void> result = body();
  if (result) result = exec(db, "COMMIT");
  // Some errors make SQLite roll back by itself, while a failed COMMIT can leave the transaction
  // open. Autocommit is 0 only while one is open, so ROLLBACK runs just then. Its own result is
  // dropped so that the caller gets the first error.
  if (!result && sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
  return result;
}

// The figures of a node's latest report the rules judge, and its most used disk. Its arrival
// and height are the node row's copies, and the report row gives its memory use, a column
// ahead of the addresses: neither the body nor a long address is read.
constexpr const char* kNodeFiguresSql =
    "SELECT n.node_id, n.last_received_at, n.height_changed_at, n.height, r.memory_usage, "
    "(SELECT d.path FROM disks d WHERE d.report_id = n.last_report_id "
    "ORDER BY d.used_percent DESC, d.seq LIMIT 1), "
    "(SELECT d.used_percent FROM disks d WHERE d.report_id = n.last_report_id "
    "ORDER BY d.used_percent DESC, d.seq LIMIT 1) "
    "FROM nodes n CROSS JOIN reports r ON r.id = n.last_report_id ORDER BY n.node_id";
// Each connection is used only with its own mutex held, and no method takes two of them, so they
// cannot deadlock. A long list() for a reader thus does not hold up the evaluator or the delivery.
class SqliteAlertStore final : public AlertStore {
 public:
  SqliteAlertStore(DbHandle evaluator, DbHandle delivery, DbHandle reader)
      : evaluator_(std::move(evaluator)),
        delivery_(std::move(delivery)),
        reader_(std::move(reader)) {}

  Result<bool> takeEvaluatorLease(Nanos) override { return true; }
  bool holdsLease() const override { return true; }
  // The holder never changes, so neither does the term.
  std::int64_t leaseTerm() const override { return 1; }
  void releaseEvaluatorLease() override {}

  Result<std::vector<AlertRecord>> open() override {
    std::lock_guard lock(evaluatorMutex_);
    // The joined text is a temporary that lives until the end of this statement, which is enough:
    // prepare() has compiled it by then.
    auto s = Statement::prepare(evaluator_.get(), std::string("SELECT ") + detail::kAlertColumns +
                                                      " FROM alerts WHERE state <> 'resolved' "
                                                      "ORDER BY id");
    if (!s) return Error{s.error()};
    std::vector<AlertRecord> out;
    if (auto r = s->forEach([&](const Statement& row) { out.push_back(detail::readAlert(row)); });
        !r)
      return Error{r.error()};
    return out;
  }

  // Writes one round in a single transaction: saves, then removals, then notices. Saves come
  // before notices because a notice names its alert by position in saves and needs the id that
  // saveOne() put there.
  Result<void> apply(std::vector<AlertRecord>& saves, const std::vector<std::int64_t>& removed,
                     const std::vector<NewNotice>& notices) override {
    // With no saves there is no position a notice could name, so the notices need not be looked
    // at; the write lock is not taken for nothing.
    if (saves.empty() && removed.empty()) return {};
    std::lock_guard lock(evaluatorMutex_);
    sqlite3* db = evaluator_.get();
    return inTransaction(db, [&]() -> Result<void> {
      for (AlertRecord& a : saves)
        if (auto r = saveOne(db, a); !r) return r;
      // Deleting an id that has no row is no error, so a removal may be repeated.
      for (const std::int64_t id : removed) {
        auto s = Statement::prepare(db, "DELETE FROM alerts WHERE id = ?1");
        if (!s) return Error{s.error()};
        s->i64(1, id);
        if (auto r = s->step(); !r) return Error{r.error()};
      }
      for (const NewNotice& n : notices) {
        // The position must lie inside saves: with two saves, 0 and 1 are valid and 2 is refused,
        // which also undoes the alerts already written in this transaction.
        if (n.save >= saves.size()) return Error{"a notice of no alert of the round"};
        if (auto r = saveNotice(db, saves[n.save], n); !r) return r;
      }
      return {};
    });
  }

  // A node without a stored latest report drops out of the join and gives no entry. The path and
  // the percentage come from two subqueries with the same order, so they describe the same disk:
  // of two disks at 91 percent, both pick the one with the lower seq.
  Result<std::vector<NodeFigures>> nodeFigures() override {
    std::lock_guard lock(evaluatorMutex_);
    auto s = Statement::prepare(evaluator_.get(), kNodeFiguresSql);
    if (!s) return Error{s.error()};
    std::vector<NodeFigures> out;
    auto r = s->forEach([&](const Statement& row) {
      NodeFigures& f = out.emplace_back();
      f.nodeId = row.bytes(0);
      f.receivedAt = row.i64(1);
      f.heightChangedAt = row.i64(2);
      f.height = row.bytes(3);
      f.memoryUsage = row.f64(4);
      // The path is NULL when the report has no disks, and fullestDisk is then left unset. The two
      // zeros fill fields the query does not read.
      if (!row.isNull(5)) f.fullestDisk = DiskInfo{std::string(row.bytes(5)), row.f64(6), 0, 0};
    });
    if (!r) return Error{r.error()};
    return out;
  }

  // SQLite changes data_version when another connection commits, not for commits made on this one.
  // So report writes and the delivery's deletions move it, but apply() and prune() do not. The
  // number means something only against an earlier one from this same connection.
  Result<std::optional<std::int64_t>> writesSeen() override {
    std::lock_guard lock(evaluatorMutex_);
    auto s = Statement::prepare(evaluator_.get(), "PRAGMA data_version");
    if (!s) return Error{s.error()};
    std::optional<std::int64_t> version;
    if (auto r = s->forEach([&](const Statement& row) { version = row.i64(0); }); !r)
      return Error{r.error()};
    return version;
  }

  // Newest first, one entry per report, so an unchanged height appears repeatedly. An unknown node
  // gives an empty list. CROSS JOIN makes SQLite look up the node first and then its reports, not
  // the other way round.
  Result<std::vector<std::string>> recentHeights(std::string_view nodeId,
                                                 std::size_t limit) override {
    std::lock_guard lock(evaluatorMutex_);
    auto s =
        Statement::prepare(evaluator_.get(),
                           "SELECT r.height FROM nodes n CROSS JOIN reports r ON r.node = n.id "
                           "WHERE n.node_id = ?1 ORDER BY r.received_at DESC LIMIT ?2");
    if (!s) return Error{s.error()};
    s->text(1, nodeId).i64(2, static_cast<std::int64_t>(limit));
    std::vector<std::string> out;
    if (auto r = s->forEach([&](const Statement& row) { out.emplace_back(row.bytes(0)); }); !r)
      return Error{r.error()};
    return out;
  }

  // The first part picks nodes that reported more than one known address since the given time; the
  // second lists each of their addresses once. A node seen with addresses A, B and A gives two
  // rows, and one with A and 'unknown' gives none. The order keeps a node's rows next to each
  // other for addDuplicateRow().
  Result<std::vector<DuplicateNode>> duplicates(Nanos since) override {
    std::lock_guard lock(evaluatorMutex_);
    auto s = Statement::prepare(
        evaluator_.get(),
        "WITH twice AS (SELECT node FROM reports WHERE received_at >= ?1 AND private_ip <> "
        "'unknown' GROUP BY node HAVING count(DISTINCT private_ip) > 1) "
        "SELECT DISTINCT n.node_id, r.private_ip FROM twice t CROSS JOIN nodes n ON n.id = t.node "
        "CROSS JOIN reports r ON r.node = t.node AND r.received_at >= ?1 "
        "WHERE r.private_ip <> 'unknown' ORDER BY n.node_id, r.private_ip");
    if (!s) return Error{s.error()};
    s->i64(1, since);
    std::vector<DuplicateNode> out;
    auto r = s->forEach([&](const Statement& row) { detail::addDuplicateRow(row, out); });
    if (!r) return Error{r.error()};
    return out;
  }

  // Only resolved alerts go, and only those resolved strictly before the given time; one resolved
  // exactly then stays. A NULL resolved_at never compares as less, so such a row stays too.
  Result<std::int64_t> prune(Nanos before) override {
    std::lock_guard lock(evaluatorMutex_);
    auto s = Statement::prepare(evaluator_.get(),
                                "DELETE FROM alerts WHERE state = 'resolved' AND resolved_at < ?1");
    if (!s) return Error{s.error()};
    s->i64(1, before);
    if (auto r = s->step(); !r) return Error{r.error()};
    // Counts the rows of the latest change on this connection, so it must be read before the lock
    // is released.
    return static_cast<std::int64_t>(sqlite3_changes(evaluator_.get()));
  }

  // Pages by id: a caller passes the last id it got to read on. With ids 4, 7 and 9, afterId 4 and
  // limit 1 give 7. Reading removes nothing; a notice stays until finishNotices() or
  // dropExpiredNotices() deletes it.
  Result<std::vector<NoticeRecord>> notices(std::string_view destination, std::int64_t afterId,
                                            std::size_t limit) override {
    std::lock_guard lock(deliveryMutex_);
    auto s = Statement::prepare(delivery_.get(),
                                std::string("SELECT ") + detail::kNoticeColumns +
                                    " FROM alert_notices WHERE destination = ?1 AND id > ?2 "
                                    "ORDER BY id LIMIT ?3");
    if (!s) return Error{s.error()};
    s->text(1, destination).i64(2, afterId).i64(3, static_cast<std::int64_t>(limit));
    std::vector<NoticeRecord> out;
    auto r = s->forEach([&](const Statement& row) { out.push_back(detail::readNotice(row)); });
    if (!r) return Error{r.error()};
    return out;
  }

  // Deletes all the given notices or none. An id already gone is not an error.
  Result<void> finishNotices(const std::vector<std::int64_t>& ids) override {
    if (ids.empty()) return {};
    std::lock_guard lock(deliveryMutex_);
    sqlite3* db = delivery_.get();
    return inTransaction(db, [&]() -> Result<void> {
      for (const std::int64_t id : ids) {
        auto s = Statement::prepare(db, "DELETE FROM alert_notices WHERE id = ?1");
        if (!s) return Error{s.error()};
        s->i64(1, id);
        if (auto r = s->step(); !r) return Error{r.error()};
      }
      return {};
    });
  }

  // A destination with no waiting notices has no entry, rather than one with 0.
  Result<std::vector<std::pair<std::string, std::int64_t>>> noticeCounts() override {
    std::lock_guard lock(deliveryMutex_);
    auto s = Statement::prepare(
        delivery_.get(), "SELECT destination, count(*) FROM alert_notices GROUP BY destination");
    if (!s) return Error{s.error()};
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto r = s->forEach(
        [&](const Statement& row) { out.emplace_back(std::string(row.bytes(0)), row.i64(1)); });
    if (!r) return Error{r.error()};
    return out;
  }

  // Drops overdue notices only for destinations not in served; those of a served one stay, however
  // old. With an empty list every overdue notice goes.
  Result<std::int64_t> dropExpiredNotices(const std::vector<std::string>& served,
                                          Nanos now) override {
    std::lock_guard lock(deliveryMutex_);
    std::string sql = "DELETE FROM alert_notices WHERE give_up_at < ?1";
    // ?1 is the time, so destinations start at ?2: two served names add "AND destination <> ?2 AND
    // destination <> ?3". The binding loop below must use the same numbering. The names are bound,
    // not pasted in, so quotes in them do no harm.
    for (std::size_t i = 0; i < served.size(); ++i)
      sql += " AND destination <> ?" + std::to_string(i + 2);
    auto s = Statement::prepare(delivery_.get(), sql);
    if (!s) return Error{s.error()};
    s->i64(1, now);
    for (std::size_t i = 0; i < served.size(); ++i) s->text(static_cast<int>(i + 2), served[i]);
    if (auto r = s->step(); !r) return Error{r.error()};
    return static_cast<std::int64_t>(sqlite3_changes(delivery_.get()));
  }

  // The filters and the limit shape only the list; the firing count covers all alerts of all
  // nodes.
  Result<AlertList> list(const AlertQuery& query) override {
    std::lock_guard lock(readerMutex_);
    AlertList out;
    {
      // The inner block finalizes this statement before the count is prepared.
      auto s = Statement::prepare(reader_.get(), detail::alertListSql(false));
      if (!s) return Error{s.error()};
      // Each optional filter is bound as a pair, a 0 or 1 for whether it is given and then its
      // text, so the SQL stays the same for every query.
      s->i64(1, query.nodeId ? 1 : 0).text(2, query.nodeId.value_or(""));
      s->i64(3, query.state ? 1 : 0).text(4, query.state ? alertStateName(*query.state) : "");
      s->i64(5, query.resolvedSince).i64(6, static_cast<std::int64_t>(query.limit));
      auto r =
          s->forEach([&](const Statement& row) { out.alerts.push_back(detail::readAlert(row)); });
      if (!r) return Error{r.error()};
    }
    auto s =
        Statement::prepare(reader_.get(), "SELECT count(*) FROM alerts WHERE state = 'firing'");
    if (!s) return Error{s.error()};
    auto row = s->step();
    if (!row) return Error{row.error()};
    // A count without GROUP BY yields exactly one row, even for an empty table, so only the error
    // needs checking before this read.
    out.firing = s->i64(0);
    return out;
  }

 private:
  std::mutex evaluatorMutex_;
  DbHandle evaluator_;
  std::mutex deliveryMutex_;
  DbHandle delivery_;
  std::mutex readerMutex_;
  DbHandle reader_;
};

}  // namespace

// If a later connection fails to open, the handles close the earlier ones on return, so the caller
// gets either a whole store or an error.
Result<std::unique_ptr<AlertStore>> openSqliteAlertStore(std::string_view path,
                                                         const StoreOptions& options) {
  // sqlite3_open_v2 needs a zero-terminated path, which a view does not promise.
  const std::string file(path);
  auto evaluator = openConnection(file, options);
  if (!evaluator)
    return detail::failure("cannot open SQLite database " + quote(file), evaluator.error());
  auto delivery = openConnection(file, options);
  if (!delivery)
    return detail::failure("cannot open SQLite database " + quote(file), delivery.error());
  auto reader = openConnection(file, options);
  if (!reader) return detail::failure("cannot open SQLite database " + quote(file), reader.error());
  return std::unique_ptr<AlertStore>(std::make_unique<SqliteAlertStore>(
      std::move(*evaluator), std::move(*delivery), std::move(*reader)));
}

}  // namespace nodeagent::store

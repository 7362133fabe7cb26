// The alerts in a PostgreSQL database shared by several collectors. The evaluator's connection
// holds a session advisory lock: whichever collector holds it evaluates and delivers, so each
// transition is decided, stored and sent once. When that connection breaks the server lets the
// lock go, and another collector takes it at its next evaluation.

#include <libpq-fe.h>
#include <poll.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "store/alert_store.hpp"
#include "store/alert_store_internal.hpp"
#include "store/postgres_internal.hpp"
#include "store/store_internal.hpp"

namespace nodeagent::store {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

using detail::ConnHandle;
using detail::forEachRow;
using detail::Params;
using detail::ResultHandle;
using detail::Row;

// One libpq connection in non-blocking mode: every wait ends at a deadline, and a connection
// that missed one is broken and replaced.
class Connection {
 public:
  // Drives libpq's asynchronous connect to its end, with one deadline for all rounds of the
  // handshake. The SET statement that follows runs under a deadline of its own, so with a timeout
  // of 5000 ms the waits here can add up to about 10 s.
  static Result<std::unique_ptr<Connection>> open(const std::string& url,
                                                  const std::vector<std::string>& secrets,
                                                  std::chrono::milliseconds timeout) {
    const Deadline deadline = Clock::now() + timeout;
    // The url is passed as dbname with expansion switched on (the final 1), so libpq parses it as
    // a whole connection string. The fallback name counts only when that string sets no
    // application_name.
    const char* keywords[] = {"dbname", "fallback_application_name", nullptr};
    const char* values[] = {url.c_str(), "node-collector", nullptr};
    auto c = std::unique_ptr<Connection>(
        new Connection(ConnHandle(PQconnectStartParams(keywords, values, 1)), secrets, timeout));
    if (!c->conn_) return Error{"out of memory"};
    // libpq's default processor prints server notices to stderr; this one drops them.
    PQsetNoticeProcessor(
        c->conn_.get(), [](void*, const char*) {}, nullptr);
    // libpq's rule: before the first PQconnectPoll() the caller waits as if it had asked for a
    // writable socket.
    PostgresPollingStatusType s = PGRES_POLLING_WRITING;
    while (true) {
      if (PQstatus(c->conn_.get()) == CONNECTION_BAD) return Error{c->connectionText()};
      // The socket is asked for again in each round, because PQconnectPoll() may have moved on to
      // another one, for instance for the next address of the host.
      pollfd p{PQsocket(c->conn_.get()),
               static_cast<short>(s == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      if (!c->waitFor(p, deadline))
        return Error{"no connection within " + std::to_string(timeout.count()) + " ms"};
      s = PQconnectPoll(c->conn_.get());
      if (s == PGRES_POLLING_OK) break;
      if (s == PGRES_POLLING_FAILED) return Error{c->connectionText()};
    }
    PQsetnonblocking(c->conn_.get(), 1);
    // A plain number is in milliseconds. The server gives up a statement after the same time as
    // the client, so one that nobody waits for any more does not run on.
    const std::string limit = "SET statement_timeout = " + std::to_string(timeout.count());
    if (auto r = c->exec(limit, nullptr); !r) return Error{r.error()};
    return c;
  }

  // Both tests are needed: after a missed deadline libpq may still report CONNECTION_OK, and only
  // broken_ remembers the loss.
  bool broken() const { return broken_ || PQstatus(conn_.get()) != CONNECTION_OK; }

  // The last result of SQL with PARAMS (none: the simple protocol, which allows several
  // statements); rows in binary form.
  Result<ResultHandle> exec(const std::string& sql, Params* params) {
    // One deadline covers sending the statement and receiving all its results, not each wait by
    // itself.
    const Deadline deadline = Clock::now() + timeout_;
    const int sent =
        params == nullptr
            ? PQsendQuery(conn_.get(), sql.c_str())
            : PQsendQueryParams(conn_.get(), sql.c_str(), params->count(), params->types(),
                                params->values(), params->lengths(), params->formats(), 1);
    if (!sent) return ioFailure();
    ResultHandle last;
    std::optional<std::string> error;
    // Results are read until PQgetResult() gives null, even after an error, because libpq accepts
    // no new command before that. The first error text is the one reported.
    while (true) {
      if (auto w = awaitResult(deadline); !w) return Error{w.error()};
      ResultHandle r(PQgetResult(conn_.get()));
      if (!r) break;
      const ExecStatusType status = PQresultStatus(r.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !error) {
        const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
        error = primary != nullptr ? primary : "statement failed";
      }
      last = std::move(r);
    }
    if (error) return Error{*error};
    // The results can also end because the connection was lost, which is a failure even when one
    // had arrived.
    if (broken()) return ioFailure();
    return last;
  }

 private:
  Connection(ConnHandle conn, std::vector<std::string> secrets, std::chrono::milliseconds timeout)
      : conn_(std::move(conn)), secrets_(std::move(secrets)), timeout_(timeout) {}

  // Time left is cut to whole milliseconds, so less than 1 ms counts as expired. The test before
  // poll() also matters because a negative timeout would make it wait without end.
  static bool waitFor(pollfd& p, Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  // Returns once everything queued is sent and PQgetResult() can answer without blocking. In
  // non-blocking mode a send may leave part of the statement in libpq's buffer, so the flush is
  // repeated in each round.
  Result<void> awaitResult(Deadline deadline) {
    while (true) {
      const int flushed = PQflush(conn_.get());
      if (flushed < 0) return ioFailure();
      if (flushed == 0 && !PQisBusy(conn_.get())) return {};
      // Writability is watched only while PQflush() left data behind; otherwise an idle, writable
      // socket would wake poll() at once and the loop would spin. Input is watched even while
      // sending, since the server may need its answers read before it takes more.
      pollfd p{PQsocket(conn_.get()), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
      if (!waitFor(p, deadline)) {
        // The late answer could still arrive and be mistaken for that of the next statement, so
        // the connection is given up and Link opens another.
        broken_ = true;
        return Error{"no answer from the server within the time limit"};
      }
      // Errors and hang-ups go through PQconsumeInput() too, so that libpq notices the loss and
      // has a message for it.
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !PQconsumeInput(conn_.get()))
        return ioFailure();
    }
  }

  // libpq's message as one line with the secrets masked. Each run of line breaks and tabs becomes
  // one space and trailing spaces go: "a\n\tb\n" gives "a b".
  std::string connectionText() const {
    std::string text;
    for (const char ch : std::string_view(PQerrorMessage(conn_.get()))) {
      if (ch == '\n' || ch == '\r' || ch == '\t') {
        if (!text.empty() && text.back() != ' ') text += ' ';
      } else {
        text += ch;
      }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // The search goes on 3 characters further, behind the inserted "***", so the mask itself is
    // not searched again.
    for (const std::string& secret : secrets_)
      for (std::size_t at = text.find(secret); at != std::string::npos;
           at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text.empty() ? "connection failed" : text;
  }

  Error ioFailure() {
    broken_ = true;
    return Error{connectionText()};
  }

  ConnHandle conn_;
  std::vector<std::string> secrets_;
  std::chrono::milliseconds timeout_;
  // Not reset once set: a connection that failed is replaced, not repaired.
  bool broken_ = false;
};

// A connection kept open and opened again after it broke.
class Link {
 public:
  Link(std::string url, std::vector<std::string> secrets, std::chrono::milliseconds timeout)
      : url_(std::move(url)), secrets_(std::move(secrets)), timeout_(timeout) {}

  // The connection; FRESH tells whether it was opened just now.
  Result<Connection*> get(bool* fresh = nullptr) {
    if (fresh != nullptr) *fresh = false;
    if (conn_ && !conn_->broken()) return conn_.get();
    conn_.reset();
    auto c = Connection::open(url_, secrets_, timeout_);
    if (!c) return Error{c.error()};
    conn_ = std::move(*c);
    if (fresh != nullptr) *fresh = true;
    return conn_.get();
  }

  // A statement that fails is not repeated here, since it may have taken effect before the
  // connection broke; the caller gets the error, and a later call reconnects.
  Result<ResultHandle> exec(const std::string& sql, Params* params) {
    auto c = get();
    if (!c) return Error{c.error()};
    return (*c)->exec(sql, params);
  }

 private:
  std::string url_;
  std::vector<std::string> secrets_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Connection> conn_;
};

// Two links with a mutex each, so list() does not wait for the evaluator's statements. A libpq
// connection must not be used by two threads at once, so each method holds the mutex of its link
// from the first statement to the last.
class PostgresAlertStore final : public AlertStore {
 public:
  PostgresAlertStore(const std::string& url, const StoreOptions& options)
      : evaluator_(url, detail::passwordsOf(url), options.timeout),
        reader_(url, detail::passwordsOf(url), options.timeout) {}

  Result<bool> takeEvaluatorLock() override {
    std::lock_guard lock(evaluatorMutex_);
    bool fresh = false;
    auto c = evaluator_.get(&fresh);
    if (!c) return Error{c.error()};
    // A session advisory lock belongs to the session that took it, so a new connection starts
    // without it.
    if (fresh) holding_ = false;
    // While held, a round trip proves the session (and so the lock) is still there.
    Params p;
    p.i64(detail::kEvaluatorLock);
    // The try form answers false at once when another session has the lock, so "not the evaluator"
    // is a normal result and not an error. Session locks also nest, which is why one already held
    // is not requested again.
    auto r = holding_ ? (*c)->exec("SELECT true", nullptr)
                      : (*c)->exec("SELECT pg_try_advisory_lock($1)", &p);
    if (!r) {
      holding_ = false;
      return Error{r.error()};
    }
    if (!holding_) {
      holding_ = PQntuples(r->get()) == 1 && Row(r->get(), 0).i64(0) != 0;
    }
    return holding_;
  }

  Result<std::vector<AlertRecord>> open() override {
    std::lock_guard lock(evaluatorMutex_);
    Params none;  // the extended protocol, for rows in binary form
    auto b = evaluator_.exec(std::string("SELECT ") + detail::kAlertColumns +
                                 " FROM alerts WHERE state <> 'resolved' ORDER BY id",
                             &none);
    if (!b) return Error{b.error()};
    std::vector<AlertRecord> out;
    forEachRow(b->get(), [&](const Row& row) { out.push_back(detail::readAlert(row)); });
    return out;
  }

  Result<void> apply(std::vector<AlertRecord>& saves,
                     const std::vector<std::int64_t>& removed) override {
    if (saves.empty() && removed.empty()) return {};
    std::lock_guard lock(evaluatorMutex_);
    auto c = evaluator_.get();
    if (!c) return Error{c.error()};
    // The whole transaction stays on this one connection. Going through evaluator_.exec() could
    // reconnect halfway, and the remaining changes would then run outside the transaction.
    Connection& conn = **c;
    if (auto r = conn.exec("BEGIN", nullptr); !r) return Error{r.error()};
    // The lambda gathers all failure exits in one result, so the ROLLBACK below is needed in one
    // place only.
    auto result = [&]() -> Result<void> {
      for (AlertRecord& a : saves) {
        Params p;
        // The order of these calls gives the parameters their numbers, $1 to $8, and both
        // statements share it. The id is appended as $9 for the UPDATE alone.
        p.text(a.rule).bytes(a.nodeId).text(alertStateName(a.state)).i64(a.startedAt);
        p.optI64(a.firedAt).optI64(a.resolvedAt).optF64(a.value).bytes(a.summary);
        std::string sql;
        if (a.id == 0) {
          sql =
              "INSERT INTO alerts (rule, node_id, state, started_at, fired_at, resolved_at, "
              "value, summary) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id";
        } else {
          p.i64(a.id);
          sql =
              "UPDATE alerts SET rule = $1, node_id = $2, state = $3, started_at = $4, "
              "fired_at = $5, resolved_at = $6, value = $7, summary = $8 WHERE id = $9 "
              "RETURNING id";
        }
        auto r = conn.exec(sql, &p);
        if (!r) return Error{r.error()};
        // An UPDATE that matches no row returns none: saving id 7 after its row was deleted ends
        // in "no alert row 7", and the whole batch is undone.
        if (PQntuples(r->get()) != 1) return Error{"no alert row " + std::to_string(a.id)};
        // Ids are filled in before the COMMIT, so those in SAVES mean nothing after a failed
        // apply(). save() works on a copy and takes it over on success.
        a.id = Row(r->get(), 0).i64(0);
      }
      // Deletes run after the saves, so a row named in both ends up deleted. An id without a row
      // is no error.
      for (const std::int64_t id : removed) {
        Params p;
        p.i64(id);
        if (auto r = conn.exec("DELETE FROM alerts WHERE id = $1", &p); !r) return Error{r.error()};
      }
      auto r = conn.exec("COMMIT", nullptr);
      if (!r) return Error{r.error()};
      return {};
    }();
    // A broken connection needs no ROLLBACK, as the server undoes an open transaction when its
    // session ends. The outcome is ignored so that the caller sees the first error.
    if (!result && !conn.broken()) (void)conn.exec("ROLLBACK", nullptr);
    return result;
  }

  Result<std::vector<std::string>> recentHeights(std::string_view nodeId,
                                                 std::size_t limit) override {
    std::lock_guard lock(evaluatorMutex_);
    Params p;
    p.bytes(nodeId).i64(static_cast<std::int64_t>(limit));
    // The hash narrows the search and the comparison of node_id itself settles it. For an unknown
    // node the subquery is null, which equals nothing, so the result is an empty list and not an
    // error.
    auto r = evaluator_.exec(
        "SELECT height FROM reports WHERE node = (SELECT id FROM nodes WHERE node_hash = "
        "sha256($1) AND node_id = $1) ORDER BY received_at DESC LIMIT $2",
        &p);
    if (!r) return Error{r.error()};
    std::vector<std::string> out;
    forEachRow(r->get(), [&](const Row& row) { out.emplace_back(row.bytes(0)); });
    return out;
  }

  Result<std::vector<DuplicateNode>> duplicates(Nanos since) override {
    std::lock_guard lock(evaluatorMutex_);
    Params p;
    p.i64(since);
    // The first part finds the nodes with several addresses, the second lists those addresses.
    // Reports of node A from x, y and 'unknown' and of node B from z give the rows A x and A y.
    // Ordering by node_id is required, because addDuplicateRow() compares a row with the last node
    // only.
    auto r = evaluator_.exec(
        "WITH twice AS (SELECT node FROM reports WHERE received_at >= $1 AND private_ip <> "
        "'unknown'::bytea GROUP BY node HAVING count(DISTINCT private_ip) > 1) "
        "SELECT DISTINCT n.node_id, r.private_ip FROM twice t JOIN nodes n ON n.id = t.node "
        "JOIN reports r ON r.node = t.node AND r.received_at >= $1 "
        "WHERE r.private_ip <> 'unknown'::bytea ORDER BY n.node_id, r.private_ip",
        &p);
    if (!r) return Error{r.error()};
    std::vector<DuplicateNode> out;
    forEachRow(r->get(), [&](const Row& row) { detail::addDuplicateRow(row, out); });
    return out;
  }

  Result<std::int64_t> prune(Nanos before) override {
    std::lock_guard lock(evaluatorMutex_);
    Params p;
    p.i64(before);
    // The outer count turns the deleted rows into one number that is read like any other column.
    // An alert that ended exactly at BEFORE stays.
    auto r = evaluator_.exec(
        "WITH gone AS (DELETE FROM alerts WHERE state = 'resolved' AND resolved_at < $1 "
        "RETURNING 1) SELECT count(*) FROM gone",
        &p);
    if (!r) return Error{r.error()};
    return PQntuples(r->get()) == 1 ? Row(r->get(), 0).i64(0) : 0;
  }

  Result<AlertList> list(const AlertQuery& query) override {
    std::lock_guard lock(readerMutex_);
    Params p;
    // Each optional filter is a switch and a value. Without a node $1 is 0, which makes its
    // condition true whatever $2 holds; the state works the same way with $3 and $4.
    p.i64(query.nodeId ? 1 : 0).bytes(query.nodeId.value_or(""));
    p.i64(query.state ? 1 : 0).text(query.state ? alertStateName(*query.state) : "");
    p.i64(query.resolvedSince).i64(static_cast<std::int64_t>(query.limit));
    auto r = reader_.exec(detail::alertListSql(true), &p);
    if (!r) return Error{r.error()};
    AlertList out;
    forEachRow(r->get(), [&](const Row& row) { out.alerts.push_back(detail::readAlert(row)); });
    Params none;
    // A statement of its own, so an alert that changes between the two can be counted here and yet
    // be missing from the rows above.
    auto n = reader_.exec("SELECT count(*) FROM alerts WHERE state = 'firing'", &none);
    if (!n) return Error{n.error()};
    out.firing = PQntuples(n->get()) == 1 ? Row(n->get(), 0).i64(0) : 0;
    return out;
  }

 private:
  std::mutex evaluatorMutex_;
  Link evaluator_;
  bool holding_ = false;
  std::mutex readerMutex_;
  Link reader_;
};

}  // namespace

// An unreachable server therefore does not fail this call; the error comes from the first method
// that needs a connection.
Result<std::unique_ptr<AlertStore>> openPostgresAlertStore(std::string_view url,
                                                           const StoreOptions& options) {
  // Connections are opened at first use, and again after they broke.
  return std::unique_ptr<AlertStore>(
      std::make_unique<PostgresAlertStore>(std::string(url), options));
}

}  // namespace nodeagent::store

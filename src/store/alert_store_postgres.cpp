// The alerts in a PostgreSQL database shared by several collectors. Whichever collector holds
// the evaluator's lease evaluates and delivers, so each transition is decided, stored and sent
// once. The lease is a row with an expiry by the database's own clock, renewed by every round:
// a collector that stops renewing (killed, frozen, cut off from the database) loses it when it
// expires, whatever became of its connections, and another takes it at its next round. Every
// write is fenced by the lease in its own transaction (the lease row is locked by the fence
// until the commit, so no other collector can take it in between), so a collector that lost it
// writes nothing once it runs again.

#include <libpq-fe.h>
#include <poll.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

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
  static Result<std::unique_ptr<Connection>> open(const std::string& url,
                                                  const std::vector<std::string>& secrets,
                                                  std::chrono::milliseconds timeout) {
    const Deadline deadline = Clock::now() + timeout;
    // TCP keep-alives and a limit on unacknowledged data, so that a connection whose peer went
    // silent breaks within seconds instead of the system's two hours. Given before the URL, so
    // that the URL may set them otherwise.
    const std::string userTimeout = std::to_string(timeout.count());
    const char* keywords[] = {
        "keepalives",       "keepalives_idle", "keepalives_interval",       "keepalives_count",
        "tcp_user_timeout", "dbname",          "fallback_application_name", nullptr};
    const char* values[] = {
        "1", "5", "2", "3", userTimeout.c_str(), url.c_str(), "node-collector", nullptr};
    auto c = std::unique_ptr<Connection>(
        new Connection(ConnHandle(PQconnectStartParams(keywords, values, 1)), secrets, timeout));
    if (!c->conn_) return Error{"out of memory"};
    PQsetNoticeProcessor(
        c->conn_.get(), [](void*, const char*) {}, nullptr);
    PostgresPollingStatusType s = PGRES_POLLING_WRITING;
    while (true) {
      if (PQstatus(c->conn_.get()) == CONNECTION_BAD) return Error{c->connectionText()};
      pollfd p{PQsocket(c->conn_.get()),
               static_cast<short>(s == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      if (!c->waitFor(p, deadline))
        return Error{"no connection within " + std::to_string(timeout.count()) + " ms"};
      s = PQconnectPoll(c->conn_.get());
      if (s == PGRES_POLLING_OK) break;
      if (s == PGRES_POLLING_FAILED) return Error{c->connectionText()};
    }
    PQsetnonblocking(c->conn_.get(), 1);
    // No JIT: the rules' lookup per node over the partitions is costed past its threshold,
    // and compiling it costs more than running it.
    const std::string limit =
        "SET statement_timeout = " + std::to_string(timeout.count()) + "; SET jit = off";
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
    ++opened_;
    if (fresh != nullptr) *fresh = true;
    return conn_.get();
  }
  // How many connections were opened so far: a session set on one is set on none after it.
  std::uint64_t opened() const { return opened_; }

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
  std::uint64_t opened_ = 0;
};

// The database's clock in nanoseconds since the epoch, for the lease's times.
constexpr const char* kDbNow = "(extract(epoch FROM clock_timestamp()) * 1000000000)::bigint";

std::string leaseSql(std::string_view text) {
  std::string out(text);
  for (std::size_t at = out.find("NOW"); at != std::string::npos; at = out.find("NOW", at))
    out.replace(at, 3, kDbNow);
  return out;
}

// Takes the lease when free, expired or already ours ($1 the holder, $2 its length); the term
// counts up only when another holder had it. No row: another collector holds it.
const std::string kTakeLease = leaseSql(
    "INSERT INTO evaluator_lease AS l (id, holder, term, expires_at) VALUES (1, $1, 1, NOW + $2) "
    "ON CONFLICT (id) DO UPDATE SET term = CASE WHEN l.holder = $1 THEN l.term ELSE l.term + 1 "
    "END, holder = $1, expires_at = NOW + $2 WHERE l.holder = $1 OR l.expires_at <= NOW "
    "RETURNING term");
// The fence of a write transaction, its last statement before the commit: the lease is still
// ours ($1, term $2) and renewed for $3; it stays locked until the commit.
const std::string kFenceAndRenew = leaseSql(
    "UPDATE evaluator_lease SET expires_at = NOW + $3 WHERE id = 1 AND holder = $1 AND term = "
    "$2 AND expires_at > NOW RETURNING term");
// The same for the delivery's writes, without renewing.
const std::string kFence = leaseSql(
    "SELECT term FROM evaluator_lease WHERE id = 1 AND holder = $1 AND term = $2 AND expires_at > "
    "NOW FOR SHARE");
const std::string kRelease = leaseSql(
    "UPDATE evaluator_lease SET expires_at = NOW - 1 WHERE id = 1 AND holder = $1 AND term = $2");

// Who this process is, in the lease row: unique among the collectors of one database.
std::string holderName() {
  std::random_device random;
  char text[64];
  std::snprintf(text, sizeof text, "pid %ld, %08x%08x", static_cast<long>(::getpid()), random(),
                random());
  return text;
}

class PostgresAlertStore final : public AlertStore {
 public:
  PostgresAlertStore(const std::string& url, const StoreOptions& options)
      : holder_(holderName()),
        evaluator_(url, detail::passwordsOf(url), options.timeout),
        delivery_(url, detail::passwordsOf(url), options.timeout),
        reader_(url, detail::passwordsOf(url), options.timeout) {}

  Result<bool> takeEvaluatorLease(Nanos leaseFor) override {
    std::lock_guard lock(evaluatorMutex_);
    leaseFor_.store(leaseFor);
    const auto sent = Clock::now();
    auto c = session(evaluator_, evaluatorSession_);
    if (!c) return Error{c.error()};
    Params p;
    p.text(holder_).i64(leaseFor);
    auto r = (*c)->exec(kTakeLease, &p);
    if (!r) return Error{r.error()};
    if (PQntuples(r->get()) != 1) {
      lost();
      return false;
    }
    held(Row(r->get(), 0).i64(0), sent);
    return true;
  }

  bool holdsLease() const override {
    return Clock::now().time_since_epoch().count() < validUntil_.load();
  }
  std::int64_t leaseTerm() const override { return term_.load(); }

  void releaseEvaluatorLease() override {
    std::lock_guard lock(evaluatorMutex_);
    if (!holdsLease()) return;
    lost();
    Params p;
    p.text(holder_).i64(term_.load());
    (void)evaluator_.exec(kRelease, &p);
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

  Result<void> apply(std::vector<AlertRecord>& saves, const std::vector<std::int64_t>& removed,
                     const std::vector<NewNotice>& notices) override {
    if (saves.empty() && removed.empty()) return {};
    std::lock_guard lock(evaluatorMutex_);
    return fenced(evaluator_, evaluatorSession_, true, [&](Connection& conn) -> Result<void> {
      for (AlertRecord& a : saves) {
        Params p;
        p.text(a.rule).bytes(a.nodeId).text(alertStateName(a.state)).i64(a.startedAt);
        p.optI64(a.firedAt).optI64(a.resolvedAt).optF64(a.value).bytes(a.summary);
        p.optI64(a.clearedAt).text(detail::joinedIds(a.silencedBy)).i64(a.heldBack ? 1 : 0);
        std::string sql;
        if (a.id == 0) {
          sql =
              "INSERT INTO alerts (rule, node_id, state, started_at, fired_at, resolved_at, "
              "value, summary, cleared_at, silenced_by, held_back) VALUES ($1, $2, $3, $4, $5, $6, "
              "$7, $8, $9, $10, $11) "
              "RETURNING id";
        } else {
          p.i64(a.id);
          sql =
              "UPDATE alerts SET rule = $1, node_id = $2, state = $3, started_at = $4, "
              "fired_at = $5, resolved_at = $6, value = $7, summary = $8, cleared_at = $9, "
              "silenced_by = $10, held_back = $11 WHERE id = $12 RETURNING id";
        }
        auto r = conn.exec(sql, &p);
        if (!r) return Error{r.error()};
        if (PQntuples(r->get()) != 1) return Error{"no alert row " + std::to_string(a.id)};
        a.id = Row(r->get(), 0).i64(0);
      }
      for (const std::int64_t id : removed) {
        Params p;
        p.i64(id);
        if (auto r = conn.exec("DELETE FROM alerts WHERE id = $1", &p); !r) return Error{r.error()};
      }
      static const std::string insert = detail::noticeInsertSql(true);
      for (const NewNotice& n : notices) {
        if (n.save >= saves.size()) return Error{"a notice of no alert of the round"};
        const AlertRecord& a = saves[n.save];
        Params p;
        p.i64(a.id).text(a.rule).bytes(a.nodeId).text(alertStateName(a.state)).i64(a.startedAt);
        p.optI64(a.firedAt).optI64(a.resolvedAt).optF64(a.value).bytes(a.summary);
        p.text(n.destination).text(n.alertName).text(n.severity).i64(n.createdAt).i64(n.giveUpAt);
        if (auto r = conn.exec(insert, &p); !r) return Error{r.error()};
      }
      return {};
    });
  }

  Result<std::vector<NodeFigures>> nodeFigures() override {
    std::lock_guard lock(evaluatorMutex_);
    Params none;
    // The latest report's arrival and height are the node row's copies, its memory use the
    // report row's; each node's most used disk is one index lookup. No body is read.
    auto r = evaluator_.exec(
        "SELECT n.node_id, n.last_received_at, n.height_changed_at, n.height, r.memory_usage, "
        "d.path, d.used_percent FROM (SELECT node_id, last_received_at, height_changed_at, "
        "height, last_report_id FROM nodes ORDER BY node_id OFFSET 0) n CROSS JOIN LATERAL "
        "(SELECT memory_usage FROM reports WHERE " +
            detail::latestOfNode("n") +
            " OFFSET 0) r LEFT JOIN LATERAL (SELECT path, used_percent FROM disks WHERE report_id "
            "= n.last_report_id ORDER BY used_percent DESC NULLS LAST, seq LIMIT 1) d ON true "
            "ORDER BY n.node_id",
        &none);
    if (!r) return Error{r.error()};
    std::vector<NodeFigures> out;
    out.reserve(static_cast<std::size_t>(PQntuples(r->get())));
    forEachRow(r->get(), [&](const Row& row) {
      NodeFigures& f = out.emplace_back();
      f.nodeId = row.bytes(0);
      f.receivedAt = row.i64(1);
      f.heightChangedAt = row.i64(2);
      f.height = row.bytes(3);
      f.memoryUsage = row.f64(4);
      if (!row.isNull(5)) f.fullestDisk = DiskInfo{std::string(row.bytes(5)), row.f64(6), 0, 0};
    });
    return out;
  }

  Result<std::vector<std::string>> recentHeights(std::string_view nodeId,
                                                 std::size_t limit) override {
    std::lock_guard lock(evaluatorMutex_);
    Params p;
    p.bytes(nodeId).i64(static_cast<std::int64_t>(limit));
    auto r = evaluator_.exec(
        "SELECT height FROM reports WHERE node = (SELECT id FROM nodes WHERE node_hash = "
        "sha256($1) AND node_id = $1) AND " +
            detail::visibleReport("reports", "reports.node") +
            " ORDER BY received_at DESC LIMIT $2",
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
    auto r = evaluator_.exec(
        "WITH twice AS (SELECT node FROM reports WHERE received_at >= $1 AND private_ip <> "
        "'unknown'::bytea AND " +
            detail::visibleReport("reports", "reports.node") +
            " GROUP BY node HAVING count(DISTINCT private_ip) > 1) "
            "SELECT DISTINCT n.node_id, r.private_ip FROM twice t JOIN nodes n ON n.id = t.node "
            "JOIN reports r ON r.node = t.node AND r.received_at >= $1 "
            "WHERE r.private_ip <> 'unknown'::bytea AND " +
            detail::visibleReport("r", "r.node") + " ORDER BY n.node_id, r.private_ip",
        &p);
    if (!r) return Error{r.error()};
    std::vector<DuplicateNode> out;
    forEachRow(r->get(), [&](const Row& row) { detail::addDuplicateRow(row, out); });
    return out;
  }

  Result<std::int64_t> prune(Nanos before) override {
    std::lock_guard lock(evaluatorMutex_);
    std::int64_t gone = 0;
    auto r = fenced(evaluator_, evaluatorSession_, true, [&](Connection& conn) -> Result<void> {
      Params p;
      p.i64(before);
      auto d = conn.exec(
          "WITH gone AS (DELETE FROM alerts WHERE state = 'resolved' AND resolved_at < $1 "
          "RETURNING 1) SELECT count(*) FROM gone",
          &p);
      if (!d) return Error{d.error()};
      gone = PQntuples(d->get()) == 1 ? Row(d->get(), 0).i64(0) : 0;
      return {};
    });
    if (!r) return Error{r.error()};
    return gone;
  }

  Result<std::vector<NoticeRecord>> notices(std::string_view destination, std::int64_t afterId,
                                            std::size_t limit) override {
    std::lock_guard lock(deliveryMutex_);
    Params p;
    p.text(destination).i64(afterId).i64(static_cast<std::int64_t>(limit));
    auto r = delivery_.exec(std::string("SELECT ") + detail::kNoticeColumns +
                                " FROM alert_notices WHERE destination = $1 AND id > $2 ORDER BY "
                                "id LIMIT $3",
                            &p);
    if (!r) return Error{r.error()};
    std::vector<NoticeRecord> out;
    forEachRow(r->get(), [&](const Row& row) { out.push_back(detail::readNotice(row)); });
    return out;
  }

  Result<void> finishNotices(const std::vector<std::int64_t>& ids) override {
    if (ids.empty()) return {};
    std::lock_guard lock(deliveryMutex_);
    return fenced(delivery_, deliverySession_, false, [&](Connection& conn) -> Result<void> {
      Params p;
      p.array(detail::kInt8, ids.size(),
              [&](std::size_t i, std::string& out) { return Params::element(out, ids[i]); });
      auto r = conn.exec("DELETE FROM alert_notices WHERE id = ANY($1::bigint[])", &p);
      if (!r) return Error{r.error()};
      return {};
    });
  }

  Result<std::vector<std::pair<std::string, std::int64_t>>> noticeCounts() override {
    std::lock_guard lock(deliveryMutex_);
    Params none;
    auto r = delivery_.exec("SELECT destination, count(*) FROM alert_notices GROUP BY destination",
                            &none);
    if (!r) return Error{r.error()};
    std::vector<std::pair<std::string, std::int64_t>> out;
    forEachRow(r->get(),
               [&](const Row& row) { out.emplace_back(std::string(row.bytes(0)), row.i64(1)); });
    return out;
  }

  Result<std::int64_t> dropExpiredNotices(const std::vector<std::string>& served,
                                          Nanos now) override {
    std::lock_guard lock(deliveryMutex_);
    std::int64_t gone = 0;
    auto r = fenced(delivery_, deliverySession_, false, [&](Connection& conn) -> Result<void> {
      Params p;
      p.i64(now).array(detail::kText, served.size(), [&](std::size_t i, std::string& out) {
        return Params::element(out, std::string_view(served[i]));
      });
      auto d = conn.exec(
          "WITH gone AS (DELETE FROM alert_notices WHERE give_up_at < $1 AND NOT (destination = "
          "ANY($2::text[])) RETURNING 1) SELECT count(*) FROM gone",
          &p);
      if (!d) return Error{d.error()};
      gone = PQntuples(d->get()) == 1 ? Row(d->get(), 0).i64(0) : 0;
      return {};
    });
    if (!r) return Error{r.error()};
    return gone;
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
  // The settings of a session that takes part in the lease, as of the lease's length.
  struct Session {
    std::uint64_t connection = 0;  // the Link's count of connections when set
    Nanos leaseFor = 0;
  };

  // LINK's connection, its session set for the current lease: a transaction left open (its
  // collector frozen between two statements) ends with its session after a lease, so that
  // the lease row it locked is free again; a wait for that row gives up after a second.
  Result<Connection*> session(Link& link, Session& settings) {
    auto c = link.get();
    if (!c) return Error{c.error()};
    const Nanos leaseFor = leaseFor_.load();
    if (settings.connection != link.opened() || settings.leaseFor != leaseFor) {
      const auto ms = std::max<Nanos>(leaseFor / 1'000'000, 1000);
      const std::string set = "SET idle_in_transaction_session_timeout = " + std::to_string(ms) +
                              "; SET lock_timeout = 1000";
      if (auto r = (*c)->exec(set, nullptr); !r) return Error{r.error()};
      settings.connection = link.opened();
      settings.leaseFor = leaseFor;
    }
    return c;
  }

  // BODY in one transaction on LINK, committed only while the lease is still ours (RENEW: and
  // renewed by it, from the time the fence was sent).
  template <class Body>
  Result<void> fenced(Link& link, Session& settings, bool renew, Body&& body) {
    auto c = session(link, settings);
    if (!c) return Error{c.error()};
    Connection& conn = **c;
    if (auto r = conn.exec("BEGIN", nullptr); !r) return Error{r.error()};
    auto result = [&]() -> Result<void> {
      if (auto r = body(conn); !r) return r;
      const std::int64_t term = term_.load();
      Params p;
      p.text(holder_).i64(term);
      if (renew) p.i64(leaseFor_.load());
      const auto sent = Clock::now();
      auto f = conn.exec(renew ? kFenceAndRenew : kFence, &p);
      if (!f) return Error{f.error()};
      if (PQntuples(f->get()) != 1) {
        lost();
        return Error{std::string(kLeaseLost)};
      }
      auto r = conn.exec("COMMIT", nullptr);
      if (!r) return Error{r.error()};
      if (renew) held(term, sent);
      return {};
    }();
    if (!result && !conn.broken()) (void)conn.exec("ROLLBACK", nullptr);
    return result;
  }

  // The lease is ours in TERM, renewed by a statement sent at SENT.
  void held(std::int64_t term, Clock::time_point sent) {
    term_.store(term);
    const auto valid = std::chrono::nanoseconds(leaseFor_.load() / 10 * 9);
    validUntil_.store((sent + valid).time_since_epoch().count());
  }
  void lost() { validUntil_.store(0); }

  const std::string holder_;
  std::atomic<Nanos> leaseFor_{0};
  std::atomic<std::int64_t> term_{0};
  std::atomic<Clock::rep> validUntil_{0};  // the steady clock's count

  std::mutex evaluatorMutex_;
  Link evaluator_;
  Session evaluatorSession_;
  std::mutex deliveryMutex_;
  Link delivery_;
  Session deliverySession_;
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

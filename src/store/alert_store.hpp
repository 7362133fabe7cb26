#pragma once
// The alerts kept beside the reports: one row per alert (a rule's condition on one node, from
// its start to its end), the transitions waiting for delivery (one row per destination, kept
// until delivered or given up, across restarts and a change of evaluator), the lease that
// makes one collector the evaluator, and the few report queries the evaluator needs.
//
// Threads: the evaluator's side (the lease, open, apply, nodeFigures, recentHeights,
// duplicates, prune) is called by one thread, on a connection of its own. The delivery side
// (notices, finishNotices, noticeCounts) may be called from any thread, on a second
// connection; holdsLease from any thread. The read side (list) from any thread, on a third.
//
// The lease (PostgreSQL): a row naming its holder and when it expires by the database's clock,
// renewed by every round. Every write of the evaluator's and delivery sides is fenced by it, in
// the same transaction: a collector that lost the lease (frozen, cut off, or slower than its
// lease) writes nothing once it runs again. With SQLite the one collector always holds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/report_store.hpp"
#include "types/result.hpp"

namespace nodeagent::store {

enum class AlertState { pending, firing, resolved };

std::string_view alertStateName(AlertState s);
std::optional<AlertState> alertStateOf(std::string_view name);

struct AlertRecord {
  std::int64_t id = 0;  // the store's key; 0 until saved
  std::string rule;
  std::string nodeId;
  AlertState state = AlertState::pending;
  Nanos startedAt = 0;
  std::optional<Nanos> firedAt;
  std::optional<Nanos> resolvedAt;
  std::optional<double> value;  // the rule's last measured figure, when it has one
  std::string summary;
  // Firing, with its condition cleared at this time: held for the rule's keep_firing_for before
  // it resolves, so that a condition that returns meanwhile continues the same alert.
  std::optional<Nanos> clearedAt;
  // The ids of the silences that matched it at the evaluator's last round, in byte order.
  std::vector<std::string> silencedBy;
  // Firing, and its firing notice held back by a silence: sent once no silence matches it.
  bool heldBack = false;
  friend bool operator==(const AlertRecord&, const AlertRecord&) = default;
};

struct AlertQuery {
  std::optional<std::string> nodeId;
  std::optional<AlertState> state;
  Nanos resolvedSince = 0;  // resolved alerts that ended before this are left out
  std::size_t limit = 500;
};

struct AlertList {
  std::vector<AlertRecord> alerts;  // newest start first
  std::int64_t firing = 0;          // firing alerts in the whole store
};

// A node_id reported from more than one private address since a time.
struct DuplicateNode {
  std::string nodeId;
  std::vector<std::string> addresses;  // in byte order
};

// What the rules judge of one node, from the store's columns of its latest report (never its
// body).
struct NodeFigures {
  std::string nodeId;
  Nanos receivedAt = 0;
  Nanos heightChangedAt = 0;
  std::string height;
  double memoryUsage = 0;  // NaN when the report had none
  // The most used disk (the first of equals), with its path and used percentage only.
  std::optional<DiskInfo> fullestDisk;
};

// A transition waiting for delivery to one destination.
struct NoticeRecord {
  std::int64_t id = 0;      // the store's key: notices of one destination go out in its order
  std::string destination;  // the destination as logs show it
  AlertRecord alert;        // as it was at the transition (firing or resolved)
  std::string alertName;
  std::string severity;
  Nanos createdAt = 0;
  Nanos giveUpAt = 0;  // retried until then, then given up
};

// A notice stored with a round: the transition of saves[save] for DESTINATION.
struct NewNotice {
  std::size_t save = 0;
  std::string destination;
  std::string alertName;
  std::string severity;
  Nanos createdAt = 0;
  Nanos giveUpAt = 0;
};

class AlertStore {
 public:
  virtual ~AlertStore() = default;

  // Takes the evaluator's lease for LEASE_FOR when it is free, expired or this store's already,
  // and renews it when held; true when this store holds it now. SQLite: always true.
  virtual Result<bool> takeEvaluatorLease(Nanos leaseFor) = 0;
  // Whether the lease is still this store's by the process's steady clock: its last renewal
  // was sent less than nine tenths of the lease ago. Any thread.
  virtual bool holdsLease() const = 0;
  // Grows each time this store takes the lease anew, so that the evaluator knows when another
  // collector may have evaluated since it last did.
  virtual std::int64_t leaseTerm() const = 0;
  // Lets the lease go (an orderly stop), so that another collector takes it at its next round.
  virtual void releaseEvaluatorLease() = 0;

  // Alerts not yet resolved.
  virtual Result<std::vector<AlertRecord>> open() = 0;
  // One evaluation's changes in one transaction fenced by the lease, all or nothing: each of
  // SAVES inserted (id 0: it gets its id) or updated (the row with its id, which must exist),
  // the rows REMOVED deleted (a pending alert whose condition cleared before it fired leaves no
  // trace), and NOTICES stored for delivery.
  virtual Result<void> apply(std::vector<AlertRecord>& saves,
                             const std::vector<std::int64_t>& removed,
                             const std::vector<NewNotice>& notices = {}) = 0;
  Result<void> save(AlertRecord& alert) {
    std::vector<AlertRecord> one{alert};
    auto r = apply(one, {});
    if (r) alert = std::move(one.front());
    return r;
  }
  Result<void> remove(std::int64_t id) {
    std::vector<AlertRecord> none;
    return apply(none, {id});
  }
  // Every node's latest figures, in byte order of the node_id.
  virtual Result<std::vector<NodeFigures>> nodeFigures() = 0;
  // A number that differs from the one before whenever another connection wrote to the store
  // in between, so that an evaluator of a quiet fleet keeps the figures it read last; nothing
  // when the engine cannot tell cheaply (read them each time).
  virtual Result<std::optional<std::int64_t>> writesSeen() { return std::optional<std::int64_t>(); }
  // The latest LIMIT height texts of NODE_ID's stored reports, newest first.
  virtual Result<std::vector<std::string>> recentHeights(std::string_view nodeId,
                                                         std::size_t limit) = 0;
  // Nodes whose reports since SINCE came from two or more private addresses ("unknown" is no
  // address).
  virtual Result<std::vector<DuplicateNode>> duplicates(Nanos since) = 0;
  // Deletes resolved alerts that ended before BEFORE (fenced); returns how many.
  virtual Result<std::int64_t> prune(Nanos before) = 0;

  // Delivery side. Up to LIMIT notices of DESTINATION after AFTER_ID, in their order.
  virtual Result<std::vector<NoticeRecord>> notices(std::string_view destination,
                                                    std::int64_t afterId, std::size_t limit) = 0;
  // Deletes notices delivered or given up (fenced).
  virtual Result<void> finishNotices(const std::vector<std::int64_t>& ids) = 0;
  // Stored notices per destination.
  virtual Result<std::vector<std::pair<std::string, std::int64_t>>> noticeCounts() = 0;
  // Deletes the notices past their retry time of destinations other than SERVED (fenced); how
  // many.
  virtual Result<std::int64_t> dropExpiredNotices(const std::vector<std::string>& served,
                                                  Nanos now) = 0;

  // Reader side.
  virtual Result<AlertList> list(const AlertQuery& query) = 0;
};

// Opens the alerts of the database at LOCATION, whose schema openStore has brought up to date.
Result<std::unique_ptr<AlertStore>> openAlertStore(std::string_view location,
                                                   const StoreOptions& options = {});

// The text of a write refused because this store no longer holds the lease.
inline constexpr std::string_view kLeaseLost = "this collector no longer holds the evaluator lease";

namespace detail {

// Schema version 2: the alerts.
inline constexpr const char* kAlertsMigrationSqlite = R"sql(
CREATE TABLE alerts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule TEXT NOT NULL,
  node_id TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  fired_at INTEGER,
  resolved_at INTEGER,
  value REAL,
  summary TEXT NOT NULL
);
CREATE INDEX alerts_open ON alerts (state) WHERE state <> 'resolved';
CREATE INDEX alerts_by_start ON alerts (started_at);
CREATE INDEX alerts_by_node ON alerts (node_id, started_at);
)sql";

inline constexpr const char* kAlertsMigrationPostgres = R"sql(
CREATE TABLE alerts (
  id BIGSERIAL PRIMARY KEY,
  rule TEXT NOT NULL,
  node_id BYTEA NOT NULL,
  state TEXT NOT NULL,
  started_at BIGINT NOT NULL,
  fired_at BIGINT,
  resolved_at BIGINT,
  value DOUBLE PRECISION,
  summary BYTEA NOT NULL
);
CREATE INDEX alerts_open ON alerts (state) WHERE state <> 'resolved';
CREATE INDEX alerts_by_start ON alerts (started_at);
CREATE INDEX alerts_by_node ON alerts (sha256(node_id), started_at);
)sql";

// Schema version 3: notices waiting for delivery, the alert's hold, and (PostgreSQL) the
// evaluator's lease, whose single row names its holder, counts its terms and expires by the
// database's clock.
inline constexpr const char* kNoticesMigrationSqlite = R"sql(
ALTER TABLE alerts ADD COLUMN cleared_at INTEGER;
CREATE TABLE alert_notices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  destination TEXT NOT NULL,
  alert_id INTEGER NOT NULL,
  rule TEXT NOT NULL,
  node_id TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  fired_at INTEGER,
  resolved_at INTEGER,
  value REAL,
  summary TEXT NOT NULL,
  alertname TEXT NOT NULL,
  severity TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  give_up_at INTEGER NOT NULL
);
CREATE INDEX alert_notices_by_destination ON alert_notices (destination, id);
)sql";

inline constexpr const char* kNoticesMigrationPostgres = R"sql(
ALTER TABLE alerts ADD COLUMN cleared_at BIGINT;
CREATE TABLE alert_notices (
  id BIGSERIAL PRIMARY KEY,
  destination TEXT NOT NULL,
  alert_id BIGINT NOT NULL,
  rule TEXT NOT NULL,
  node_id BYTEA NOT NULL,
  state TEXT NOT NULL,
  started_at BIGINT NOT NULL,
  fired_at BIGINT,
  resolved_at BIGINT,
  value DOUBLE PRECISION,
  summary BYTEA NOT NULL,
  alertname TEXT NOT NULL,
  severity TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  give_up_at BIGINT NOT NULL
);
CREATE INDEX alert_notices_by_destination ON alert_notices (destination, id);
CREATE TABLE evaluator_lease (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  holder TEXT NOT NULL,
  term BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
)sql";

}  // namespace detail
}  // namespace nodeagent::store

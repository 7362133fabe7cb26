#pragma once
// The alerts kept beside the reports: one row per alert (a rule's condition on one node, from
// its start to its end), and the few report queries the alert evaluator needs beyond latest().
//
// Threads: the evaluator's side (takeEvaluatorLock, open, save, remove, recentHeights,
// duplicates, prune) is called by one thread, on a connection of its own; with PostgreSQL that
// connection holds the session's advisory lock that makes its collector the one evaluator. The
// read side (list) may be called from any thread, on a second connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class AlertStore {
 public:
  virtual ~AlertStore() = default;

  // Whether this process is the evaluator: PostgreSQL takes (or still holds) a session advisory
  // lock; SQLite always is. Losing the connection loses the lock.
  virtual Result<bool> takeEvaluatorLock() = 0;
  // Alerts not yet resolved.
  virtual Result<std::vector<AlertRecord>> open() = 0;
  // One evaluation's changes in one transaction, all or nothing: each of SAVES inserted (id 0:
  // it gets its id) or updated (the row with its id, which must exist), and the rows REMOVED
  // deleted (a pending alert whose condition cleared before it fired leaves no trace).
  virtual Result<void> apply(std::vector<AlertRecord>& saves,
                             const std::vector<std::int64_t>& removed) = 0;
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
  // The latest LIMIT height texts of NODE_ID's stored reports, newest first.
  virtual Result<std::vector<std::string>> recentHeights(std::string_view nodeId,
                                                         std::size_t limit) = 0;
  // Nodes whose reports since SINCE came from two or more private addresses ("unknown" is no
  // address).
  virtual Result<std::vector<DuplicateNode>> duplicates(Nanos since) = 0;
  // Deletes resolved alerts that ended before BEFORE; returns how many.
  virtual Result<std::int64_t> prune(Nanos before) = 0;

  // Reader side.
  virtual Result<AlertList> list(const AlertQuery& query) = 0;
};

// Opens the alerts of the database at LOCATION, whose schema openStore has brought up to date.
Result<std::unique_ptr<AlertStore>> openAlertStore(std::string_view location,
                                                   const StoreOptions& options = {});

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

// The advisory lock key of the one evaluator.
inline constexpr std::int64_t kEvaluatorLock = 0x6e612d616c72;  // "na-alr"

}  // namespace detail
}  // namespace nodeagent::store

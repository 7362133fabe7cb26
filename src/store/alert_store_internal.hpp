#pragma once
// Pieces both engines' alert stores share: the columns of an alert row, reading it, and the
// list query.

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "store/alert_store.hpp"

namespace nodeagent::store {

Result<std::unique_ptr<AlertStore>> openSqliteAlertStore(std::string_view path,
                                                         const StoreOptions& options);
Result<std::unique_ptr<AlertStore>> openPostgresAlertStore(std::string_view url,
                                                           const StoreOptions& options);

namespace detail {

inline constexpr const char* kAlertColumns =
    "id, rule, node_id, state, started_at, fired_at, resolved_at, value, summary";

// A row of kAlertColumns. ROW offers isNull(col), i64(col), f64(col) and bytes(col).
template <class Row>
AlertRecord readAlert(const Row& row) {
  AlertRecord a;
  a.id = row.i64(0);
  a.rule = row.bytes(1);
  a.nodeId = row.bytes(2);
  a.state = alertStateOf(row.bytes(3)).value_or(AlertState::resolved);
  a.startedAt = row.i64(4);
  if (!row.isNull(5)) a.firedAt = row.i64(5);
  if (!row.isNull(6)) a.resolvedAt = row.i64(6);
  if (!row.isNull(7)) a.value = row.f64(7);
  a.summary = row.bytes(8);
  return a;
}

// A row of node_id, private_ip, in that order: adds to the last node when it is the same.
template <class Row>
void addDuplicateRow(const Row& row, std::vector<DuplicateNode>& out) {
  const std::string_view id = row.bytes(0);
  if (out.empty() || out.back().nodeId != id) out.push_back(DuplicateNode{std::string(id), {}});
  out.back().addresses.emplace_back(row.bytes(1));
}

// Parameters: $1 whether to match node_id $2, $3 whether to match state $4, $5 resolved since,
// $6 limit.
inline std::string alertListSql(bool postgres) {
  std::string sql = std::string("SELECT ") + kAlertColumns +
                    " FROM alerts WHERE ($1 = 0 OR node_id = $2) AND ($3 = 0 OR state = $4) AND "
                    "(state <> 'resolved' OR resolved_at >= $5) ORDER BY started_at DESC, id DESC "
                    "LIMIT $6";
  if (!postgres) {
    for (std::size_t at = sql.find('$'); at != std::string::npos; at = sql.find('$', at))
      sql[at] = '?';
  }
  return sql;
}

}  // namespace detail
}  // namespace nodeagent::store

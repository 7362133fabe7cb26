#pragma once
// Pieces both engines' alert stores share: the columns of an alert row and of a notice row,
// reading them, and the list query.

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
    "id, rule, node_id, state, started_at, fired_at, resolved_at, value, summary, cleared_at, "
    "silenced_by, held_back";

// Silence ids as the silenced_by column keeps them: joined by commas (no id holds one).
inline std::string joinedIds(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}
inline std::vector<std::string> splitIds(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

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
  if (!row.isNull(9)) a.clearedAt = row.i64(9);
  a.silencedBy = splitIds(row.bytes(10));
  a.heldBack = row.i64(11) != 0;
  return a;
}

// A notice row: the alert as at its transition, in the places of an alert row (no hold, no
// silence), then the notice's own columns.
inline constexpr const char* kNoticeColumns =
    "alert_id, rule, node_id, state, started_at, fired_at, resolved_at, value, summary, NULL, '', "
    "0, id, destination, alertname, severity, created_at, give_up_at";

template <class Row>
NoticeRecord readNotice(const Row& row) {
  NoticeRecord n;
  n.alert = readAlert(row);
  n.id = row.i64(12);
  n.destination = row.bytes(13);
  n.alertName = row.bytes(14);
  n.severity = row.bytes(15);
  n.createdAt = row.i64(16);
  n.giveUpAt = row.i64(17);
  return n;
}

// Parameters: the alert's id, rule, node_id, state, started_at, fired_at, resolved_at, value,
// summary, then destination, alertname, severity, created_at, give_up_at.
inline std::string noticeInsertSql(bool postgres) {
  std::string sql =
      "INSERT INTO alert_notices (alert_id, rule, node_id, state, started_at, fired_at, "
      "resolved_at, value, summary, destination, alertname, severity, created_at, give_up_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";
  if (!postgres) {
    for (std::size_t at = sql.find('$'); at != std::string::npos; at = sql.find('$', at))
      sql[at] = '?';
  }
  return sql;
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

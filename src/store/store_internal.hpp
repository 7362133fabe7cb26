#pragma once
// Pieces both engines share: how a batch is ordered, how a node's height change is derived,
// bucket widths, the SQL of the roll-ups and history queries, and reading rows into records.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/report_store.hpp"

namespace nodeagent::store {
// A postgres:// or postgresql:// URL (the scheme in any case).
bool isPostgresLocation(std::string_view location);
}  // namespace nodeagent::store

namespace nodeagent::store::detail {

// Unsigned 64-bit figures are kept in signed 64-bit columns bit for bit, so that every value
// round-trips; SQL that computes with them goes through kU64AsDouble first.
inline std::int64_t toStored(std::uint64_t v) { return std::bit_cast<std::int64_t>(v); }
inline std::uint64_t fromStored(std::int64_t v) { return std::bit_cast<std::uint64_t>(v); }
inline std::optional<std::int64_t> toStored(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return toStored(*v);
}

// The reports of one node within a batch, in arrival order.
struct NodeRun {
  std::size_t begin = 0;  // range in BatchPlan::order
  std::size_t end = 0;
  Nanos firstAt = 0;
  Nanos lastAt = 0;
  // Arrival of the last report in the run whose height differs from the one before it.
  std::optional<Nanos> heightChangedWithin;
};

// A batch sorted by node_id, then arrival. Every writer takes node rows in this one order, so
// that collectors sharing a PostgreSQL database never wait on each other in a cycle.
class BatchPlan {
 public:
  void build(std::span<const Report> reports);
  const std::vector<const Report*>& order() const { return order_; }
  const std::vector<NodeRun>& runs() const { return runs_; }

 private:
  std::vector<const Report*> order_;
  std::vector<NodeRun> runs_;
};

// The roll-up history's bucket width in minutes for minutes [fromMinute, toMinute): whole
// minutes, wide enough that buckets aligned to multiples of it number at most MAXPOINTS.
std::int64_t bucketMinutes(std::int64_t fromMinute, std::int64_t toMinute, std::size_t maxPoints);

// Floor and ceiling of a time in whole minutes.
std::int64_t floorMinute(Nanos t);
std::int64_t ceilMinute(Nanos t);

// T - D without wrapping below the smallest time, T + D without wrapping above the largest:
// times handed to the store are any 64-bit values, and none may wrap around in its arithmetic.
Nanos minusSaturated(Nanos t, std::chrono::nanoseconds d);
Nanos plusSaturated(Nanos t, std::chrono::nanoseconds d);
// The start of MINUTE, held within the range of Nanos.
Nanos minuteStart(std::int64_t minute);
// When NEXT, the next minute to roll up, lies ahead of any arrival NOW can have seen, the clock
// was set back since: the minute to go on from instead, ten minutes before NOW (room for the
// reports that arrived before the step was noticed; a minute already rolled up is left as it
// is, see rollupReportsSql).
std::optional<std::int64_t> rollupResumeAfterClockStep(std::int64_t next, Nanos now);

// The whole minutes [fromMinute, toMinute) of a window from FROM to TO, split where the
// roll-ups end: minutes before ROLLED_UP (the next minute to roll up; none before the first
// roll-up) are counted from the roll-ups, the rest from the raw reports of [rawFrom, rawTo),
// which are kept until their minute is rolled up.
struct MinuteSplit {
  std::int64_t fromMinute = 0;
  std::int64_t rollupEnd = 0;  // roll-up minutes [fromMinute, rollupEnd)
  Nanos rawFrom = 0;           // raw arrivals [rawFrom, rawTo)
  Nanos rawTo = 0;
};
MinuteSplit splitAtRollups(Nanos from, Nanos to, std::optional<std::int64_t> rolledUp);

// Whether a periodic step last done at LAST (never: nothing) is due again at NOW, EVERY apart;
// also when the clock was set back to before LAST.
bool sweepDue(std::optional<Nanos> last, Nanos now, Nanos every);

// Texts of an error: "PREFIX: CAUSE".
inline Error failure(std::string_view prefix, std::string_view cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.size());
  text += prefix;
  text += ": ";
  text += cause;
  return Error{std::move(text)};
}

// SQL shared by both engines, for PostgreSQL (POSTGRES) or SQLite. Placeholders are written
// $1, $2, ...; SQLite reads them as ?1, ?2 after toSqlitePlaceholders. Every statement reaches
// rows through indexes, one node or one report at a time: PostgreSQL's planner may otherwise
// pick a join that scans a whole table, so its texts use key arrays and lateral subqueries
// where SQLite's use CROSS JOIN (which keeps the written join order).
std::string toSqlitePlaceholders(std::string_view sql);

// Rolls up the raw reports of nodes ($1, $2] arriving in [$3, $4) into minute $5; a node's
// minute that has a roll-up already keeps it.
std::string rollupReportsSql(bool postgres);
std::string rollupDisksSql(bool postgres);
// History of node $1 over minutes [$2, $3) in buckets of $4 minutes; the disks' in time order,
// at most $5 rows.
std::string rollupHistorySql();
std::string rollupDiskHistorySql();
// Raw points of node $1 arriving in [$2, $3), at most $4; on PostgreSQL up to the first whose
// height texts with those before it pass $5 bytes.
std::string rawHistorySql(bool postgres);
// Raw disk entries of node $1 arriving in [$2, $3), in time order, at most $4.
std::string rawDiskHistorySql(bool postgres);
// Per node (with ONE_NODE: the node whose node_id is $5 alone), in byte order of the node_id:
// node_id, first_seen, and its minutes with a report: roll-ups of minutes [$1, $2) and the
// distinct minutes of raw reports arriving in [$3, $4).
std::string reportedMinutesSql(bool postgres, bool oneNode);
// Roll-ups of nodes ($1, $2] older than minute $3.
std::string deleteRollupsSql(bool postgres, std::string_view table);
// Up to $2 raw reports that arrived before $1 and are not their node's latest, oldest first.
std::string oldReportsSql();
// Each row of disk entries of the report row R: a join clause.
std::string disksOf(bool postgres, std::string_view r);

// PostgreSQL drops raw reports an hour at a time (postgres_partitions.hpp): until its hour is
// dropped, a report that arrived before the start of the raw window (kStateRawCutoff, written
// by maintenance) and is not its node's latest counts as deleted, as SQLite deletes it.
// Whether report row R of node NODE (an expression) is still stored, so.
std::string visibleReport(std::string_view r, std::string_view node);
// The latest report of the node row N: the report's arrival and id as the node row keeps them,
// so that the lookup goes to the one partition of that arrival.
std::string latestOfNode(std::string_view n);

// Columns of a report row, in the order readReport takes them, prefixed by "r.".
extern const std::string kReportColumns;
inline constexpr int kReportColumnCount = 15;
// The same with an empty body in place of the stored one, which is then never read.
std::string reportColumnsWithoutBody(bool postgres);

// Reads a row's columns into records. ROW offers isNull(col), i64(col), f64(col) (NaN for
// NULL) and bytes(col) (a string_view valid while the row is).
template <class Row>
void readReport(const Row& row, int col, Report& out) {
  NodeStatus& s = out.status;
  out.receivedAt = row.i64(col + 0);
  s.CPUUsage = row.f64(col + 1);
  s.MemoryUsage = row.f64(col + 2);
  s.MemoryTotal = fromStored(row.i64(col + 3));
  s.MemoryFree = fromStored(row.i64(col + 4));
  s.PrivateIP = row.bytes(col + 5);
  s.PublicIP = row.bytes(col + 6);
  s.Height = row.bytes(col + 7);
  s.Timestamp.unixSeconds = row.i64(col + 8);
  s.Timestamp.nanos = static_cast<std::int32_t>(row.i64(col + 9));
  s.Timestamp.offsetSeconds = static_cast<std::int32_t>(row.i64(col + 10));
  s.LastHeartbeat.unixSeconds = row.i64(col + 11);
  s.LastHeartbeat.nanos = static_cast<std::int32_t>(row.i64(col + 12));
  s.LastHeartbeat.offsetSeconds = static_cast<std::int32_t>(row.i64(col + 13));
  out.body = row.bytes(col + 14);
}

// Disk entry columns: path, used_percent, total, free.
template <class Row>
DiskInfo readDisk(const Row& row, int col) {
  DiskInfo d;
  d.Path = row.bytes(col);
  d.UsedPercent = row.f64(col + 1);
  d.Total = fromStored(row.i64(col + 2));
  d.Free = fromStored(row.i64(col + 3));
  return d;
}

template <class Row>
Figure readFigure(const Row& row, int col) {
  return Figure{row.f64(col), row.f64(col + 1), row.f64(col + 2)};
}

inline Figure single(double v) { return Figure{v, v, v}; }

// Reads a history's rows within the caps of its answer: once a row would pass them, the history
// is marked too large and the rows after it are dropped, so that reading holds at most the cap
// (the queries' LIMITs keep the rows fetched at most one past it).
class HistoryReader {
 public:
  HistoryReader(History& history, const HistoryQuery& query);

  // Rows left for the disk series once the node's own points are read: the next query's LIMIT,
  // 0 once the history is too large.
  std::int64_t diskRowsLeft() const;
  // The node's own points were cut to a page (finishRawPage): counts them again.
  void pointsCut();

  // A raw history row: received_at, cpu, memory usage, total, free, height, height_num.
  template <class Row>
  void rawPoint(const Row& row) {
    if (!take(row.bytes(5).size())) return;
    Point p;
    p.time = row.i64(0);
    p.reports = 1;
    p.cpuUsage = single(row.f64(1));
    p.memoryUsage = single(row.f64(2));
    p.memoryTotal = single(static_cast<double>(fromStored(row.i64(3))));
    p.memoryFree = single(static_cast<double>(fromStored(row.i64(4))));
    p.height = row.bytes(5);
    if (!row.isNull(6)) p.heightNumber = fromStored(row.i64(6));
    history_.points.push_back(std::move(p));
  }

  // A roll-up history row: bucket (minutes), reports, 12 figure columns, height, height_num.
  template <class Row>
  void rollupPoint(const Row& row) {
    if (!take(row.isNull(14) ? 0 : row.bytes(14).size())) return;
    Point p;
    p.time = minuteStart(row.i64(0));
    p.reports = row.i64(1);
    p.cpuUsage = readFigure(row, 2);
    p.memoryUsage = readFigure(row, 5);
    p.memoryTotal = readFigure(row, 8);
    p.memoryFree = readFigure(row, 11);
    if (!row.isNull(14)) p.height = row.bytes(14);
    if (!row.isNull(15)) p.heightNumber = fromStored(row.i64(15));
    history_.points.push_back(std::move(p));
  }

  // A raw disk row: path, received_at, used_percent, total, free.
  template <class Row>
  void rawDisk(const Row& row) {
    DiskPoint p;
    p.time = row.i64(1);
    p.reports = 1;
    p.usedPercent = single(row.f64(2));
    p.total = single(static_cast<double>(fromStored(row.i64(3))));
    p.free = single(static_cast<double>(fromStored(row.i64(4))));
    disk(row.bytes(0), p);
  }

  // A roll-up disk row: path, bucket, reports, 9 figure columns.
  template <class Row>
  void rollupDisk(const Row& row) {
    DiskPoint p;
    p.time = minuteStart(row.i64(1));
    p.reports = row.i64(2);
    p.usedPercent = readFigure(row, 3);
    p.total = readFigure(row, 6);
    p.free = readFigure(row, 9);
    disk(row.bytes(0), p);
  }

  // Puts the disk series in byte order of their paths; drops what was read of a history too
  // large.
  void finish();

 private:
  bool take(std::size_t textBytes);
  void disk(std::string_view path, const DiskPoint& point);

  History& history_;
  const std::size_t maxPoints_;
  const std::size_t maxTextBytes_;
  std::size_t points_ = 0;
  std::size_t textBytes_ = 0;
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> seriesOfPath_;
};

// Ends a raw page: when more rows came than asked for, the page stops before the first one
// left out (also dropping points that share its arrival time, so the next page has them all).
void finishRawPage(History& history, std::size_t limit);

// Keys of the store's own state rows.
inline constexpr std::string_view kStateRollupMinute = "rollup_minute";  // next minute to roll up
inline constexpr std::string_view kStateRollupNode = "rollup_node";      // nodes done within it
inline constexpr std::string_view kStateProbe = "writable_probe";
inline constexpr std::string_view kStateRawCutoff = "raw_cutoff";  // start of the raw window

// Text of a refused newer schema.
std::string newerSchemaText(std::int64_t found);

// Schema version 4: forgotten nodes and silences. A forgotten node keeps its row as the record
// of the forget (forgotten_at set, no latest report, its arrival time moved up to the forget),
// so that only a report arriving after the forget makes it a node again; the partial index
// lets every collector's merge read the forgets of a large fleet in one short scan. An alert
// keeps the silences that matched it last and whether its firing notice is held back.
inline constexpr const char* kForgetAndSilencesMigrationSqlite = R"sql(
ALTER TABLE alerts ADD COLUMN silenced_by TEXT NOT NULL DEFAULT '';
ALTER TABLE alerts ADD COLUMN held_back INTEGER NOT NULL DEFAULT 0;
ALTER TABLE nodes ADD COLUMN forgotten_at INTEGER;
CREATE INDEX nodes_forgotten ON nodes (forgotten_at) WHERE forgotten_at IS NOT NULL;
CREATE TABLE silences (
  id TEXT PRIMARY KEY,
  matchers TEXT NOT NULL,
  starts_at INTEGER NOT NULL,
  ends_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  comment TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX silences_by_end ON silences (ends_at);
)sql";

inline constexpr const char* kForgetAndSilencesMigrationPostgres = R"sql(
ALTER TABLE alerts ADD COLUMN silenced_by TEXT NOT NULL DEFAULT '';
ALTER TABLE alerts ADD COLUMN held_back BIGINT NOT NULL DEFAULT 0;
ALTER TABLE nodes ADD COLUMN forgotten_at BIGINT;
CREATE INDEX nodes_forgotten ON nodes (forgotten_at) WHERE forgotten_at IS NOT NULL;
CREATE TABLE silences (
  id TEXT PRIMARY KEY,
  matchers BYTEA NOT NULL,
  starts_at BIGINT NOT NULL,
  ends_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  created_by BYTEA NOT NULL,
  comment BYTEA NOT NULL
);
CREATE INDEX silences_by_end ON silences (ends_at);
)sql";

}  // namespace nodeagent::store::detail

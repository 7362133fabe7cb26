/*
 * Turns an hour number, counted from the epoch and negative before it, into the partition names
 * and SQL text the PostgreSQL store runs; it keeps no state and contacts no server. The hour gives
 * a range of arrivals for reports and a matching range of ids for disks. An hour is added in one
 * of two ways, depending on whether the default partitions already hold rows of it. The texts that
 * move or drop rows must run inside one transaction.
 */
#include "store/postgres_partitions.hpp"

#include <charconv>
#include <limits>

namespace nodeagent::store::detail {
namespace {

constexpr Nanos kMin = std::numeric_limits<Nanos>::min();
constexpr Nanos kMax = std::numeric_limits<Nanos>::max();

// A column added to the table must be added here too, or rows moved between partitions lose its
// value.
constexpr std::string_view kReportColumnList =
    "id, node, received_at, cpu_usage, memory_usage, memory_total, memory_free, private_ip, "
    "public_ip, height, height_num, ts_seconds, ts_nanos, ts_offset, hb_seconds, hb_nanos, "
    "hb_offset, body";
constexpr std::string_view kDiskColumnList = "report_id, seq, path, used_percent, total, free";

// A minus sign would need a quoted identifier, so hour -5 becomes m5, as in reports_hm5.
std::string hourText(std::int64_t hour) {
  return hour < 0 ? "m" + std::to_string(-hour) : std::to_string(hour);
}

std::string n(std::int64_t v) { return std::to_string(v); }

// The bound clause of HOUR's reports partition; its ends outside the range of Nanos are
// MINVALUE and MAXVALUE.
std::string reportsBound(std::int64_t hour) {
  Nanos from, to;
  // Arrivals span hours -2562048 to 2562047. The end of the last, 2562048 * 3600000000000,
  // overflows, and MAXVALUE also admits the largest arrival, which an exclusive bound could not.
  const bool low = __builtin_mul_overflow(hour, kPartitionWidth, &from);
  const bool high = __builtin_mul_overflow(hour + 1, kPartitionWidth, &to);
  return " FOR VALUES FROM (" + (low ? std::string("MINVALUE") : n(from)) + ") TO (" +
         (high ? std::string("MAXVALUE") : n(to)) + ")";
}

std::string disksBound(std::int64_t hour) {
  return " FOR VALUES FROM (" + n(firstIdOf(hour)) + ") TO (" + n(firstIdOf(hour + 1)) + ")";
}

std::string hourArrivals(std::int64_t hour) {
  return "received_at BETWEEN " + n(hourStart(hour)) + " AND " + n(hourLast(hour));
}

std::string hourIds(std::int64_t hour) {
  return "report_id BETWEEN " + n(firstIdOf(hour)) + " AND " + n(firstIdOf(hour + 1) - 1);
}

}  // namespace

std::int64_t partitionHour(Nanos receivedAt) {
  std::int64_t hour = receivedAt / kPartitionWidth;
  // Division truncates toward zero: arrival -1 gives 0 with remainder -1, so it is moved down to
  // hour -1.
  if (receivedAt % kPartitionWidth < 0) --hour;
  return hour;
}

bool hourInRange(std::int64_t hour) {
  return hour >= partitionHour(kMin) && hour <= partitionHour(kMax);
}

// Hour -1 owns ids -4294967296 to -1.
std::int64_t firstIdOf(std::int64_t hour) { return hour * (std::int64_t{1} << 32); }

Nanos hourStart(std::int64_t hour) {
  Nanos out;
  return __builtin_mul_overflow(hour, kPartitionWidth, &out) ? (hour < 0 ? kMin : kMax) : out;
}

Nanos hourLast(std::int64_t hour) {
  Nanos end;
  if (__builtin_mul_overflow(hour + 1, kPartitionWidth, &end)) return hour < 0 ? kMin : kMax;
  return end - 1;
}

std::string reportsPartitionName(const ReportPartition& p) {
  return (p.before ? "reports_before_h" : "reports_h") + hourText(p.hour);
}

std::string disksPartitionName(const ReportPartition& p) {
  return (p.before ? "disks_before_h" : "disks_h") + hourText(p.hour);
}

std::optional<ReportPartition> parseReportsPartition(std::string_view name) {
  ReportPartition p;
  if (name.starts_with("reports_before_h")) {
    p.before = true;
    name.remove_prefix(16);
  } else if (name.starts_with("reports_h")) {
    name.remove_prefix(9);
  } else {
    return std::nullopt;
  }
  const bool negative = name.starts_with("m");
  if (negative) name.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // All that is left must be digits: reports_h12x is refused. The cap on the value keeps the
  // negation below from overflowing.
  if (ec != std::errc() || end != name.data() + name.size() || name.empty() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  p.hour = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return p;
}

bool wholeBefore(const ReportPartition& p, Nanos cutoff) {
  // hourStart lies just after such a partition, hence <=, while hourLast lies inside its hour,
  // hence <. A cutoff at the start of hour 11 passes both reports_before_h11 and reports_h10.
  if (p.before) return hourStart(p.hour) <= cutoff;
  return hourLast(p.hour) < cutoff;
}

// PostgreSQL refuses a new partition while an attached default one holds rows within its bounds,
// so those rows must be ruled out or moved.
std::string createPartitionsSql(std::int64_t hour) {
  const ReportPartition p{false, hour};
  return "CREATE TABLE " + reportsPartitionName(p) + " PARTITION OF reports" + reportsBound(hour) +
         "; CREATE TABLE " + disksPartitionName(p) + " PARTITION OF disks" + disksBound(hour);
}

std::string keptRowsOfHourSql(std::int64_t hour) {
  return "SELECT EXISTS (SELECT 1 FROM " + std::string(kKeptReports) + " WHERE " +
         hourArrivals(hour) + ") OR EXISTS (SELECT 1 FROM " + std::string(kKeptDisks) + " WHERE " +
         hourIds(hour) + ")";
}

std::string createPartitionsMovingKeptSql(std::int64_t hour) {
  const std::string r(kKeptReports), d(kKeptDisks), rc(kReportColumnList), dc(kDiskColumnList);
  // The rows move while the default partitions are detached; attaching these again would fail if
  // they still held rows of the new pair.
  return "ALTER TABLE reports DETACH PARTITION " + r + "; ALTER TABLE disks DETACH PARTITION " + d +
         "; " + createPartitionsSql(hour) + "; WITH moved AS (DELETE FROM " + r + " WHERE " +
         hourArrivals(hour) + " RETURNING " + rc + ") INSERT INTO reports (" + rc + ") SELECT " +
         rc + " FROM moved; WITH moved AS (DELETE FROM " + d + " WHERE " + hourIds(hour) +
         " RETURNING " + dc + ") INSERT INTO disks (" + dc + ") SELECT " + dc +
         " FROM moved; ALTER TABLE reports ATTACH PARTITION " + r +
         " DEFAULT; ALTER TABLE disks ATTACH PARTITION " + d + " DEFAULT";
}

// Reports are looked up by arrival as well as id because hourly partitions have no index on id.
// OFFSET 0 keeps the planner from flattening the subqueries. A forgotten node has a null
// last_report_id, so nothing of it is kept.
std::string dropPartitionsSql(const ReportPartition& p, bool withDisks) {
  const std::string reports = reportsPartitionName(p), disks = disksPartitionName(p);
  const std::string rc(kReportColumnList), dc(kDiskColumnList);
  const Nanos from = p.before ? kMin : hourStart(p.hour);
  const Nanos last = p.before ? hourStart(p.hour) - 1 : hourLast(p.hour);
  // Both tables are locked first, in the order every reader and writer takes them, so that no
  // node's latest report moves into the partition after it was copied.
  std::string sql = "LOCK TABLE ONLY reports, ONLY disks IN ACCESS EXCLUSIVE MODE; ";
  // The nodes whose latest report lies in the partition: a scan of the nodes, once an hour.
  sql +=
      "CREATE TEMP TABLE moving_reports ON COMMIT DROP AS SELECT r.* FROM (SELECT last_report_id, "
      "last_received_at FROM nodes WHERE last_received_at BETWEEN " +
      n(from) + " AND " + n(last) + " OFFSET 0) n CROSS JOIN LATERAL (SELECT " + rc + " FROM " +
      reports + " WHERE received_at = n.last_received_at AND id = n.last_report_id OFFSET 0) r; ";
  if (withDisks) {
    sql +=
        "CREATE TEMP TABLE moving_disks ON COMMIT DROP AS SELECT d.* FROM moving_reports m "
        "CROSS JOIN LATERAL (SELECT " +
        dc + " FROM " + disks + " WHERE report_id = m.id OFFSET 0) d; ";
  }
  // The copies go back only after the drop: with the partition gone, the inserts route to the
  // default one instead of into the table about to disappear.
  sql += "DROP TABLE " + reports + "; ";
  if (withDisks) sql += "DROP TABLE " + disks + "; ";
  sql += "INSERT INTO reports (" + rc + ") SELECT " + rc + " FROM moving_reports";
  if (withDisks) sql += "; INSERT INTO disks (" + dc + ") SELECT " + dc + " FROM moving_disks";
  return sql;
}

}  // namespace nodeagent::store::detail

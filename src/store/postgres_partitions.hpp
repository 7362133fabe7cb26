#pragma once
// The hourly partitions of PostgreSQL's raw reports and their disk entries: which hour a report
// belongs to, the partitions' names and bounds, and the SQL that creates, lists and drops them.
//
// Reports are partitioned by their arrival (received_at) into hours; a report's id carries its
// hour in its upper 32 bits (the hour << 32 plus the low 32 bits of a shared sequence), and
// disk entries are partitioned by that id, so that hour H's reports and their disks lie in
// reports_hH and disks_hH and go together. Retention drops a pair once the whole hour is past
// the raw window; a node's latest report (and its disks) moves first into the default
// partitions reports_kept and disks_kept, which also take any row no hourly partition covers.
// A database migrated from before the partitions keeps its older rows in one partition pair
// named for the hour it ends at (reports_before_hN, disks_before_hN), dropped the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/report_store.hpp"

namespace nodeagent::store::detail {

inline constexpr Nanos kPartitionWidth = 3600 * kNanosPerSecond;

inline constexpr std::string_view kKeptReports = "reports_kept";
inline constexpr std::string_view kKeptDisks = "disks_kept";

// The hour of an arrival (rounded down, also before 1970).
std::int64_t partitionHour(Nanos receivedAt);
// Whether HOUR holds any arrival: from partitionHour(INT64_MIN) to partitionHour(INT64_MAX).
bool hourInRange(std::int64_t hour);
// The first report id of HOUR: HOUR << 32.
std::int64_t firstIdOf(std::int64_t hour);
// The first arrival of HOUR and the last, saturated at the ends of the range of Nanos.
Nanos hourStart(std::int64_t hour);
Nanos hourLast(std::int64_t hour);

// A partition of the reports as its name tells: one hour, or everything before an hour.
struct ReportPartition {
  bool before = false;
  std::int64_t hour = 0;  // the hour, or the first hour after the partition when before
  friend bool operator==(const ReportPartition&, const ReportPartition&) = default;
};
std::string reportsPartitionName(const ReportPartition& p);
std::string disksPartitionName(const ReportPartition& p);
// The partition a reports partition's name tells; none for any other name (reports_kept).
std::optional<ReportPartition> parseReportsPartition(std::string_view name);
// Whether every arrival the partition may hold lies before CUTOFF.
bool wholeBefore(const ReportPartition& p, Nanos cutoff);

// Statements that create HOUR's pair of partitions (MINVALUE and MAXVALUE at the ends).
std::string createPartitionsSql(std::int64_t hour);
// Whether the default partitions hold rows of HOUR: one row with one boolean.
std::string keptRowsOfHourSql(std::int64_t hour);
// Moves the rows of HOUR out of the default partitions into HOUR's new pair: the default
// partitions are detached meanwhile (so that HOUR's pair may be created) and attached again.
std::string createPartitionsMovingKeptSql(std::int64_t hour);
// Drops P's pair (WITH_DISKS: its disks partition exists), keeping each node's latest report
// in it and that report's disks in the default partitions.
std::string dropPartitionsSql(const ReportPartition& p, bool withDisks);

// The partitions of both tables, one a row: the table's name and the partition's.
inline constexpr const char* kListPartitionsSql =
    "SELECT p.relname, c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid JOIN "
    "pg_class p ON p.oid = i.inhparent WHERE i.inhparent IN ('reports'::regclass, "
    "'disks'::regclass)";

}  // namespace nodeagent::store::detail

/*
 * Opens the report store that a location names and supplies the plain arithmetic and SQL text its
 * two engines share. On the way in, a batch is ordered and cut into one run per node; later,
 * roll-up statements condense a slice of nodes and one minute of raw reports into summary rows. On
 * the way out, a time window is split between roll-ups and raw reports, and HistoryReader counts
 * what is read against the query's caps, giving up the whole answer when one is passed. The SQL
 * builders only return text with numbered parameters, so the meaning and order of those parameters
 * is a contract with the code that binds them.
 */
#include "store/report_store.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "store/postgres_internal.hpp"
#include "store/postgres_store.hpp"
#include "store/sqlite_store.hpp"
#include "store/store_internal.hpp"
#include "types/text.hpp"

namespace nodeagent::store {

Result<std::vector<NodeState>> ReportStore::latestStates() {
  auto states = latest();
  // Swapping with a fresh string frees the body's memory here; clear() would usually keep the
  // capacity allocated.
  if (states)
    for (NodeState& state : *states) std::string().swap(state.latest.body);
  return states;
}

std::optional<std::uint64_t> heightNumber(std::string_view height) {
  if (height.empty() || height.size() > 20) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : height) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. With value 1844674407370955161,
    // digit 5 gives exactly 2^64-1 and passes, while digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// PREFIX must be given in lower case, since only TEXT is folded. The cast to unsigned char is
// needed because tolower is undefined for negative char values.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool isPostgresLocation(std::string_view location) {
  return startsWithNoCase(location, "postgres://") || startsWithNoCase(location, "postgresql://");
}

std::string redactLocation(std::string_view location) {
  if (!isPostgresLocation(location)) return std::string(location);
  // The find cannot miss: isPostgresLocation has just matched a scheme that ends in "://".
  const std::size_t authorityStart = location.find("://") + 3;
  std::size_t authorityEnd = location.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = location.size();
  std::string out(location.substr(0, authorityStart));
  const std::string_view authority = location.substr(authorityStart, authorityEnd - authorityStart);
  // The last '@' ends the user information, so a password that itself contains '@' stays wholly on
  // the left and is masked.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    // The user name and its colon stay readable: "u:pw@h" becomes "u:***@h", while "u@h" is copied
    // as it is.
    out += colon == std::string_view::npos ? userinfo : userinfo.substr(0, colon + 1);
    if (colon != std::string_view::npos) out += "***";
    out += authority.substr(at);
  } else {
    out += authority;
  }
  // The query may carry password=...; every other parameter is copied.
  std::string_view rest = location.substr(authorityEnd);
  const std::size_t query = rest.find('?');
  if (query == std::string_view::npos) {
    out += rest;
    return out;
  }
  out += rest.substr(0, query + 1);
  rest.remove_prefix(query + 1);
  const std::size_t hash = rest.find('#');
  // The fragment is set aside first; otherwise it would count as part of the last parameter and
  // vanish when that one is masked.
  const std::string_view fragment = hash == std::string_view::npos ? "" : rest.substr(hash);
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  bool first = true;
  // Runs at least once, so an empty query passes through unchanged. Separators are put back before
  // each parameter but the first, which also preserves empty parameters such as in "a=1&&b=2".
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "password") {
      out += "password=***";
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  out += fragment;
  return out;
}

bool carriesPassword(std::string_view location) {
  return isPostgresLocation(location) && !detail::passwordsOf(location).empty();
}

Result<std::unique_ptr<ReportStore>> openStore(std::string_view location,
                                               const StoreOptions& options) {
  // An empty location would otherwise fall through to SQLite as a file path.
  if (location.empty()) return makeError("no database given: a file path or a postgres:// URL");
  if (isPostgresLocation(location)) return openPostgresStore(location, options);
  return openSqliteStore(location, options);
}

namespace detail {

// Sorts pointers, not reports, so the caller's batch must stay in place while the plan is used.
// Runs are half-open index ranges [begin, end) into order_, one per node; an empty batch gives no
// runs. The stable sort leaves reports of one node with equal arrival times in batch order.
void BatchPlan::build(std::span<const Report> reports) {
  order_.clear();
  runs_.clear();
  order_.reserve(reports.size());
  for (const Report& r : reports) order_.push_back(&r);
  std::stable_sort(order_.begin(), order_.end(), [](const Report* a, const Report* b) {
    if (a->status.NodeID != b->status.NodeID) return a->status.NodeID < b->status.NodeID;
    return a->receivedAt < b->receivedAt;
  });
  for (std::size_t i = 0; i < order_.size();) {
    NodeRun run;
    run.begin = i;
    run.firstAt = order_[i]->receivedAt;
    std::size_t j = i + 1;
    while (j < order_.size() && order_[j]->status.NodeID == order_[i]->status.NodeID) {
      // Each change overwrites the one before, so the last stands: heights 7, 8, 8, 7 arriving at
      // 10, 20, 30, 40 give 40. A run with one height throughout leaves the field untouched.
      if (order_[j]->status.Height != order_[j - 1]->status.Height) {
        run.heightChangedWithin = order_[j]->receivedAt;
      }
      ++j;
    }
    run.end = j;
    run.lastAt = order_[j - 1]->receivedAt;
    runs_.push_back(run);
    i = j;
  }
}

// Division truncates toward zero, which is too high for times before 1970: one nanosecond before
// the epoch divides to 0 with a negative remainder and is corrected to minute -1.
std::int64_t floorMinute(Nanos t) {
  std::int64_t m = t / kNanosPerMinute;
  if (t % kNanosPerMinute < 0) --m;
  return m;
}

// The mirror of floorMinute: 1 ns gives minute 1, and -1 ns gives 0, which truncation has already
// rounded up.
std::int64_t ceilMinute(Nanos t) {
  std::int64_t m = t / kNanosPerMinute;
  if (t % kNanosPerMinute > 0) ++m;
  return m;
}

// Stops at the end of the range instead of wrapping. Subtracting a negative duration can only
// overflow upwards, hence the sign test.
Nanos minusSaturated(Nanos t, std::chrono::nanoseconds d) {
  Nanos out;
  if (__builtin_sub_overflow(t, static_cast<Nanos>(d.count()), &out)) {
    return d.count() < 0 ? std::numeric_limits<Nanos>::max() : std::numeric_limits<Nanos>::min();
  }
  return out;
}

Nanos plusSaturated(Nanos t, std::chrono::nanoseconds d) {
  Nanos out;
  if (__builtin_add_overflow(t, static_cast<Nanos>(d.count()), &out)) {
    return d.count() < 0 ? std::numeric_limits<Nanos>::min() : std::numeric_limits<Nanos>::max();
  }
  return out;
}

// Saturation matters at the edges: the earliest Nanos falls in a minute that starts before the
// range does, so its start is given as the earliest Nanos.
Nanos minuteStart(std::int64_t minute) {
  Nanos out;
  if (__builtin_mul_overflow(minute, kNanosPerMinute, &out)) {
    return minute < 0 ? std::numeric_limits<Nanos>::min() : std::numeric_limits<Nanos>::max();
  }
  return out;
}

// Gives a minute to resume from when NEXT lies further ahead than kClockStepLimit explains, and no
// value otherwise. At the start of minute 100, a NEXT of 105 yields 90; at 100:55 a NEXT of 101 is
// accepted, because ten seconds later minute 101 has begun.
std::optional<std::int64_t> rollupResumeAfterClockStep(std::int64_t next, Nanos now) {
  if (next <= floorMinute(plusSaturated(now, std::chrono::nanoseconds(kClockStepLimit))))
    return std::nullopt;
  return floorMinute(minusSaturated(now, std::chrono::minutes(10)));
}

// Due when it has not run before, and when the clock now reads earlier than the last run; waiting
// for the clock to catch up could take arbitrarily long. A gap too wide for Nanos also counts as
// due.
bool sweepDue(std::optional<Nanos> last, Nanos now, Nanos every) {
  if (!last || now < *last) return true;
  Nanos since;
  return __builtin_sub_overflow(now, *last, &since) || since >= every;
}

// Roll-ups serve minutes [fromMinute, rollupEnd) and raw reports [rawFrom, rawTo), which meet
// without overlap. For minutes 100 to 160 with ROLLEDUP 150, roll-ups give 100 to 149 and raw
// reports 150 to 159. Without ROLLEDUP the whole window is raw.
MinuteSplit splitAtRollups(Nanos from, Nanos to, std::optional<std::int64_t> rolledUp) {
  MinuteSplit s;
  s.fromMinute = floorMinute(from);
  // Keeps the upper bound from falling below the lower one when TO precedes FROM; std::clamp is
  // undefined for such bounds.
  const std::int64_t toMinute = std::max(s.fromMinute, floorMinute(to));
  s.rollupEnd = std::clamp(rolledUp.value_or(s.fromMinute), s.fromMinute, toMinute);
  s.rawFrom = minuteStart(s.rollupEnd);
  s.rawTo = minuteStart(toMinute);
  return s;
}

// One point is held back for the extra bucket that an unaligned window touches. A day of 1440
// minutes with 1000 points has 999 slots and gets width 2, so at most 721 points. Raising
// maxPoints to 2 avoids dividing by zero, and an empty window still gets width 1.
std::int64_t bucketMinutes(std::int64_t fromMinute, std::int64_t toMinute, std::size_t maxPoints) {
  const std::int64_t span = toMinute > fromMinute ? toMinute - fromMinute : 0;
  const auto slots = static_cast<std::int64_t>(std::max<std::size_t>(maxPoints, 2) - 1);
  // Aligned buckets of width W over SPAN minutes number at most ceil(SPAN / W) + 1.
  return std::max<std::int64_t>(1, (span + slots - 1) / slots);
}

// Turns $1 into ?1, SQLite's numbered form, so a parameter may still appear several times. Every
// '$' is replaced, so the SQL must not use one for anything else.
std::string toSqlitePlaceholders(std::string_view sql) {
  std::string out(sql);
  std::replace(out.begin(), out.end(), '$', '?');
  return out;
}

// Expects up to LIMIT + 1 rows in time order; the extra row proves that more exist and tells where
// they start. Since the next page resumes by time, an instant cut in two is moved there whole:
// times 10, 20, 30, 30 with limit 3 leave 10, 20 and next = 30.
void finishRawPage(History& history, std::size_t limit) {
  if (history.points.size() <= limit) return;
  const Nanos next = history.points[limit].time;
  history.points.resize(limit);
  std::size_t keep = limit;
  while (keep > 0 && history.points[keep - 1].time == next) --keep;
  if (keep == 0) {
    // More than a page of reports arrived at one instant: the page ends after that instant.
    history.next = plusSaturated(next, std::chrono::nanoseconds(1));
    return;
  }
  history.points.resize(keep);
  history.next = next;
}

HistoryReader::HistoryReader(History& history, const HistoryQuery& query)
    : history_(history),
      maxPoints_(query.maxAnswerPoints),
      maxTextBytes_(query.maxAnswerTextBytes) {}

// With a cap of 100 and 40 points taken this gives 61. The min() keeps the unsigned subtraction
// from wrapping.
std::int64_t HistoryReader::diskRowsLeft() const {
  if (history_.tooLarge) return 0;
  // One row past what fits, so that a history exactly at the cap is told from a larger one.
  return static_cast<std::int64_t>(maxPoints_ - std::min(maxPoints_, points_) + 1);
}

// Recounts after the node's own points were shortened, so that dropped ones no longer use up the
// caps. Call it before the first disk row: the counts are rebuilt from history_.points alone and
// would lose disk points.
void HistoryReader::pointsCut() {
  if (history_.tooLarge) return;
  points_ = history_.points.size();
  textBytes_ = 0;
  for (const Point& p : history_.points) textBytes_ += p.height.size();
}

// Counts first and compares afterwards, so tooLarge records the totals including the item that did
// not fit: 100,001 points under a cap of 100,000. From then on nothing more is counted.
bool HistoryReader::take(std::size_t textBytes) {
  if (history_.tooLarge) return false;
  ++points_;
  textBytes_ += textBytes;
  if (points_ <= maxPoints_ && textBytes_ <= maxTextBytes_) return true;
  history_.tooLarge = HistoryTooLarge{points_, history_.disks.size(), textBytes_};
  return false;
}

void HistoryReader::disk(std::string_view path, const DiskPoint& point) {
  auto it = seriesOfPath_.find(path);
  const bool fresh = it == seriesOfPath_.end();
  // Read before take(), which may set tooLarge itself. Only the call that passes the cap may add
  // its new path to the disk count, not the calls after it.
  const bool stopped = history_.tooLarge.has_value();
  // A path's bytes are charged once, when its series starts, not for each of its points.
  if (!take(fresh ? path.size() : 0)) {
    if (fresh && !stopped) ++history_.tooLarge->disks;  // the path that did not fit
    return;
  }
  if (fresh) {
    // The map holds an index rather than a pointer, because disks may reallocate as series are
    // added.
    it = seriesOfPath_.emplace(std::string(path), history_.disks.size()).first;
    history_.disks.push_back(DiskSeries{std::string(path), {}});
  }
  history_.disks[it->second].points.push_back(point);
}

// Call once, after the last row. Past a cap, the partial series are dropped and only the tooLarge
// figures remain. Otherwise sorting makes the indexes in seriesOfPath_ stale, so disk() must not
// be called again.
void HistoryReader::finish() {
  if (history_.tooLarge) {
    history_.tooLarge->disks = std::max(history_.tooLarge->disks, history_.disks.size());
    history_.points.clear();
    history_.disks.clear();
    history_.next.reset();
    return;
  }
  std::sort(history_.disks.begin(), history_.disks.end(),
            [](const DiskSeries& a, const DiskSeries& b) { return a.path < b.path; });
}

std::string newerSchemaText(std::int64_t found) {
  return "schema version " + std::to_string(found) + " is newer than this collector knows (" +
         std::to_string(kSchemaVersion) + "): run a newer collector, or use another database";
}

namespace {

// A stored unsigned figure as a double, for minimum, mean and maximum.
std::string u64(std::string_view column) {
  // Columns are signed, so a figure above 2^63-1 is stored negative; adding 2^64 restores it,
  // turning -1 into about 1.8e19. Without this, such a figure would come out as the minimum.
  std::string c(column);
  return "CAST(CASE WHEN " + c + " < 0 THEN " + c + " + 18446744073709551616.0 ELSE " + c +
         " END AS DOUBLE PRECISION)";
}

// The suffixes _min, _mean and _max are relied on by the outer SELECTs of the roll-up statements,
// which pick the columns by name.
std::string figure(std::string_view expression, std::string_view name) {
  std::string e(expression), n(name);
  return "min(" + e + ") AS " + n + "_min, avg(" + e + ") AS " + n + "_mean, max(" + e + ") AS " +
         n + "_max";
}

// The mean of roll-up figures NAME_mean, weighted by their reports.
std::string weightedMean(std::string_view name) {
  // A mean of 10 from 1 report and 20 from 3 gives (10 + 60) / 4 = 17.5, where a plain average of
  // the means would give 15.
  std::string n(name);
  return "CAST(sum(" + n +
         "_mean * reports) AS DOUBLE PRECISION) / "
         "CAST(sum(reports) AS DOUBLE PRECISION)";
}

// Minimum, weighted mean and maximum of roll-up figures NAME_min/_mean/_max.
std::string merged(std::string_view name) {
  std::string n(name);
  return "min(" + n + "_min), " + weightedMean(name) + ", max(" + n + "_max)";
}

}  // namespace

// A query using these must give the reports table the alias r. The body has to stay in the list as
// "r.body", the text that reportColumnsWithoutBody replaces.
const std::string kReportColumns =
    "r.received_at, r.cpu_usage, r.memory_usage, r.memory_total, r.memory_free, r.private_ip, "
    "r.public_ip, r.height, r.ts_seconds, r.ts_nanos, r.ts_offset, r.hb_seconds, r.hb_nanos, "
    "r.hb_offset, r.body";

// Puts a typed empty value in the body's place, so the number and positions of the columns stay
// the same. The 6 is the length of "r.body".
std::string reportColumnsWithoutBody(bool postgres) {
  std::string columns = kReportColumns;
  columns.replace(columns.rfind("r.body"), 6, postgres ? "''::bytea" : "CAST('' AS BLOB)");
  return columns;
}

namespace {

// Rows of nodes ($1, $2]: the column among a set of keys, each looked up by index.
std::string inNodeSlice(bool postgres, std::string_view column) {
  // The lower bound is exclusive, so one slice's upper id can serve as the next slice's $1 without
  // overlap or gap.
  const std::string slice = "SELECT id FROM nodes WHERE id > $1 AND id <= $2";
  return postgres ? std::string(column) + " = ANY(ARRAY(" + slice + "))"
                  : std::string(column) + " IN (" + slice + ")";
}

}  // namespace

// A join to append after a FROM that names the reports as R; the disk rows get the alias d. For
// SQLite, CROSS JOIN fixes the loop order, reports outside and disks inside. Reports without disks
// yield no row.
std::string disksOf(bool postgres, std::string_view r) {
  const std::string id(r);
  // OFFSET 0 keeps the planner from turning the lookup into a join over all disk rows.
  return postgres ? " CROSS JOIN LATERAL (SELECT * FROM disks WHERE report_id = " + id +
                        ".id OFFSET 0) d"
                  : " CROSS JOIN disks d ON d.report_id = " + id + ".id";
}

// True for a report at or after the stored raw cutoff, and for the node's latest report however
// old. With no cutoff stored, coalesce falls back to the earliest Nanos and every report passes.
// The outer parentheses keep the OR together when callers join this with AND.
std::string visibleReport(std::string_view r, std::string_view node) {
  const std::string a(r);
  return "(" + a + ".received_at >= (SELECT coalesce(max(value), " +
         std::to_string(std::numeric_limits<Nanos>::min()) + ") FROM store_state WHERE key = '" +
         std::string(kStateRawCutoff) + "') OR " + a +
         ".id = (SELECT last_report_id FROM nodes WHERE id = " + std::string(node) + "))";
}

// The id decides between reports that arrived at the same instant.
std::string latestOfNode(std::string_view n) {
  const std::string a(n);
  return "received_at = " + a + ".last_received_at AND id = " + a + ".last_report_id";
}

// Takes nodes ($1, $2] and arrivals [$3, $4), and writes them under minute $5. The height text
// comes from the highest report id, the number from the highest id that has one: "500" followed by
// "N/A" stores "N/A" with 500. "WHERE true" is there for SQLite, whose parser would otherwise read
// ON CONFLICT as a join's ON. Conflicting rows are skipped rather than failing the statement.
std::string rollupReportsSql(bool postgres) {
  return "INSERT INTO rollups (node, minute, reports, cpu_min, cpu_mean, cpu_max, mem_min, "
         "mem_mean, mem_max, total_min, total_mean, total_max, free_min, free_mean, free_max, "
         "height, height_num) SELECT a.node, $5, a.n, a.cpu_min, a.cpu_mean, a.cpu_max, a.mem_min, "
         "a.mem_mean, a.mem_max, a.total_min, a.total_mean, a.total_max, a.free_min, a.free_mean, "
         "a.free_max, (SELECT height FROM reports WHERE id = a.last_id), (SELECT height_num FROM "
         "reports WHERE id = a.number_id) FROM (SELECT node, count(*) AS n, " +
         figure("cpu_usage", "cpu") + ", " + figure("memory_usage", "mem") + ", " +
         figure(u64("memory_total"), "total") + ", " + figure(u64("memory_free"), "free") +
         ", max(id) AS last_id, max(CASE WHEN height_num IS NULL THEN NULL ELSE id END) AS "
         "number_id FROM reports WHERE " +
         inNodeSlice(postgres, "node") +
         " AND received_at >= $3 AND received_at < $4 GROUP BY node) a WHERE true ON CONFLICT DO "
         "NOTHING";
}

// Same parameters as rollupReportsSql. A path listed twice in one report counts as two entries in
// n. The row numbers are assigned outside the grouping, so each node's paths are numbered from 1
// without gaps.
std::string rollupDisksSql(bool postgres) {
  return "INSERT INTO disk_rollups (node, minute, seq, path, reports, used_min, used_mean, "
         "used_max, total_min, total_mean, total_max, free_min, free_mean, free_max) "
         "SELECT node, $5, row_number() OVER (PARTITION BY node ORDER BY path), path, n, "
         "used_min, used_mean, used_max, total_min, total_mean, total_max, free_min, free_mean, "
         "free_max FROM (SELECT r.node AS node, d.path AS path, count(*) AS n, " +
         figure("d.used_percent", "used") + ", " + figure(u64("d.total"), "total") + ", " +
         figure(u64("d.free"), "free") + " FROM reports r" + disksOf(postgres, "r") + " WHERE " +
         inNodeSlice(postgres, "r.node") +
         " AND r.received_at >= $3 AND r.received_at < $4 GROUP BY r.node, d.path) g WHERE true "
         "ON CONFLICT DO NOTHING";
}

// Merges node $1's minutes [$2, $3) into buckets of $4 minutes: with width 5, minute 17 falls in
// bucket 15. Buckets come out as minute numbers, not Nanos. The inner query finds the last minute,
// and the last one with a numeric height, and the outer one looks up their heights.
std::string rollupHistorySql() {
  return "SELECT a.b, a.n, a.c1, a.c2, a.c3, a.m1, a.m2, a.m3, a.t1, a.t2, a.t3, a.f1, a.f2, "
         "a.f3, (SELECT height FROM rollups WHERE node = $1 AND minute = a.last_minute), "
         "(SELECT height_num FROM rollups WHERE node = $1 AND minute = a.number_minute) "
         "FROM (SELECT (minute / $4) * $4 AS b, CAST(sum(reports) AS BIGINT) AS n, "
         "min(cpu_min) AS c1, " +
         weightedMean("cpu") +
         " AS c2, max(cpu_max) AS c3, "
         "min(mem_min) AS m1, " +
         weightedMean("mem") +
         " AS m2, max(mem_max) AS m3, "
         "min(total_min) AS t1, " +
         weightedMean("total") +
         " AS t2, max(total_max) AS t3, "
         "min(free_min) AS f1, " +
         weightedMean("free") +
         " AS f2, max(free_max) AS f3, "
         "max(minute) AS last_minute, max(CASE WHEN height_num IS NULL THEN NULL ELSE minute "
         "END) AS number_minute FROM rollups WHERE node = $1 AND minute >= $2 AND minute < $3 "
         "GROUP BY b) a ORDER BY a.b";
}

// Ordering by bucket before path hands over each path's points in time order, and makes the limit
// $5 cut off the latest buckets rather than whole paths.
std::string rollupDiskHistorySql() {
  return "SELECT path, (minute / $4) * $4 AS b, CAST(sum(reports) AS BIGINT), " + merged("used") +
         ", " + merged("total") + ", " + merged("free") +
         " FROM disk_rollups WHERE node = $1 AND minute >= $2 AND minute < $3 GROUP BY b, path "
         "ORDER BY b, path LIMIT $5";
}

std::string rawHistorySql(bool postgres) {
  const std::string page =
      "SELECT received_at, cpu_usage, memory_usage, memory_total, memory_free, height, "
      "height_num FROM reports WHERE node = $1 AND received_at >= $2 AND received_at < $3 "
      "ORDER BY received_at, id LIMIT $4";
  // SQLite hands rows over one at a time, and the reader keeps none past the cap. PostgreSQL
  // sends the whole result, with height texts of up to 8 KiB each: its page stops at the first
  // row that passes $5 bytes of them.
  if (!postgres) return page;
  // "before" is the running total without the row's own bytes, so the row that crosses the limit
  // is still sent. With heights of 5 bytes each and $5 = 8, the values 0, 5, 10 let two rows
  // through, 10 bytes in all, which shows the reader that the limit was passed.
  return "SELECT received_at, cpu_usage, memory_usage, memory_total, memory_free, height, "
         "height_num FROM (SELECT *, sum(octet_length(height)) OVER (ORDER BY received_at, id "
         "ROWS UNBOUNDED PRECEDING) - octet_length(height) AS before FROM (SELECT id, "
         "received_at, cpu_usage, memory_usage, memory_total, memory_free, height, height_num "
         "FROM reports WHERE node = $1 AND received_at >= $2 AND received_at < $3 AND " +
         visibleReport("reports", "$1") +
         " ORDER BY received_at, id LIMIT $4) page) counted WHERE before <= $5 ORDER BY "
         "received_at, id";
}

// Sorting by arrival, report id and seq keeps one report's disks together and each path's points
// in time order.
std::string rawDiskHistorySql(bool postgres) {
  return "SELECT d.path, r.received_at, d.used_percent, d.total, d.free FROM reports r" +
         disksOf(postgres, "r") +
         " WHERE r.node = $1 AND r.received_at >= $2 AND r.received_at < $3 " +
         (postgres ? "AND " + visibleReport("r", "$1") + " " : std::string()) +
         "ORDER BY r.received_at, r.id, d.seq LIMIT $4";
}

// TABLE is pasted into the text, so it must be the name of a table with node and minute columns.
// Minute $3 itself is kept.
std::string deleteRollupsSql(bool postgres, std::string_view table) {
  return "DELETE FROM " + std::string(table) + " WHERE " + inNodeSlice(postgres, "node") +
         " AND minute < $3";
}

// Adds rolled-up minutes in [$1, $2) to distinct minutes of raw arrivals in [$3, $4). The ranges
// must not overlap, as those of splitAtRollups do not, or a minute would count twice. $5 appears
// in the text only when ONENODE is set.
std::string reportedMinutesSql(bool postgres, bool oneNode) {
  const std::string m = std::to_string(kNanosPerMinute);
  // The minute an arrival falls in, also before 1970 (% keeps the dividend's sign in both).
  const std::string minuteOf =
      "(received_at - ((received_at % " + m + ") + " + m + ") % " + m + ") / " + m;
  std::string where;
  if (oneNode)
    where =
        postgres ? " WHERE n.node_hash = sha256($5) AND n.node_id = $5" : " WHERE n.node_id = $5";
  return "SELECT n.node_id, n.first_seen, (SELECT count(*) FROM rollups WHERE node = n.id AND "
         "minute >= $1 AND minute < $2) + (SELECT count(DISTINCT " +
         minuteOf +
         ") FROM reports WHERE node = n.id AND received_at >= $3 AND received_at < $4) FROM "
         "nodes n" +
         where + " ORDER BY n.node_id";
}

// Spares each node's latest report even past the cutoff $1, because its nodes row still refers to
// it. Oldest reports come first, at most $2 at a time.
std::string oldReportsSql() {
  return "SELECT id FROM reports r WHERE received_at < $1 AND id <> (SELECT last_report_id "
         "FROM nodes WHERE nodes.id = r.node) ORDER BY received_at LIMIT $2";
}

}  // namespace detail
}  // namespace nodeagent::store

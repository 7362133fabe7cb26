#pragma once
// The collector's store: every report as received (bytes) and as parsed (fields), the arrival
// time, each node's latest state, and per-minute roll-ups. Two engines behind one interface:
// SQLite (a file, the default) and PostgreSQL (a postgres:// URL, shared by several collectors).
//
// Threads: the write side (append, maintain, checkWritable) is called by one thread at a time,
// the process's single writer (GroupCommit). The read side (latest, history, reports) may be
// called from any number of threads at once, also while the writer writes; each call uses a
// connection of its own from a small pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/node_status.hpp"
#include "types/result.hpp"

namespace nodeagent::store {

// Nanoseconds since 1970-01-01T00:00:00Z on the collector's clock.
using Nanos = std::int64_t;
inline constexpr Nanos kNanosPerSecond = 1'000'000'000;
inline constexpr Nanos kNanosPerMinute = 60 * kNanosPerSecond;

// The times a client may name: 1678-01-01T00:00:00Z to 2262-01-01T00:00:00Z. Nanos reach some
// 100 days further either way, so that a bound moved by a day or so never wraps around.
inline constexpr Nanos kEarliestTime = -9'214'560'000 * kNanosPerSecond;
inline constexpr Nanos kLatestTime = 9'214'646'400 * kNanosPerSecond;

// A node's latest report is the one that arrived last, with one exception: a stored latest
// stamped more than this ahead of the store's time now was stamped by a clock that has since
// been set back (no arrival can lie ahead of the clock that stamps it), and the next report
// replaces it. Reports that merely commit out of order (a report held up in a slow batch while
// the next one went through another collector) never replace a later one.
inline constexpr Nanos kClockStepLimit = 10 * kNanosPerSecond;

// Whether a report arriving at ARRIVAL becomes its node's latest in place of one that arrived
// at LATEST, at the store's time NOW.
inline bool replacesLatest(Nanos latest, Nanos arrival, Nanos now) {
  return arrival >= latest || static_cast<__int128>(latest) - now > kClockStepLimit;
}

// What the database's clock read, and this host's clock at the middle of the round trip that
// read it.
struct ClockReading {
  Nanos database = 0;
  Nanos local = 0;
  Nanos roundTrip = 0;
};

// One received report.
struct Report {
  NodeStatus status;
  std::string body;      // the request body exactly as received
  Nanos receivedAt = 0;  // when it arrived
};

// A node's latest report, and what the fleet view derives from its history.
struct NodeState {
  Report latest;              // the stored report with the latest arrival time
  Nanos firstSeen = 0;        // arrival of the node's first stored report
  Nanos heightChangedAt = 0;  // arrival of the first report carrying the latest height text
                              // (the first report of the node when it never changed)
};

// The height as a number when the text is one: 1 to 20 ASCII digits, at most 2^64-1.
// "N/A", "fetch error:...", signs, blanks and larger values are not numbers. The store's
// 64-bit signed columns keep a number above 2^63-1 as its signed reinterpretation (toStored),
// read back unsigned.
std::optional<std::uint64_t> heightNumber(std::string_view height);

enum class Resolution {
  raw,     // one point per stored report
  rollup,  // per-minute roll-ups, merged into equal buckets of whole minutes
};

inline constexpr std::size_t kDefaultMaxPoints = 1000;
inline constexpr std::size_t kMaxPointsLimit = 10000;

// What one history answer may hold: points summed over its series (the node's own and one per
// disk path), and bytes of height texts and disk paths. The node page's charts ask for 600
// points a series, 39,000 for a node with 64 disks; 100,000 points are about 25 MB of JSON.
inline constexpr std::size_t kMaxHistoryPoints = 100'000;
inline constexpr std::size_t kMaxHistoryTextBytes = std::size_t{16} << 20;

struct HistoryQuery {
  std::string nodeId;
  Nanos from = 0;  // arrival times from here (inclusive)
  Nanos to = 0;    // up to here (exclusive)
  Resolution resolution = Resolution::rollup;
  std::size_t maxPoints = kDefaultMaxPoints;  // per series; 2 to kMaxPointsLimit
  std::size_t maxAnswerPoints = kMaxHistoryPoints;
  std::size_t maxAnswerTextBytes = kMaxHistoryTextBytes;
};

// A number over a point's reports. Raw points have min == mean == max. Byte counts are shown
// as doubles here (exact up to 2^53); the exact figures are in the stored reports.
struct Figure {
  double min = 0;
  double mean = 0;
  double max = 0;
  friend bool operator==(const Figure&, const Figure&) = default;
};

struct Point {
  Nanos time = 0;            // raw: the report's arrival; roll-up: the start of the bucket
  std::int64_t reports = 0;  // reports summed up in the point (1 for raw)
  Figure cpuUsage;
  Figure memoryUsage;
  Figure memoryTotal;
  Figure memoryFree;
  std::string height;                         // the last height text in the point
  std::optional<std::uint64_t> heightNumber;  // the last height in the point that is a number
};

struct DiskPoint {
  Nanos time = 0;
  std::int64_t reports = 0;  // disk entries summed up in the point
  Figure usedPercent;
  Figure total;
  Figure free;
};

struct DiskSeries {
  std::string path;
  std::vector<DiskPoint> points;  // in time order
};

// A history beyond one answer's caps: what was read before reading stopped.
struct HistoryTooLarge {
  std::size_t points = 0;     // points read, over every series
  std::size_t disks = 0;      // disk paths seen (the node has at least as many in the range)
  std::size_t textBytes = 0;  // bytes of height texts and paths read
};

struct History {
  Resolution resolution = Resolution::rollup;
  Nanos bucket = 0;               // roll-up: width of every point's bucket; raw: 0
  std::vector<Point> points;      // in time order, at most maxPoints
  std::vector<DiskSeries> disks;  // one per path, in byte order of the paths
  std::optional<Nanos> next;      // raw: reports were left out from this arrival time on
  // Set when the answer would pass the query's caps; points and disks are then partial.
  std::optional<HistoryTooLarge> tooLarge;
};

// How many whole minutes of a window a node reported in: the data of its availability.
struct ReportedMinutes {
  std::string nodeId;
  Nanos firstSeen = 0;       // arrival of the node's first stored report
  std::int64_t minutes = 0;  // minutes of the window with at least one stored report
};

struct Retention {
  std::chrono::nanoseconds raw = std::chrono::hours(6);
  std::chrono::nanoseconds rollup = std::chrono::hours(24 * 14);
};

// What one maintenance step did.
struct MaintenanceStep {
  bool more = false;            // work remains that is due now: call again soon
  std::int64_t rollupRows = 0;  // node-minutes rolled up
  std::int64_t deletedReports = 0;
  std::int64_t deletedRollups = 0;
  std::int64_t deletedNodes = 0;
  std::int64_t droppedPartitions = 0;  // PostgreSQL: hours of raw reports dropped whole
  // Nodes forgotten by StoreOptions::forgetAfter in this step.
  std::vector<std::string> forgottenNodes;
};

struct StoreOptions {
  Retention retention;
  // Bound on each database call: a PostgreSQL round trip or connect, SQLite's wait for a lock.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // A minute is rolled up once it ended this long ago, so that reports still in a batch
  // reach the raw table first.
  std::chrono::nanoseconds rollupDelay = std::chrono::minutes(2);
  // Size of one maintenance step: nodes rolled up (each with its minute of reports), raw
  // reports deleted. Each step takes some 10 to 30 ms on a small machine, the time a batch may
  // wait behind it; 1000 deletions per step keep pace with batches of 1000 reports.
  std::size_t rollupNodesPerStep = 50;
  std::size_t deleteReportsPerStep = 1000;
  // Idle read connections kept open.
  std::size_t readConnections = 4;
  // A node silent this long is forgotten by maintenance, as forget() does; 0: never.
  std::chrono::nanoseconds forgetAfter{0};
  // Nodes forgotten by one maintenance step at most.
  std::size_t forgetNodesPerStep = 100;
};

// A node forgotten by an operator or by StoreOptions::forgetAfter: gone from latest() until it
// reports again, with a report that arrives after the forget (it comes back as a new node,
// first seen then). Collectors sharing the store drop it from their fleet views by this
// record, kept (with what is left of the node's history) until the roll-up retention removes
// the node.
struct ForgottenNode {
  std::string nodeId;
  Nanos forgottenAt = 0;  // by the store's clock
  friend bool operator==(const ForgottenNode&, const ForgottenNode&) = default;
};

// What forget() does with the node's stored reports and roll-ups.
enum class ForgottenHistory { keep, remove };

// A silence as stored; its matchers are a JSON text the store does not read.
struct StoredSilence {
  std::string id;
  std::string matchers;
  Nanos startsAt = 0;
  Nanos endsAt = 0;
  Nanos updatedAt = 0;
  std::string createdBy;
  std::string comment;
  friend bool operator==(const StoredSilence&, const StoredSilence&) = default;
};

class ReportStore {
 public:
  virtual ~ReportStore() = default;

  // Writer side. Stores every report of the batch in one transaction: all or nothing. Not
  // while a batch begun by beginAppend has not ended.
  virtual Result<void> append(std::span<const Report> reports) = 0;
  // Whether append() returns at once and may be called from many threads together (a store that
  // keeps nothing, the benchmarks' ceiling): the group commit then appends each report on the
  // thread that submits it, with no hand-off to its writer and back. The engines batch.
  virtual bool appendsAtOnce() const { return false; }
  // How many batches the writer may have on their way at once: an engine over a server sends
  // the next batch on a connection of its own while the last one commits. 1: append alone.
  virtual std::size_t appendsInFlight() const { return 1; }
  // Sends REPORTS as one transaction, as append stores them, without waiting for its commit
  // (the reports may go once this returns); endAppend waits for the oldest batch begun and
  // gives its outcome. Batches end in the order they began, and a later batch never moves a
  // node's latest report back past an earlier one's. An error here is that batch's outcome,
  // and it has no endAppend. At most appendsInFlight() begun and not ended; maintain and
  // checkWritable only while none is.
  virtual Result<void> beginAppend(std::span<const Report> reports) {
    (void)reports;
    return makeError("this store writes one batch at a time");
  }
  virtual Result<void> endAppend() { return makeError("no batch on its way"); }
  // One short step of roll-up and deletion by the retention (each step is its own
  // transaction, short enough not to hold up ingest).
  virtual Result<MaintenanceStep> maintain(Nanos now) = 0;
  // A small write transaction, for the readiness probe.
  virtual Result<void> checkWritable(Nanos now) = 0;

  // The database server's clock, read against LOCAL (this host's clock), for a store that may
  // be shared by collectors with clocks of their own; no value where this host's clock is the
  // store's (SQLite: one collector, one clock). Any thread.
  virtual Result<std::optional<ClockReading>> readClock(const std::function<Nanos()>& local) {
    (void)local;
    return std::optional<ClockReading>();
  }

  // Operator side: any thread, one call at a time on a connection of its own, each call one
  // transaction. Forgets NODE_ID at NOW (the store's clock), its stored history kept for the
  // retention or removed now; false when the store holds no such node (or forgot it already).
  virtual Result<bool> forget(std::string_view nodeId, Nanos now, ForgottenHistory history) = 0;
  // Stores each of SILENCES under its id, replacing the one stored there: all or nothing.
  virtual Result<void> saveSilences(std::span<const StoredSilence> silences) = 0;

  // Reader side. The nodes forgotten at SINCE or later, in byte order of the node_id.
  virtual Result<std::vector<ForgottenNode>> forgotten(Nanos since) = 0;
  // Every stored silence, in byte order of the id; expired ones are kept as long as resolved
  // alerts (the roll-up retention) and then deleted by maintenance.
  virtual Result<std::vector<StoredSilence>> silences() = 0;

  // The latest state of every node, in byte order of the node_id.
  virtual Result<std::vector<NodeState>> latest() = 0;
  // The same with every body left empty: what the fleet view keeps, read at start and every few
  // seconds from a shared store, where bodies of up to -max-body each would cost gigabytes over
  // a large fleet. The engines read no body; this default drops them after latest().
  virtual Result<std::vector<NodeState>> latestStates();
  // One node's history; no value when the store holds no such node.
  virtual Result<std::optional<History>> history(const HistoryQuery& query) = 0;
  // One node's stored reports with their bodies, arrival times in [from, to), oldest first,
  // at most LIMIT (capped at kMaxPointsLimit).
  virtual Result<std::vector<Report>> reports(std::string_view nodeId, Nanos from, Nanos to,
                                              std::size_t limit) = 0;

  // The minutes with a stored report of every node (or of NODE_ID alone) among the whole
  // minutes from the one FROM falls in to the one TO falls in, that one excluded, in byte
  // order of the node_id: the roll-ups' minutes where they are made, the raw reports' for the
  // minutes not rolled up yet. A window reaching further back than the roll-up retention
  // counts only the minutes still kept. A store that keeps no history has none.
  virtual Result<std::vector<ReportedMinutes>> reportedMinutes(
      Nanos from, Nanos to, std::optional<std::string_view> nodeId) {
    (void)from, (void)to, (void)nodeId;
    return std::vector<ReportedMinutes>();
  }

  // "sqlite" or "postgresql".
  virtual std::string_view engine() const = 0;
  // The database as messages show it: the file path, or the URL without its password.
  virtual const std::string& shownName() const = 0;
};

// The store for LOCATION: a postgres:// or postgresql:// URL opens PostgreSQL, anything else is an
// SQLite file path (created when missing). Runs the schema migrations; refuses a database whose
// schema is newer than this program knows.
Result<std::unique_ptr<ReportStore>> openStore(std::string_view location,
                                               const StoreOptions& options = {});

// LOCATION with the password of a URL (user information and a password=... query parameter)
// replaced by "***"; a file path unchanged.
std::string redactLocation(std::string_view location);

// Whether LOCATION is a PostgreSQL URL that carries a password (user information or a
// password=... query parameter): a command line shows it to every user of the host (ps), where
// libpq's own ways (PGPASSFILE, PGPASSWORD, a service file) do not.
bool carriesPassword(std::string_view location);

// The newest schema version this program writes.
inline constexpr std::int64_t kSchemaVersion = 5;

}  // namespace nodeagent::store

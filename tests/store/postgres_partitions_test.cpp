// PostgreSQL's hourly partitions of raw reports, through the store and as the catalog and the
// tables show them: retention drops whole hours and keeps every node's latest report, a batch
// stores reports whatever partitions exist, two writers add the same hours at once, and an
// unpartitioned database of schema version 3 keeps every row through the migration.

#include "store/postgres_partitions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <latch>
#include <limits>
#include <thread>

#include "store/postgres_schema.hpp"
#include "store/report_store.hpp"
#include "store/store_test_support.hpp"

namespace nodeagent::store {
namespace {

using test::Engine;
using test::makeReport;
using test::sampleStatus;
using test::TestDatabase;
using ::testing::ElementsAre;

constexpr Nanos kSecond = kNanosPerSecond;
constexpr Nanos kMinute = kNanosPerMinute;
constexpr Nanos kHour = 60 * kMinute;
constexpr Nanos kForever = std::numeric_limits<Nanos>::max();
// The start of an hour (in 2025).
constexpr std::int64_t kH0 = 488'889;
constexpr Nanos kT0 = kH0 * kHour;

class PostgresPartitions : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(Engine::postgres);
    if (db_->location().empty()) GTEST_SKIP() << test::postgresServer().unavailable;
  }

  std::unique_ptr<ReportStore> open(const StoreOptions& options = {}) {
    auto store = openStore(db_->location(), options);
    EXPECT_TRUE(store.ok()) << store.error();
    return store ? std::move(*store) : nullptr;
  }

  static void maintainFully(ReportStore& store, Nanos now) {
    for (int steps = 0; steps < 100000; ++steps) {
      auto step = store.maintain(now);
      ASSERT_TRUE(step.ok()) << step.error();
      if (!step->more) return;
    }
    FAIL() << "maintenance never ends";
  }

  // The partitions of TABLE, by name.
  std::vector<std::string> partitionsOf(const std::string& table) const {
    const std::string names = db_->query(
        "SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_inherits i JOIN pg_class c "
        "ON c.oid = i.inhrelid WHERE i.inhparent = '" +
        table + "'::regclass");
    std::vector<std::string> out;
    for (std::size_t at = 0; at < names.size();) {
      const std::size_t comma = std::min(names.find(',', at), names.size());
      out.push_back(names.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  }

  static std::string hour(std::int64_t h) { return "reports_h" + std::to_string(h); }

  std::vector<Report> reportsOf(ReportStore& store, const std::string& node) {
    auto got = store.reports(node, std::numeric_limits<Nanos>::min(), kForever, 1000);
    EXPECT_TRUE(got.ok()) << got.error();
    return got ? *got : std::vector<Report>{};
  }

  static std::vector<Nanos> arrivals(const std::vector<Report>& reports) {
    std::vector<Nanos> out;
    for (const Report& r : reports) out.push_back(r.receivedAt);
    return out;
  }

  static const NodeState* stateOf(const std::vector<NodeState>& states, const std::string& node) {
    for (const NodeState& s : states)
      if (s.latest.status.NodeID == node) return &s;
    return nullptr;
  }

  std::unique_ptr<TestDatabase> db_;
};

// Retention at an hour of raw reports: the hours wholly before the window go whole, the hour
// the window starts in stays with its older reports gone from every answer, and each node's
// latest report (with its disks) outlives its hour until the node reports again.
TEST_F(PostgresPartitions, RetentionDropsWholeHoursAndKeepsEveryNodesLatest) {
  StoreOptions options;
  options.retention.raw = std::chrono::hours(1);
  auto store = open(options);
  ASSERT_TRUE(store);
  std::vector<Report> batch;
  for (int m = 0; m < 30; ++m) batch.push_back(makeReport("live", kT0 + m * 10 * kMinute));
  NodeStatus silent = sampleStatus("silent", "77");
  silent.DiskInfos = {{"/var", 12.5, 4000, 3500}, {"/", 99.25, 1000, 7}, {"/srv", 1, 2, 1}};
  batch.push_back(makeReport(silent, kT0 + 5 * kMinute));
  batch.push_back(makeReport("quiet", kT0 + kHour + 10 * kMinute));
  batch.push_back(makeReport("quiet", kT0 + kHour + 30 * kMinute));
  ASSERT_TRUE(store->append(batch).ok());
  EXPECT_THAT(partitionsOf("reports"), ElementsAre(hour(kH0), hour(kH0 + 1), hour(kH0 + 2),
                                                   hour(kH0 + 3), hour(kH0 + 4), "reports_kept"))
      << "each hour's partition made for the batch that needed it";

  // The window starts at 4h05: hours 0 to 3 are past it whole.
  const Nanos now = kT0 + 5 * kHour + 5 * kMinute;
  maintainFully(*store, now);
  EXPECT_THAT(partitionsOf("reports"),
              ElementsAre(hour(kH0 + 4), hour(kH0 + 5), hour(kH0 + 6), "reports_kept"))
      << "dropped whole, and this hour's and the next made ahead";
  EXPECT_THAT(partitionsOf("disks"),
              ElementsAre("disks_h" + std::to_string(kH0 + 4), "disks_h" + std::to_string(kH0 + 5),
                          "disks_h" + std::to_string(kH0 + 6), "disks_kept"));

  EXPECT_THAT(arrivals(reportsOf(*store, "live")),
              ElementsAre(kT0 + 250 * kMinute, kT0 + 260 * kMinute, kT0 + 270 * kMinute,
                          kT0 + 280 * kMinute, kT0 + 290 * kMinute))
      << "4h00, in the hour kept, is before the window as if deleted";
  auto raw = store->history(HistoryQuery{"live", 0, kForever, Resolution::raw});
  ASSERT_TRUE(raw.ok()) << raw.error();
  ASSERT_EQ((*raw)->points.size(), 5u);
  EXPECT_EQ((*raw)->points.front().time, kT0 + 250 * kMinute);
  ASSERT_EQ((*raw)->disks.front().points.size(), 5u);

  auto latest = store->latest();
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_EQ(latest->size(), 3u);
  const NodeState* s = stateOf(*latest, "silent");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->latest.receivedAt, kT0 + 5 * kMinute);
  EXPECT_EQ(s->latest.status.DiskInfos, silent.DiskInfos);
  EXPECT_EQ(s->latest.body, batch[30].body);
  EXPECT_EQ(stateOf(*latest, "quiet")->latest.receivedAt, kT0 + kHour + 30 * kMinute);
  EXPECT_EQ(stateOf(*latest, "live")->latest.receivedAt, kT0 + 290 * kMinute);
  EXPECT_THAT(arrivals(reportsOf(*store, "silent")), ElementsAre(kT0 + 5 * kMinute));
  EXPECT_THAT(arrivals(reportsOf(*store, "quiet")), ElementsAre(kT0 + kHour + 30 * kMinute))
      << "its older report went with its hour";
  EXPECT_EQ(db_->query("SELECT count(*) FROM reports_kept"), "2");
  EXPECT_EQ(db_->query("SELECT count(*) FROM disks_kept"), "5");

  // Once the silent node reports again, its old latest goes at the next sweep of the nodes (an
  // hour on); hour 4 goes too, keeping live's latest.
  ASSERT_TRUE(store->append(std::vector<Report>{makeReport("silent", now + kMinute)}).ok());
  maintainFully(*store, now + 70 * kMinute);
  EXPECT_THAT(arrivals(reportsOf(*store, "silent")), ElementsAre(now + kMinute));
  EXPECT_EQ(db_->query("SELECT string_agg(convert_from(n.node_id, 'UTF8'), ',' ORDER BY "
                       "n.node_id) FROM reports_kept k JOIN nodes n ON n.id = k.node"),
            "live,quiet");
  EXPECT_EQ(db_->query("SELECT count(*) FROM disks_kept"), "4");
}

// A late report for an hour long dropped, and one a month ahead of every partition, are stored
// in the same batch; once the clock is set back, that dropped hour gets its partition again,
// with the latest reports kept for it moved in.
TEST_F(PostgresPartitions, ABatchOutsideEveryPartitionIsStored) {
  StoreOptions options;
  options.retention.raw = std::chrono::hours(1);
  auto store = open(options);
  ASSERT_TRUE(store);
  // (z's report lets the roll-ups, and so the window, reach past hour 0.)
  ASSERT_TRUE(store
                  ->append(std::vector<Report>{makeReport("a", kT0 + 10 * kMinute),
                                               makeReport("z", kT0 + 3 * kHour)})
                  .ok());
  maintainFully(*store, kT0 + 3 * kHour + 5 * kMinute);
  EXPECT_THAT(partitionsOf("reports"), ElementsAre(hour(kH0 + 3), hour(kH0 + 4), "reports_kept"));

  const Nanos month = 30 * 24 * kHour;
  NodeStatus late = sampleStatus("b", "5");
  late.DiskInfos = {{"/late", 3, 30, 20}};
  const std::vector<Report> batch = {makeReport(late, kT0 + 20 * kMinute),
                                     makeReport("c", kT0 + month)};
  auto stored = store->append(batch);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_THAT(partitionsOf("reports"),
              ElementsAre(hour(kH0 + 3), hour(kH0 + 4), hour(kH0 + 720), "reports_kept"))
      << "the hour ahead made on demand; the hour before the window needs none";
  auto b = reportsOf(*store, "b");
  ASSERT_EQ(b.size(), 1u) << "a node's only report is its latest, however late";
  EXPECT_EQ(b.front().status.DiskInfos, late.DiskInfos);
  EXPECT_THAT(arrivals(reportsOf(*store, "c")), ElementsAre(kT0 + month));
  EXPECT_EQ(db_->query("SELECT count(*) FROM reports_kept"), "2");

  // The clock is set back to 0h30: hour 0 is in the window again.
  maintainFully(*store, kT0 + 30 * kMinute);
  EXPECT_THAT(partitionsOf("reports"), ElementsAre(hour(kH0), hour(kH0 + 1), hour(kH0 + 3),
                                                   hour(kH0 + 4), hour(kH0 + 720), "reports_kept"));
  EXPECT_EQ(db_->query("SELECT count(*) FROM " + hour(kH0)), "2");
  EXPECT_EQ(db_->query("SELECT count(*) FROM disks_h" + std::to_string(kH0)), "3");
  EXPECT_EQ(db_->query("SELECT count(*) FROM reports_kept"), "0");
  ASSERT_TRUE(store->append(std::vector<Report>{makeReport("a", kT0 + 40 * kMinute)}).ok());
  EXPECT_THAT(arrivals(reportsOf(*store, "a")),
              ElementsAre(kT0 + 10 * kMinute, kT0 + 40 * kMinute));
  b = reportsOf(*store, "b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.front().status.DiskInfos, late.DiskInfos);
  auto latest = store->latest();
  ASSERT_TRUE(latest.ok()) << latest.error();
  EXPECT_EQ(stateOf(*latest, "a")->latest.receivedAt, kT0 + 40 * kMinute);
}

// Two collectors' writers need the same new hours at the same moment, round after round: each
// hour gets one pair of partitions, no batch fails, and no report lands in the kept partition
// for want of its hour's.
TEST_F(PostgresPartitions, TwoWritersAddTheSameHoursAtOnce) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  constexpr int kRounds = 12, kHours = 6;
  std::atomic<int> failures{0};
  // A latch per round, so that both writers send each round's batch at the same moment.
  std::vector<std::unique_ptr<std::latch>> rounds;
  for (int i = 0; i < kRounds; ++i) rounds.push_back(std::make_unique<std::latch>(2));
  auto run = [&](ReportStore& store, int parity) {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Report> batch;
      for (int i = 0; i < kHours; ++i) {
        const int h = parity == 0 ? i : kHours - 1 - i;
        batch.push_back(makeReport("node-" + std::to_string(h),
                                   kT0 + (round * kHours + h) * kHour + parity * kSecond));
      }
      rounds[round]->arrive_and_wait();
      if (auto r = store.append(batch); !r) {
        ADD_FAILURE() << r.error();
        ++failures;
      }
    }
  };
  std::thread a(run, std::ref(*first), 0);
  std::thread b(run, std::ref(*second), 1);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db_->query("SELECT count(*) FROM reports"), std::to_string(2 * kRounds * kHours));
  EXPECT_EQ(db_->query("SELECT count(*) FROM reports_kept"), "0");
  EXPECT_EQ(db_->query("SELECT count(*) FROM disks_kept"), "0");
  const auto parts = partitionsOf("reports");
  EXPECT_EQ(parts.size(), static_cast<std::size_t>(kRounds * kHours + 1));
  EXPECT_EQ(partitionsOf("disks").size(), parts.size());
}

// Another collector in the middle of a partition change (it holds the partition lock, the
// advisory key "na-prt"): a batch whose hour has no partition gives way within the lock wait and
// is stored in the kept partition, rather than holding its reports for the store's time limit.
TEST_F(PostgresPartitions, ABatchBehindAnotherCollectorsPartitionChangeGivesWay) {
  StoreOptions options;
  options.timeout = std::chrono::seconds(5);
  auto store = open(options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(std::vector<Report>{makeReport("a", kT0)}).ok());

  PGconn* other = PQconnectdb(db_->location().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  PGresult* held = PQexec(other, "BEGIN; SELECT pg_advisory_xact_lock(121363653227124)");
  ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQerrorMessage(other);
  PQclear(held);

  const auto start = std::chrono::steady_clock::now();
  auto stored = store->append(std::vector<Report>{makeReport("a", kT0 + 5 * kHour)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(stored.ok()) << stored.error();
  EXPECT_LT(took, std::chrono::seconds(2)) << "the batch waited for the other's partition change";
  EXPECT_EQ(db_->query("SELECT count(*) FROM reports_kept"), "1");
  PQfinish(other);

  // Once the other is done, the hour gets its partition (tried again a second later).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(store->append(std::vector<Report>{makeReport("a", kT0 + 5 * kHour + kMinute)}).ok());
  EXPECT_THAT(partitionsOf("reports"), ::testing::Contains(hour(kH0 + 5)));
  EXPECT_THAT(arrivals(reportsOf(*store, "a")),
              ElementsAre(kT0, kT0 + 5 * kHour, kT0 + 5 * kHour + kMinute));
}

// A database of schema version 3, written as that version wrote it: every row of every table
// is still there after the migration, each node's latest report with its disks is still its
// latest (also one stamped a day ahead, which moves to the kept partition under an id of its
// own hour), and the old rows go as their own partition once wholly past the window.
TEST_F(PostgresPartitions, MigrationKeepsEveryRowOfAnUnpartitionedDatabase) {
  for (const detail::Migration& m : detail::kPostgresMigrations) {
    if (m.version <= 3) db_->query(m.sql);
  }
  db_->query(
      "CREATE TABLE schema_version (version BIGINT NOT NULL); INSERT INTO schema_version "
      "VALUES (3)");
  const Nanos now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string at = std::to_string(now);
  // Node a every 20 minutes over the last 5 hours, b once 3 hours ago, c an hour ago and (its
  // latest) a day ahead; two disks per report; roll-ups of two minutes each.
  db_->query(
      "INSERT INTO nodes (node_id, first_seen) VALUES ('a'::bytea, 0), ('b'::bytea, 0), "
      "('c'::bytea, 0); "
      "INSERT INTO reports (node, received_at, cpu_usage, memory_usage, memory_total, "
      "memory_free, private_ip, public_ip, height, height_num, ts_seconds, ts_nanos, ts_offset, "
      "hb_seconds, hb_nanos, hb_offset, body) SELECT n.id, t.at, t.at % 97, NULL, -5, 7, "
      "'10.0.0.1'::bytea, 'p'::bytea, convert_to((t.at % 1000)::text, 'UTF8'), t.at % 1000, 1, "
      "2, 3, 4, 5, 6, convert_to('{\"at\":' || t.at || '}', 'UTF8') FROM (SELECT 'a' AS name, " +
      at + " - g * 1200000000000 AS at FROM generate_series(0, 15) g UNION ALL SELECT 'b', " + at +
      " - 10800000000000 UNION ALL SELECT 'c', " + at + " - 3600000000000 UNION ALL SELECT 'c', " +
      at +
      " + 86400000000000) t JOIN nodes n ON n.node_id = convert_to(t.name, 'UTF8'); "
      "INSERT INTO disks (report_id, seq, path, used_percent, total, free) SELECT r.id, s, "
      "convert_to('/d' || s || '/' || r.id, 'UTF8'), s + 0.5, r.received_at % 1000, s FROM "
      "reports r CROSS JOIN generate_series(0, 1) s; "
      "UPDATE nodes n SET last_report_id = r.id, last_received_at = r.received_at, height = "
      "r.height, height_changed_at = r.received_at FROM (SELECT DISTINCT ON (node) * FROM reports "
      "ORDER BY node, received_at DESC) r WHERE r.node = n.id; "
      "INSERT INTO rollups (node, minute, reports, height) SELECT id, m, 1, 'h'::bytea FROM nodes "
      "CROSS JOIN generate_series(1, 2) m; "
      "INSERT INTO disk_rollups (node, minute, seq, path, reports) SELECT id, 1, s, 'p'::bytea, 1 "
      "FROM nodes CROSS JOIN generate_series(0, 1) s");
  // Every row's content apart from the report ids, which the stamped-ahead report changes.
  auto digest = [&] {
    return db_->query(
        "SELECT concat_ws(' ', (SELECT md5(string_agg(concat_ws('|', node, received_at, "
        "cpu_usage, memory_usage, memory_total, memory_free, private_ip, public_ip, height, "
        "height_num, ts_seconds, ts_nanos, ts_offset, hb_seconds, hb_nanos, hb_offset, body), ',' "
        "ORDER BY node, received_at)) FROM reports), (SELECT md5(string_agg(concat_ws('|', "
        "r.node, r.received_at, d.seq, d.path, d.used_percent, d.total, d.free), ',' ORDER BY "
        "r.node, r.received_at, d.seq)) FROM disks d JOIN reports r ON r.id = d.report_id), "
        "(SELECT md5(string_agg(concat_ws('|', n.id, n.node_id, n.first_seen, n.last_received_at, "
        "n.height, n.height_changed_at, r.received_at), ',' ORDER BY n.id)) FROM nodes n JOIN "
        "reports r ON r.id = n.last_report_id), (SELECT md5(string_agg(r::text, ',' ORDER BY "
        "node, minute)) FROM rollups r), (SELECT md5(string_agg(d::text, ',' ORDER BY node, "
        "minute, seq)) FROM disk_rollups d), (SELECT count(*) FROM reports), (SELECT count(*) FROM "
        "disks))");
  };
  const std::string before = digest();
  ASSERT_THAT(before, ::testing::EndsWith(" 19 38"));

  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(db_->query("SELECT version FROM schema_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(db_->query("SELECT relkind FROM pg_class WHERE relname = 'reports'"), "p");
  EXPECT_EQ(digest(), before);
  // The hour after the one the migration ran in (this test's, but for an hour ending meanwhile).
  const auto parts = partitionsOf("reports");
  ASSERT_EQ(parts.size(), 2u);
  const std::string until = parts.front().substr(std::string("reports_before_h").size());
  EXPECT_THAT(
      parts.front(),
      ::testing::AnyOf("reports_before_h" + std::to_string(detail::partitionHour(now) + 1),
                       "reports_before_h" + std::to_string(detail::partitionHour(now) + 2)));
  EXPECT_EQ(parts.back(), "reports_kept");
  EXPECT_THAT(partitionsOf("disks"), ElementsAre("disks_before_h" + until, "disks_kept"));
  EXPECT_EQ(db_->query("SELECT count(*) FROM reports_kept"), "1") << "the report a day ahead";
  auto latest = store->latest();
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_EQ(latest->size(), 3u);
  const NodeState* c = stateOf(*latest, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->latest.receivedAt, now + 24 * kHour);
  ASSERT_EQ(c->latest.status.DiskInfos.size(), 2u);
  EXPECT_EQ(c->latest.status.DiskInfos[1].UsedPercent, 1.5);
  EXPECT_EQ(reportsOf(*store, "a").size(), 16u);

  // New reports go on beside the old ones; once the old rows are past the window whole, their
  // partition goes and every node's latest stays.
  ASSERT_TRUE(store->append(std::vector<Report>{makeReport("a", now + kSecond)}).ok());
  maintainFully(*store, now + 8 * kHour);
  const auto later = partitionsOf("reports");
  EXPECT_EQ(std::count(later.begin(), later.end(), "reports_before_h" + until), 0);
  EXPECT_EQ(std::count(later.begin(), later.end(), "reports_kept"), 1);
  auto after = store->latest();
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ(stateOf(*after, "a")->latest.receivedAt, now + kSecond);
  EXPECT_EQ(stateOf(*after, "b")->latest.receivedAt, now - 3 * kHour);
  EXPECT_EQ(stateOf(*after, "b")->latest.status.DiskInfos.size(), 2u);
  EXPECT_EQ(stateOf(*after, "c")->latest.receivedAt, now + 24 * kHour);
  EXPECT_THAT(arrivals(reportsOf(*store, "b")), ElementsAre(now - 3 * kHour));
}

}  // namespace
}  // namespace nodeagent::store

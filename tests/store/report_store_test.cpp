#include "store/report_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "store/store_test_support.hpp"
#include "types/text.hpp"

namespace nodeagent::store {
namespace {

using test::Engine;
using test::makeReport;
using test::sampleStatus;
using test::TestDatabase;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr Nanos kSecond = kNanosPerSecond;
constexpr Nanos kMinute = kNanosPerMinute;
// A minute boundary divisible into buckets of 3 and 9 minutes.
constexpr Nanos kT0 = 29'333'340 * kMinute;
constexpr Nanos kForever = std::numeric_limits<Nanos>::max();

void expectSameNumber(double got, double want) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

void expectSameReport(const Report& got, const Report& want) {
  SCOPED_TRACE("node " + quote(want.status.NodeID));
  EXPECT_EQ(got.status.NodeID, want.status.NodeID);
  EXPECT_EQ(got.receivedAt, want.receivedAt);
  EXPECT_EQ(got.body, want.body);
  expectSameNumber(got.status.CPUUsage, want.status.CPUUsage);
  expectSameNumber(got.status.MemoryUsage, want.status.MemoryUsage);
  EXPECT_EQ(got.status.MemoryTotal, want.status.MemoryTotal);
  EXPECT_EQ(got.status.MemoryFree, want.status.MemoryFree);
  EXPECT_EQ(got.status.DiskInfos, want.status.DiskInfos);
  EXPECT_EQ(got.status.PrivateIP, want.status.PrivateIP);
  EXPECT_EQ(got.status.PublicIP, want.status.PublicIP);
  EXPECT_EQ(got.status.Height, want.status.Height);
  EXPECT_EQ(got.status.Timestamp, want.status.Timestamp);
  EXPECT_EQ(got.status.LastHeartbeat, want.status.LastHeartbeat);
}

class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (db_->location().empty()) GTEST_SKIP() << test::postgresServer().unavailable;
  }

  std::unique_ptr<ReportStore> open(const StoreOptions& options = {}) {
    auto store = openStore(db_->location(), options);
    EXPECT_TRUE(store.ok()) << store.error();
    return store ? std::move(*store) : nullptr;
  }

  // Runs maintenance at NOW until it has nothing left; the number of steps.
  static int maintainFully(ReportStore& store, Nanos now) {
    for (int steps = 1; steps < 100000; ++steps) {
      auto step = store.maintain(now);
      EXPECT_TRUE(step.ok()) << step.error();
      if (!step || !step->more) return steps;
    }
    ADD_FAILURE() << "maintenance never ends";
    return 0;
  }

  std::unique_ptr<TestDatabase> db_;
};

TEST_P(StoreTest, KeepsEveryFieldAndTheBodyBytesExactly) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::vector<std::string> ids = {
      "plain",
      "Plain",
      " padded\t",
      "",
      "quote'\"`;--",
      "x'); DROP TABLE reports; --",
      "$1 ?1 :name @p %s",
      "узел-東京-🚀",
      std::string("nul\0inside", 10),
      "\xff\xfe\xc3 not UTF-8",
      std::string(5000, 'n') + "long",
  };
  std::vector<Report> batch;
  Nanos at = kT0;
  for (const std::string& id : ids) batch.push_back(makeReport(id, at += 7));

  // Extremes of every field.
  NodeStatus& a = batch[0].status;
  a.CPUUsage = 0.1;
  a.MemoryUsage = 1e-300;
  a.MemoryTotal = std::numeric_limits<std::uint64_t>::max();
  a.MemoryFree = std::uint64_t{1} << 63;
  a.Timestamp = Time{kZeroTimeUnixSeconds, 0, 0};
  a.LastHeartbeat = Time{253402300799, 999999999, -50400};
  a.DiskInfos = {{"/", 100, std::numeric_limits<std::uint64_t>::max() - 1, 0},
                 {"/", 0.5, 1, 1},
                 {"", 0, 0, 0},
                 {"/mnt/データ 'x'", 12.75, 1ull << 40, 1ull << 39}};
  static constexpr char kOddBody[] = "{\"node_id\":\0\xff\xfe\"\\u0000'); --}";
  batch[0].body = std::string(kOddBody, sizeof kOddBody - 1);
  batch[1].status.DiskInfos.clear();
  batch[1].status.CPUUsage = std::numeric_limits<double>::quiet_NaN();
  batch[1].status.Height = "fetch error:node did not answer within 30s";
  batch[2].body = std::string(300 * 1024, 'b');
  batch[3].status.PrivateIP = std::string("\0\x01", 2);
  batch[3].status.Height = "";

  ASSERT_TRUE(store->append(batch).ok());

  auto latest = store->latest();
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_EQ(latest->size(), ids.size());
  std::vector<std::string> sortedIds = ids;
  std::sort(sortedIds.begin(), sortedIds.end());
  for (std::size_t i = 0; i < latest->size(); ++i) {
    const NodeState& node = (*latest)[i];
    EXPECT_EQ(node.latest.status.NodeID, sortedIds[i]) << "in byte order";
    const auto want = std::find_if(batch.begin(), batch.end(), [&](const Report& r) {
      return r.status.NodeID == node.latest.status.NodeID;
    });
    ASSERT_NE(want, batch.end());
    expectSameReport(node.latest, *want);
    EXPECT_EQ(node.firstSeen, want->receivedAt);
    EXPECT_EQ(node.heightChangedAt, want->receivedAt);
  }
  // The fleet view's reading: the same states, no body read.
  auto states = store->latestStates();
  ASSERT_TRUE(states.ok()) << states.error();
  ASSERT_EQ(states->size(), latest->size());
  for (std::size_t i = 0; i < states->size(); ++i) {
    Report withoutBody = (*latest)[i].latest;
    withoutBody.body.clear();
    expectSameReport((*states)[i].latest, withoutBody);
    EXPECT_EQ((*states)[i].firstSeen, (*latest)[i].firstSeen);
    EXPECT_EQ((*states)[i].heightChangedAt, (*latest)[i].heightChangedAt);
  }

  for (const Report& want : batch) {
    auto got = store->reports(want.status.NodeID, 0, kForever, 10);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), 1u) << quote(want.status.NodeID);
    expectSameReport(got->front(), want);
  }
  // A node_id is exact text: no case folding, no trimming.
  auto none = store->reports("PLAIN", 0, kForever, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto padded = store->reports("padded", 0, kForever, 10);
  ASSERT_TRUE(padded.ok());
  EXPECT_TRUE(padded->empty());
}

TEST_P(StoreTest, LatestStateFollowsArrivalsAndHeightChanges) {
  auto store = open();
  ASSERT_TRUE(store);
  auto append = [&](std::vector<Report> batch) {
    auto r = store->append(batch);
    ASSERT_TRUE(r.ok()) << r.error();
  };
  auto stateOf = [&](const std::string& id) {
    auto latest = store->latest();
    EXPECT_TRUE(latest.ok()) << latest.error();
    for (const NodeState& n : *latest) {
      if (n.latest.status.NodeID == id) return n;
    }
    ADD_FAILURE() << "no node " << id;
    return NodeState{};
  };
  const Nanos t = kT0;
  append({makeReport("a", t + 1, "100"), makeReport("b", t + 1, "5")});
  append({makeReport("a", t + 2, "100")});
  EXPECT_EQ(stateOf("a").latest.receivedAt, t + 2);
  EXPECT_EQ(stateOf("a").heightChangedAt, t + 1) << "same height: unchanged since the first";

  // Within one batch, out of order: the change to 102 happened at t+4.
  append({makeReport("a", t + 5, "102"), makeReport("a", t + 3, "101"),
          makeReport("a", t + 4, "102")});
  EXPECT_EQ(stateOf("a").latest.receivedAt, t + 5);
  EXPECT_EQ(stateOf("a").heightChangedAt, t + 4);

  // A report that arrives late is kept but does not become the latest.
  append({makeReport("a", t + 6, "102")});
  append({makeReport("a", t + 2, "999")});
  NodeState a = stateOf("a");
  EXPECT_EQ(a.latest.receivedAt, t + 6);
  EXPECT_EQ(a.latest.status.Height, "102");
  EXPECT_EQ(a.heightChangedAt, t + 4);
  EXPECT_EQ(a.firstSeen, t + 1);
  auto all = store->reports("a", 0, kForever, 100);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 7u);

  append({makeReport("a", t + 7, "fetch error: refused")});
  EXPECT_EQ(stateOf("a").heightChangedAt, t + 7);
  NodeState b = stateOf("b");
  EXPECT_EQ(b.latest.receivedAt, t + 1);
  EXPECT_EQ(b.latest.status.Height, "5");

  EXPECT_TRUE(store->checkWritable(t + 8).ok());
}

// A latest report stamped ahead of the store's time (this host's clock, or the PostgreSQL
// server's) by a clock that has been set back since gives way to the next report; a report
// that is merely late, or a latest within kClockStepLimit of that time, does not.
TEST_P(StoreTest, ALatestStampedByAClockSinceSetBackGivesWayToTheNextReport) {
  auto store = open();
  ASSERT_TRUE(store);
  // This host's clock, which the test server shares.
  const Nanos now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const Nanos day = 86400 * kSecond;
  struct Case {
    std::string node;
    Nanos first, second;  // arrivals, in the order stored
    bool replaced;
  };
  for (const Case& c : std::vector<Case>{{"late", now - 5 * kSecond, now - day, false},
                                         {"near", now + 5 * kSecond, now, false},
                                         {"stepped", now + kMinute, now, true},
                                         {"day", now + day, now, true}}) {
    SCOPED_TRACE(c.node);
    ASSERT_TRUE(store->append(std::vector<Report>{makeReport(c.node, c.first, "7")}).ok());
    ASSERT_TRUE(store->append(std::vector<Report>{makeReport(c.node, c.second, "7")}).ok());
    auto latest = store->latest();
    ASSERT_TRUE(latest.ok()) << latest.error();
    const auto n = std::find_if(latest->begin(), latest->end(), [&](const NodeState& s) {
      return s.latest.status.NodeID == c.node;
    });
    ASSERT_NE(n, latest->end());
    EXPECT_EQ(n->latest.receivedAt, c.replaced ? c.second : c.first);
    // No time of the node lies beyond its latest report.
    EXPECT_EQ(n->heightChangedAt, c.replaced ? c.second : c.first);
    EXPECT_EQ(n->firstSeen, c.first) << "the first stored arrival, as stamped";
  }
  // The next report after the replacement is newer again in the ordinary way.
  ASSERT_TRUE(store->append(std::vector<Report>{makeReport("day", now + kSecond, "8")}).ok());
  auto latest = store->latest();
  ASSERT_TRUE(latest.ok());
  for (const NodeState& n : *latest) {
    if (n.latest.status.NodeID != "day") continue;
    EXPECT_EQ(n.latest.receivedAt, now + kSecond);
    EXPECT_EQ(n.heightChangedAt, now + kSecond);
  }
}

TEST_P(StoreTest, FailedBatchLeavesNothingBehind) {
  auto store = open();
  ASSERT_TRUE(store);
  // A disk entry the database refuses, in the middle of the batch (reports go in node_id
  // order, so "x" is written before it fails).
  if (GetParam() == Engine::sqlite) {
    db_->query(
        "CREATE TRIGGER poison BEFORE INSERT ON disks WHEN NEW.path = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'poisoned disk entry'); END");
  } else {
    db_->query(
        "CREATE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.path = "
        "'poison'::bytea THEN RAISE EXCEPTION 'poisoned disk entry'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER poison BEFORE INSERT ON disks FOR EACH ROW EXECUTE FUNCTION poison()");
  }
  NodeStatus poisoned = sampleStatus("y");
  poisoned.DiskInfos.push_back({"poison", 1, 2, 3});
  std::vector<Report> batch = {makeReport("x", kT0), makeReport(poisoned, kT0 + 1),
                               makeReport("z", kT0 + 2)};
  auto r = store->append(batch);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("cannot store 3 reports in " + test::engineName(GetParam()) +
                                   " database \""));
  EXPECT_THAT(r.error(), HasSubstr("poisoned disk entry"));

  auto latest = store->latest();
  ASSERT_TRUE(latest.ok());
  EXPECT_TRUE(latest->empty());
  EXPECT_EQ(db_->query("SELECT count(*) FROM reports"), "0");
  EXPECT_EQ(db_->query("SELECT count(*) FROM disks"), "0");
  EXPECT_EQ(db_->query("SELECT count(*) FROM nodes"), "0");

  // The store goes on with the next batch.
  ASSERT_TRUE(store->append(std::vector<Report>{makeReport("x", kT0 + 3)}).ok());
  latest = store->latest();
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ(latest->front().latest.receivedAt, kT0 + 3);
}

TEST_P(StoreTest, MigratesAtOpenAndRefusesANewerSchema) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(std::vector<Report>{makeReport("kept", kT0)}).ok());
  }
  EXPECT_EQ(db_->query("SELECT version FROM schema_version"), std::to_string(kSchemaVersion));
  {
    auto store = open();  // the second open migrates nothing and keeps the data
    ASSERT_TRUE(store);
    auto latest = store->latest();
    ASSERT_TRUE(latest.ok());
    ASSERT_EQ(latest->size(), 1u);
  }
  db_->query("UPDATE schema_version SET version = 99");
  auto refused = openStore(db_->location());
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(
      refused.error(),
      HasSubstr(test::engineName(GetParam()) + " database \"" + redactLocation(db_->location()) +
                "\": schema version 99 is newer than this collector knows (" +
                std::to_string(kSchemaVersion) +
                "): run a newer collector, or use another database"));
  EXPECT_EQ(db_->query("SELECT version FROM schema_version"), "99");
}

TEST_P(StoreTest, FailedMigrationChangesNothing) {
  db_->query("CREATE TABLE disks (unrelated INTEGER)");
  auto refused = openStore(db_->location());
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("migration to schema version 1: "));
  EXPECT_THAT(refused.error(), HasSubstr("disks"));
  // Nothing of version 1 stayed: neither its first tables nor a version number.
  EXPECT_EQ(db_->query(GetParam() == Engine::sqlite
                           ? "SELECT count(*) FROM sqlite_master WHERE name IN ('nodes', "
                             "'reports', 'schema_version')"
                           : "SELECT count(*) FROM information_schema.tables WHERE table_name IN "
                             "('nodes', 'reports', 'schema_version')"),
            "0");
}

TEST_P(StoreTest, RawHistoryComesInPagesWithDisksPerPath) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Report> batch;
  for (int i = 0; i < 25; ++i) {
    NodeStatus s = sampleStatus("n", std::to_string(1000 + i));
    s.CPUUsage = i;
    s.DiskInfos = {{"/data", 50.0 + i, 2000, 1000}, {"/", static_cast<double>(i), 1000, 900}};
    batch.push_back(makeReport(s, kT0 + i * 5 * kSecond));
    batch.push_back(makeReport("other", kT0 + i * 5 * kSecond));
  }
  ASSERT_TRUE(store->append(batch).ok());

  HistoryQuery q{"n", kT0, kT0 + 125 * kSecond, Resolution::raw, 10};
  std::vector<Point> points;
  int pages = 0;
  while (true) {
    auto page = store->history(q);
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_TRUE(page->has_value());
    const History& h = **page;
    ++pages;
    EXPECT_LE(h.points.size(), 10u);
    ASSERT_EQ(h.disks.size(), 2u);
    EXPECT_EQ(h.disks[0].path, "/");
    EXPECT_EQ(h.disks[1].path, "/data");
    for (const DiskSeries& d : h.disks) {
      ASSERT_EQ(d.points.size(), h.points.size()) << d.path;
      for (std::size_t i = 0; i < d.points.size(); ++i) {
        const int k = static_cast<int>((d.points[i].time - kT0) / (5 * kSecond));
        EXPECT_EQ(d.points[i].time, h.points[i].time);
        EXPECT_EQ(d.points[i].usedPercent.mean, d.path == "/" ? k : 50.0 + k);
        EXPECT_EQ(d.points[i].total.max, d.path == "/" ? 1000 : 2000);
      }
    }
    points.insert(points.end(), h.points.begin(), h.points.end());
    if (!h.next) break;
    q.from = *h.next;
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(points.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(points[i].time, kT0 + i * 5 * kSecond);
    EXPECT_EQ(points[i].reports, 1);
    EXPECT_EQ(points[i].cpuUsage, (Figure{double(i), double(i), double(i)}));
    EXPECT_EQ(points[i].height, std::to_string(1000 + i));
    EXPECT_EQ(points[i].heightNumber, 1000 + i);
  }

  // The end is exclusive; an unknown node has no history.
  auto one =
      store->history(HistoryQuery{"n", kT0 + 5 * kSecond, kT0 + 10 * kSecond, Resolution::raw});
  ASSERT_TRUE(one.ok());
  ASSERT_EQ((*one)->points.size(), 1u);
  EXPECT_FALSE((*one)->next);
  auto unknown = store->history(HistoryQuery{"N", 0, kForever, Resolution::raw});
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());

  // At most the default 1000 points per answer.
  std::vector<Report> many;
  for (int i = 0; i < 1005; ++i) many.push_back(makeReport("busy", kT0 + i * kSecond));
  ASSERT_TRUE(store->append(many).ok());
  auto capped = store->history(HistoryQuery{"busy", 0, kForever, Resolution::raw});
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ((*capped)->points.size(), kDefaultMaxPoints);
  EXPECT_EQ((*capped)->next, kT0 + 1000 * kSecond);
  EXPECT_EQ((*capped)->disks.front().points.size(), kDefaultMaxPoints);
}

TEST_P(StoreTest, RollupsKeepMinMeanMaxAndTheLastHeight) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr std::uint64_t kHigh = 0xC000000000000000;  // above the signed 64-bit range
  struct Row {
    Nanos at;
    double cpu;
    std::uint64_t free;
    const char* height;
    std::vector<DiskInfo> disks;
  };
  const std::vector<Row> rows = {
      {kT0 + 1 * kSecond, 10, 100, "100", {{"/", 10, 1000, 900}, {"/data", 50, 10, 5}}},
      {kT0 + 20 * kSecond, 20, 200, "101", {{"/", 20, 1000, 800}}},
      {kT0 + 40 * kSecond,
       60,
       300,
       "fetch error: timeout",
       {{"/", 30, 1000, 700}, {"/data", 70, 10, 3}}},
      {kT0 + kMinute + 5 * kSecond, 1, kHigh, "N/A", {}},
      {kT0 + kMinute + 50 * kSecond, 3, kHigh, "N/A", {}},
      {kT0 + 2 * kMinute, 7, 400, "105", {{"/", 40, 1000, 600}}},
  };
  std::vector<Report> batch;
  for (const Row& row : rows) {
    NodeStatus s = sampleStatus("r", row.height);
    s.CPUUsage = row.cpu;
    s.MemoryFree = row.free;
    s.DiskInfos = row.disks;
    batch.push_back(makeReport(s, row.at));
  }
  ASSERT_TRUE(store->append(batch).ok());

  // Minutes are rolled up once they ended two minutes ago.
  auto early = store->maintain(kT0 + 3 * kMinute);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_EQ(early->rollupRows, 1) << "only the first minute is due";
  maintainFully(*store, kT0 + 5 * kMinute);

  auto history = store->history(HistoryQuery{"r", kT0, kT0 + 3 * kMinute, Resolution::rollup});
  ASSERT_TRUE(history.ok()) << history.error();
  ASSERT_TRUE(history->has_value());
  const History& h = **history;
  EXPECT_EQ(h.bucket, kMinute);
  ASSERT_EQ(h.points.size(), 3u);
  EXPECT_EQ(h.points[0].time, kT0);
  EXPECT_EQ(h.points[0].reports, 3);
  EXPECT_EQ(h.points[0].cpuUsage, (Figure{10, 30, 60}));
  EXPECT_EQ(h.points[0].memoryFree, (Figure{100, 200, 300}));
  EXPECT_EQ(h.points[0].height, "fetch error: timeout");
  EXPECT_EQ(h.points[0].heightNumber, 101) << "the last height that is a number";
  EXPECT_EQ(h.points[1].time, kT0 + kMinute);
  EXPECT_EQ(h.points[1].reports, 2);
  EXPECT_EQ(h.points[1].memoryFree.min, static_cast<double>(kHigh));
  EXPECT_EQ(h.points[1].height, "N/A");
  EXPECT_EQ(h.points[1].heightNumber, std::nullopt);
  EXPECT_EQ(h.points[2].height, "105");
  EXPECT_EQ(h.points[2].heightNumber, 105);

  ASSERT_EQ(h.disks.size(), 2u);
  EXPECT_EQ(h.disks[0].path, "/");
  ASSERT_EQ(h.disks[0].points.size(), 2u);
  EXPECT_EQ(h.disks[0].points[0].reports, 3);
  EXPECT_EQ(h.disks[0].points[0].usedPercent, (Figure{10, 20, 30}));
  EXPECT_EQ(h.disks[0].points[0].free, (Figure{700, 800, 900}));
  EXPECT_EQ(h.disks[0].points[1].time, kT0 + 2 * kMinute);
  EXPECT_EQ(h.disks[1].path, "/data");
  ASSERT_EQ(h.disks[1].points.size(), 1u);
  EXPECT_EQ(h.disks[1].points[0].reports, 2);
  EXPECT_EQ(h.disks[1].points[0].usedPercent, (Figure{50, 60, 70}));

  // Two points at most over three minutes: one bucket of three, means weighted by reports.
  auto merged = store->history(HistoryQuery{"r", kT0, kT0 + 3 * kMinute, Resolution::rollup, 2});
  ASSERT_TRUE(merged.ok()) << merged.error();
  const History& m = **merged;
  EXPECT_EQ(m.bucket, 3 * kMinute);
  ASSERT_EQ(m.points.size(), 1u);
  EXPECT_EQ(m.points[0].reports, 6);
  EXPECT_EQ(m.points[0].cpuUsage.min, 1);
  EXPECT_DOUBLE_EQ(m.points[0].cpuUsage.mean, (10 + 20 + 60 + 1 + 3 + 7) / 6.0);
  EXPECT_EQ(m.points[0].cpuUsage.max, 60);
  EXPECT_EQ(m.points[0].height, "105");
  EXPECT_EQ(m.points[0].heightNumber, 105);
  ASSERT_EQ(m.disks.size(), 2u);
  EXPECT_EQ(m.disks[0].points[0].reports, 4);
  EXPECT_DOUBLE_EQ(m.disks[0].points[0].usedPercent.mean, 25);
}

TEST_P(StoreTest, RollupHistoryStaysWithinMaxPoints) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Report> batch;
  for (int i = 0; i < 120; ++i) batch.push_back(makeReport("m", kT0 + i * kMinute + 30 * kSecond));
  ASSERT_TRUE(store->append(batch).ok());
  maintainFully(*store, kT0 + 125 * kMinute);
  for (std::size_t maxPoints : {2u, 7u, 10u, 119u, 1000u}) {
    SCOPED_TRACE(maxPoints);
    auto h = store->history(
        HistoryQuery{"m", kT0 + 10 * kSecond, kT0 + 120 * kMinute, Resolution::rollup, maxPoints});
    ASSERT_TRUE(h.ok()) << h.error();
    const History& history = **h;
    EXPECT_LE(history.points.size(), maxPoints);
    EXPECT_EQ(history.bucket % kMinute, 0);
    std::int64_t reports = 0;
    for (std::size_t i = 0; i < history.points.size(); ++i) {
      reports += history.points[i].reports;
      EXPECT_EQ(history.points[i].time % history.bucket, 0);
      if (i > 0) {
        EXPECT_GT(history.points[i].time, history.points[i - 1].time);
      }
    }
    EXPECT_EQ(reports, 120) << "every minute is in one point";
  }
  auto full = store->history(HistoryQuery{"m", kT0, kT0 + 120 * kMinute, Resolution::rollup});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ((*full)->bucket, kMinute);
  EXPECT_EQ((*full)->points.size(), 120u);
}

// One answer holds at most its caps of points (over every series) and of texts: a history
// beyond either is marked too large with what was read, and holds nothing; one at a cap is
// whole, in either resolution.
TEST_P(StoreTest, AHistoryBeyondItsAnswersCapsIsMarkedTooLargeAndHoldsNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Report> batch;
  for (int i = 0; i < 10; ++i) {
    NodeStatus s = sampleStatus("c", std::string(99, 'h') + std::to_string(i));
    s.DiskInfos = {{"/var", 1, 2, 1}, {"/", 1, 2, 1}, {"/data", 1, 2, 1}};
    batch.push_back(makeReport(s, kT0 + i * kMinute + kSecond));
  }
  ASSERT_TRUE(store->append(batch).ok());
  maintainFully(*store, kT0 + 15 * kMinute);

  // 10 points of the node and 10 of each of 3 disks; 10 heights of 100 bytes, paths of 10.
  constexpr std::size_t kPoints = 40, kText = 1010;
  struct Case {
    Resolution resolution;
    std::size_t maxAnswerPoints, maxAnswerTextBytes;
    bool tooLarge;
  } cases[] = {
      {Resolution::raw, kPoints, kText, false},
      {Resolution::raw, kPoints - 1, kText, true},
      {Resolution::raw, kPoints, kText - 1, true},
      {Resolution::rollup, kPoints, kText, false},
      {Resolution::rollup, kPoints - 1, kText, true},
      {Resolution::rollup, kPoints, kText - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.resolution == Resolution::raw ? "raw" : "rollup") << " " << c.maxAnswerPoints
                 << " points, " << c.maxAnswerTextBytes << " bytes");
    HistoryQuery q{"c", kT0, kT0 + 10 * kMinute, c.resolution, 1000};
    q.maxAnswerPoints = c.maxAnswerPoints;
    q.maxAnswerTextBytes = c.maxAnswerTextBytes;
    auto h = store->history(q);
    ASSERT_TRUE(h.ok()) << h.error();
    ASSERT_TRUE(h->has_value());
    const History& history = **h;
    if (!c.tooLarge) {
      EXPECT_FALSE(history.tooLarge);
      ASSERT_EQ(history.points.size(), 10u);
      ASSERT_EQ(history.disks.size(), 3u);
      EXPECT_EQ(history.disks[0].path, "/");
      EXPECT_EQ(history.disks[2].path, "/var");
      for (const DiskSeries& d : history.disks) EXPECT_EQ(d.points.size(), 10u) << d.path;
      continue;
    }
    ASSERT_TRUE(history.tooLarge);
    EXPECT_TRUE(history.points.empty());
    EXPECT_TRUE(history.disks.empty());
    EXPECT_FALSE(history.next);
    EXPECT_EQ(history.tooLarge->disks, 3u);
    EXPECT_TRUE(history.tooLarge->points > c.maxAnswerPoints ||
                history.tooLarge->textBytes > c.maxAnswerTextBytes);
  }
}

TEST_P(StoreTest, RetentionDeletesOldRowsButKeepsEachNodesLatest) {
  StoreOptions options;
  options.retention.raw = std::chrono::minutes(10);
  options.retention.rollup = std::chrono::minutes(60);
  options.deleteReportsPerStep = 7;
  options.rollupNodesPerStep = 2;
  auto store = open(options);
  ASSERT_TRUE(store);
  std::vector<Report> batch;
  for (int m = 0; m <= 120; ++m) batch.push_back(makeReport("live", kT0 + m * kMinute + kSecond));
  for (int m = 0; m <= 120; m += 10) batch.push_back(makeReport("also-live", kT0 + m * kMinute));
  batch.push_back(makeReport("quiet", kT0 + 100 * kMinute));
  batch.push_back(makeReport("gone", kT0 + 5 * kMinute));
  ASSERT_TRUE(store->append(batch).ok());

  const Nanos now = kT0 + 123 * kMinute;
  EXPECT_GT(maintainFully(*store, now), 10) << "work is done in small steps";

  auto live = store->reports("live", 0, kForever, 1000);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 8u) << "raw reports of the last 10 minutes";
  EXPECT_EQ(live->front().receivedAt, kT0 + 113 * kMinute + kSecond);

  auto rollups = store->history(HistoryQuery{"live", kT0, now, Resolution::rollup});
  ASSERT_TRUE(rollups.ok());
  ASSERT_EQ((*rollups)->points.size(), 58u) << "roll-ups of the last hour: minutes 63 to 120";
  EXPECT_EQ((*rollups)->points.front().time, kT0 + 63 * kMinute);
  EXPECT_EQ((*rollups)->disks.front().points.front().time, kT0 + 63 * kMinute);

  auto latest = store->latest();
  ASSERT_TRUE(latest.ok());
  std::vector<std::string> names;
  for (const NodeState& n : *latest) names.push_back(n.latest.status.NodeID);
  EXPECT_THAT(names, ::testing::ElementsAre("also-live", "live", "quiet"))
      << "a node silent for the whole roll-up window is gone";
  auto quiet = store->reports("quiet", 0, kForever, 10);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->size(), 1u) << "the latest report outlives the raw window";
  auto gone = store->history(HistoryQuery{"gone", 0, kForever, Resolution::rollup});
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(
      db_->query("SELECT count(*) FROM disks WHERE report_id NOT IN (SELECT id FROM reports)"),
      "0");

  // A new report of the deleted node starts it afresh.
  ASSERT_TRUE(store->append(std::vector<Report>{makeReport("gone", now)}).ok());
  auto back = store->reports("gone", 0, kForever, 10);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 1u);
}

TEST_P(StoreTest, RawReportsWaitForTheirRollup) {
  StoreOptions options;
  options.retention.raw = std::chrono::minutes(1);
  auto store = open(options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store
                  ->append(std::vector<Report>{makeReport("w", kT0 + 6 * kSecond),
                                               makeReport("w", kT0 + 36 * kSecond)})
                  .ok());
  // Past the raw window but the minute is not rolled up yet (it is due two minutes after).
  maintainFully(*store, kT0 + 2 * kMinute + 30 * kSecond);
  auto kept = store->reports("w", 0, kForever, 10);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 2u);
  maintainFully(*store, kT0 + 3 * kMinute);
  auto after = store->reports("w", 0, kForever, 10);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u) << "rolled up, then deleted but for the latest";
  auto h = store->history(HistoryQuery{"w", kT0, kT0 + kMinute, Resolution::rollup});
  ASSERT_TRUE(h.ok());
  ASSERT_EQ((*h)->points.size(), 1u);
  EXPECT_EQ((*h)->points[0].reports, 2);
}

// The store takes any 64-bit time from its callers: at either end of the range, its own
// arithmetic (minute boundaries, windows, page ends) saturates instead of wrapping around.
TEST_P(StoreTest, TimesAtTheEndsOfTheRangeNeverWrapAround) {
  auto store = open();
  ASSERT_TRUE(store);
  const Nanos lowest = std::numeric_limits<Nanos>::min();
  ASSERT_TRUE(store
                  ->append(std::vector<Report>{makeReport("early", lowest),
                                               makeReport("late", kForever - 20 * kSecond),
                                               makeReport("late", kForever - 10 * kSecond),
                                               makeReport("late", kForever - 10 * kSecond)})
                  .ok());
  for (const Nanos now : {lowest, kT0, kForever - kSecond, kForever}) {
    SCOPED_TRACE(now);
    maintainFully(*store, now);
    ASSERT_TRUE(store->checkWritable(now).ok());
  }
  for (const Resolution resolution : {Resolution::raw, Resolution::rollup}) {
    HistoryQuery q{"late", lowest, kForever, resolution};
    q.maxPoints = 2;
    auto h = store->history(q);
    ASSERT_TRUE(h.ok()) << h.error();
    ASSERT_TRUE(h->has_value());
    if (resolution == Resolution::raw) {
      // Both reports of the last instant are on the next page, which starts at that instant.
      ASSERT_EQ((*h)->points.size(), 1u);
      EXPECT_EQ((*h)->next, kForever - 10 * kSecond);
    }
  }
  auto late = store->reports("late", lowest, kForever, 10);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->size(), 3u) << "none is older than a window at any of those times";
}

// The clock was a day ahead for a while and is set back: the minutes rolled up by it stay as
// they are, and the reports that arrive from then on are rolled up as they fall due, not left
// out until the clock has caught up with the day.
TEST_P(StoreTest, RollupsGoOnAfterTheClockIsSetBack) {
  auto store = open();
  ASSERT_TRUE(store);
  const Nanos day = 86400 * kSecond;
  ASSERT_TRUE(store
                  ->append(std::vector<Report>{makeReport("n", kT0 + day + 5 * kSecond, "1"),
                                               makeReport("n", kT0 + day + kMinute, "2")})
                  .ok());
  maintainFully(*store, kT0 + day + 4 * kMinute);
  ASSERT_TRUE(store
                  ->append(std::vector<Report>{makeReport("n", kT0 + 10 * kSecond, "3"),
                                               makeReport("n", kT0 + 20 * kSecond, "4")})
                  .ok());
  maintainFully(*store, kT0 + 30 * kSecond);  // the first step after the clock was set back
  maintainFully(*store, kT0 + 3 * kMinute);
  auto h = store->history(HistoryQuery{"n", kT0, kT0 + day + 2 * kMinute, Resolution::rollup});
  ASSERT_TRUE(h.ok()) << h.error();
  ASSERT_TRUE(h->has_value());
  std::vector<std::pair<Nanos, std::int64_t>> points;
  for (const Point& p : (*h)->points) points.emplace_back(p.time, p.reports);
  // Buckets of whole minutes: the minute after the step, and the two minutes a day ahead.
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points.front(), std::make_pair(kT0, std::int64_t{2}));
  std::int64_t rolled = 0;
  for (const auto& [time, reports] : points) rolled += reports;
  EXPECT_EQ(rolled, 4) << "each report in one roll-up, none twice";
}

// Availability's data: the minutes of a window in which each node reported, the same whether
// the minutes are still raw reports, rolled up in part, or rolled up with the raw reports gone.
TEST_P(StoreTest, CountsTheMinutesEachNodeReportedIn) {
  StoreOptions options;
  options.rollupNodesPerStep = 1;  // a minute rolled up for some nodes and not yet for others
  auto store = open(options);
  ASSERT_TRUE(store);
  std::vector<Report> batch;
  for (Nanos t = kT0; t < kT0 + 60 * kMinute; t += 20 * kSecond) {
    const std::int64_t minute = (t - kT0) / kMinute;
    batch.push_back(makeReport("steady", t));
    if (minute < 10 || (minute >= 30 && minute < 40)) batch.push_back(makeReport("gaps", t));
    if (minute >= 45) batch.push_back(makeReport("late", t + 7 * kSecond));
    if (minute % 2 == 0 && t % kMinute == 0) batch.push_back(makeReport("every-2", t));
  }
  ASSERT_TRUE(store->append(batch).ok());

  struct Case {
    std::string name;
    Nanos from, to;
    std::optional<std::string> node;
    std::vector<std::pair<std::string, std::int64_t>> minutes;
  };
  const std::vector<Case> cases = {
      {"the hour",
       kT0,
       kT0 + 60 * kMinute,
       std::nullopt,
       {{"every-2", 30}, {"gaps", 20}, {"late", 15}, {"steady", 60}}},
      // Minutes 5 to 34: the minute FROM falls in counts, the one TO falls in does not.
      {"parts of minutes",
       kT0 + 5 * kMinute + 30 * kSecond,
       kT0 + 35 * kMinute + 10 * kSecond,
       std::nullopt,
       {{"every-2", 15}, {"gaps", 10}, {"late", 0}, {"steady", 30}}},
      {"one node", kT0, kT0 + 60 * kMinute, "gaps", {{"gaps", 20}}},
      {"a node the store does not hold", kT0, kT0 + 60 * kMinute, "nobody", {}},
      {"an empty window", kT0 + kMinute, kT0 + kMinute, "steady", {{"steady", 0}}},
      {"a window the wrong way round", kT0 + 9 * kMinute, kT0, "steady", {{"steady", 0}}},
      {"the whole range of times",
       std::numeric_limits<Nanos>::min(),
       kForever,
       "late",
       {{"late", 15}}},
  };
  const auto check = [&](const std::string& stage) {
    for (const Case& c : cases) {
      SCOPED_TRACE(stage + ": " + c.name);
      auto got = store->reportedMinutes(c.from, c.to, c.node);
      ASSERT_TRUE(got.ok()) << got.error();
      std::vector<std::pair<std::string, std::int64_t>> minutes;
      for (const ReportedMinutes& r : *got) {
        minutes.emplace_back(r.nodeId, r.minutes);
        if (r.nodeId == "late") {
          EXPECT_EQ(r.firstSeen, kT0 + 45 * kMinute + 7 * kSecond);
        }
      }
      EXPECT_EQ(minutes, c.minutes);
    }
  };
  check("raw");
  // Minute 30 rolled up for the first nodes but not the others, then every minute.
  for (int i = 0; i < 200; ++i) {
    auto step = store->maintain(kT0 + 32 * kMinute);
    ASSERT_TRUE(step.ok()) << step.error();
    if (!step->more) break;
  }
  ASSERT_TRUE(store->maintain(kT0 + 33 * kMinute).ok());
  check("rolled up in part");
  maintainFully(*store, kT0 + 8 * 60 * kMinute);
  ASSERT_EQ(db_->query("SELECT count(*) FROM reports"), "4") << "only the latest reports left";
  check("rolled up");
}

TEST_P(StoreTest, ReadersWorkWhileTheWriterWrites) {
  auto store = open();
  ASSERT_TRUE(store);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      while (!done) {
        if (i == 0) {
          if (!store->latest().ok()) ++failures;
        } else if (!store->history(HistoryQuery{"node-1", 0, kForever, Resolution::raw}).ok()) {
          ++failures;
        }
      }
    });
  }
  for (int b = 0; b < 40; ++b) {
    std::vector<Report> batch;
    for (int n = 0; n < 25; ++n)
      batch.push_back(makeReport("node-" + std::to_string(n), kT0 + b * kSecond));
    ASSERT_TRUE(store->append(batch).ok());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  auto latest = store->latest();
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->size(), 25u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return test::engineName(info.param); });

// A collector's connections that the server ended (a restart, an operator) are replaced: the
// next batch and the next read succeed without a restart of the collector.
TEST(PostgresStore, RecoversConnectionsTheServerEnded) {
  TestDatabase db(Engine::postgres);
  if (db.location().empty()) GTEST_SKIP() << test::postgresServer().unavailable;
  auto store = openStore(db.location());
  ASSERT_TRUE(store.ok()) << store.error();
  ReportStore& s = **store;
  ASSERT_TRUE(s.append(std::vector<Report>{makeReport("a", kT0)}).ok());
  ASSERT_TRUE(s.latest().ok());

  const std::string others =
      "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
  db.query("SELECT pg_terminate_backend(pid) " + others);
  for (int i = 0; i < 200 && db.query("SELECT count(*) " + others) != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto appended = s.append(std::vector<Report>{makeReport("a", kT0 + 1)});
  EXPECT_TRUE(appended.ok()) << appended.error();
  auto latest = s.latest();
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ(latest->front().latest.receivedAt, kT0 + 1);
}

// Two collectors behind a load balancer write the same nodes into one database at once, and
// both run maintenance: no batch fails (no deadlock, no duplicate roll-up), nothing is lost,
// and each node's latest state is its newest report whichever collector stored it.
TEST(PostgresStore, CollectorsShareOneDatabase) {
  TestDatabase db(Engine::postgres);
  if (db.location().empty()) GTEST_SKIP() << test::postgresServer().unavailable;
  auto first = openStore(db.location());
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = openStore(db.location());
  ASSERT_TRUE(second.ok()) << second.error();

  constexpr int kBatches = 30, kNodes = 12;
  std::atomic<int> failures{0};
  auto collector = [&](ReportStore& store, int parity) {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Report> batch;
      // Both collectors cover every node, in opposite orders within their batches.
      for (int n = 0; n < kNodes; ++n) {
        const int node = parity == 0 ? n : kNodes - 1 - n;
        batch.push_back(makeReport("node-" + std::to_string(node),
                                   kT0 + (2 * b + parity) * 5 * kSecond, std::to_string(b)));
      }
      if (auto r = store.append(batch); !r) {
        ADD_FAILURE() << r.error();
        ++failures;
      }
      if (auto m = store.maintain(kT0 + (b + 3) * kMinute); !m) {
        ADD_FAILURE() << m.error();
        ++failures;
      }
    }
  };
  std::thread a(collector, std::ref(**first), 0);
  std::thread b(collector, std::ref(**second), 1);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM reports"), std::to_string(2 * kBatches * kNodes));
  auto latest = (*first)->latest();
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_EQ(latest->size(), static_cast<std::size_t>(kNodes));
  for (const NodeState& n : *latest) {
    EXPECT_EQ(n.latest.receivedAt, kT0 + (2 * kBatches - 1) * 5 * kSecond)
        << n.latest.status.NodeID;
  }
  // Every node-minute was rolled up once.
  EXPECT_EQ(db.query("SELECT count(*) FROM (SELECT node, minute FROM rollups GROUP BY node, "
                     "minute HAVING count(*) > 1) d"),
            "0");
}

TEST(OpenStore, ErrorsNameTheDatabaseButNeverThePassword) {
  auto missing = openStore("/nonexistent-folder/reports.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "cannot open SQLite database \"/nonexistent-folder/reports.db\": unable to open "
            "database file");

  nodeagent::test::TempDir dir;
  dir.write("notes.txt", std::string(4096, 'x'));
  auto notDb = openStore((dir.path() / "notes.txt").string());
  ASSERT_FALSE(notDb.ok());
  EXPECT_THAT(notDb.error(), HasSubstr("file is not a database"));

  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgres://collector:s3cr%65tpw@127.0.0.1:1/reports?password=otherpw&connect_timeout=5",
       "postgres://collector:***@127.0.0.1:1/reports?password=***&connect_timeout=5"},
      {"postgresql://collector:pa%zzword@127.0.0.1:1/reports",
       "postgresql://collector:***@127.0.0.1:1/reports"},
      {"POSTGRES://127.0.0.1:1/reports", "POSTGRES://127.0.0.1:1/reports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redactLocation(c.url), c.shown);
    auto refused = openStore(c.url);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), ::testing::StartsWith("cannot open PostgreSQL database \"" +
                                                       std::string(c.shown) + "\": "));
    for (const char* secret : {"s3cr", "secret", "otherpw", "pa%zz", "zzword"}) {
      EXPECT_THAT(refused.error(), Not(HasSubstr(secret)));
    }
  }
  EXPECT_EQ(redactLocation("/var/lib/collector/user:pw@x.db"), "/var/lib/collector/user:pw@x.db");
  EXPECT_FALSE(openStore("").ok());
}

}  // namespace
}  // namespace nodeagent::store

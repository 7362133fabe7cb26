// The alerts table on both engines: rows through their life, the read API's query, the report
// queries the evaluator uses, the notices waiting for delivery, the evaluator's lease and the
// fence of every write by it, and the migrations from schema versions 1 and 2.

#include "store/alert_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/store_test_support.hpp"

namespace nodeagent::store {
namespace {

using test::Engine;
using test::makeReport;
using test::sampleStatus;
using test::TestDatabase;
using ::testing::ElementsAre;

constexpr Nanos kSecond = kNanosPerSecond;
// A fixed start time, so the rows and reports don't depend on the wall clock. Leases do: they run
// out in real time.
constexpr Nanos kT0 = 1'760'000'000 * kSecond;

// Builds an alert as it first goes to the store. Its state, id and later times keep their
// defaults; the tests below rely on the state being pending and on the store giving the id.
AlertRecord alert(std::string rule, std::string nodeId, Nanos startedAt) {
  AlertRecord a;
  a.rule = std::move(rule);
  a.nodeId = std::move(nodeId);
  a.startedAt = startedAt;
  // Reads a.rule, not rule, which has been moved from by now.
  a.summary = "summary of " + a.rule;
  return a;
}

// One string per alert, such as "disk a resolved", so a single matcher checks order, filter and
// state together.
std::vector<std::string> keys(const std::vector<AlertRecord>& alerts) {
  std::vector<std::string> out;
  for (const AlertRecord& a : alerts)
    out.push_back(a.rule + " " + a.nodeId + " " + std::string(alertStateName(a.state)));
  return out;
}

// Each test runs once per engine on a database of its own, with a report store and an alert store
// open on it. Alerts are written through alerts_, which holds the evaluator's lease from SetUp on;
// a second store from openAlerts() stands for a restart or another collector.
class AlertStoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  // Long compared with a test's run, so the lease doesn't run out between two writes unless a test
  // shortens it.
  static constexpr Nanos kLease = 60 * kSecond;
  // Whether STORE becomes the evaluator, with a lease of LEASE, within a few seconds.
  static bool takesWithin(AlertStore& store, Nanos lease) {
    for (int i = 0; i < 50; ++i) {
      auto taken = store.takeEvaluatorLease(lease);
      // An error counts like a refusal: the loop just tries again. With 100 ms after each of the
      // 50 tries, it gives up after about five seconds.
      if (taken.ok() && *taken) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Also called by hand in the migration test, which needs a new database for each case.
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    // An empty location means there is no PostgreSQL server to test on. The test is then skipped
    // with the reason, not failed.
    if (db_->location().empty()) GTEST_SKIP() << test::postgresServer().unavailable;
    // The report store opens first because openStore brings the schema up to the current version,
    // as the migration test shows; the alert store then finds its tables.
    auto reports = openStore(db_->location());
    ASSERT_TRUE(reports.ok()) << reports.error();
    reports_ = std::move(*reports);
    alerts_ = openAlerts();
    ASSERT_TRUE(alerts_);
    // Every write is the evaluator's.
    auto lead = alerts_->takeEvaluatorLease(kLease);
    ASSERT_TRUE(lead.ok()) << lead.error();
    ASSERT_TRUE(*lead);
  }
  std::unique_ptr<AlertStore> openAlerts() {
    auto alerts = openAlertStore(db_->location());
    // EXPECT, as ASSERT can't be used in a function that returns a value. A failure yields
    // nullptr, which SetUp checks for.
    EXPECT_TRUE(alerts.ok()) << alerts.error();
    return alerts ? std::move(*alerts) : nullptr;
  }
  // Takes the record by reference because the store writes the new row's id into it. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void save(AlertRecord& a) {
    const auto r = alerts_->save(a);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  AlertList list(AlertQuery q = {}) {
    auto l = alerts_->list(q);
    EXPECT_TRUE(l.ok()) << l.error();
    // After a failure the caller gets an empty list, so its own checks can go on without reading a
    // missing value.
    return l ? *l : AlertList{};
  }

  // Members are destroyed in reverse order, so both stores close before the database they use goes
  // away.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ReportStore> reports_;
  std::unique_ptr<AlertStore> alerts_;
};

// Takes one row from pending through firing and resolved to removed, comparing the whole record
// after each read. The node id is built with an explicit length of 5, or the string would end at
// its NUL byte.
TEST_P(AlertStoreTest, AnAlertRowKeepsItsTimesThroughItsLife) {
  // Any bytes in a node_id and a summary, as reports may carry them.
  const std::string odd("n\0\xff\"1", 5);
  AlertRecord a = alert("stale", odd, kT0);
  a.value = 42.5;
  a.summary = "no report for 1m \xc3\xa9";
  save(a);
  ASSERT_NE(a.id, 0);
  const std::int64_t id = a.id;
  a.state = AlertState::firing;
  a.firedAt = kT0 + 60 * kSecond;
  // The record now has an id, so this updates its row; the unchanged id below shows that no second
  // row was made.
  save(a);
  EXPECT_EQ(a.id, id);

  auto open = alerts_->open();
  ASSERT_TRUE(open.ok()) << open.error();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front(), a);
  EXPECT_EQ(list().firing, 1);

  a.state = AlertState::resolved;
  a.resolvedAt = kT0 + 90 * kSecond;
  // Clearing a value that was stored as 42.5 checks that an update also writes what became unset.
  a.value.reset();
  save(a);
  open = alerts_->open();
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(open->empty());
  AlertQuery all;
  // A cutoff of 0 lets in resolved alerts however long ago they ended.
  all.resolvedSince = 0;
  const AlertList l = list(all);
  ASSERT_EQ(l.alerts.size(), 1u);
  EXPECT_EQ(l.alerts[0], a);
  EXPECT_EQ(l.firing, 0);

  // An update of a row that is gone fails rather than inserting, and takes the rest of its
  // round's changes with it.
  ASSERT_TRUE(alerts_->remove(id).ok());
  EXPECT_FALSE(alerts_->save(a).ok());
  // The valid new alert comes first on purpose: it could be inserted before the second one fails,
  // so the empty list below proves that the round was rolled back.
  std::vector<AlertRecord> round{alert("lag", "x", kT0), a};
  EXPECT_FALSE(alerts_->apply(round, {}).ok());
  EXPECT_TRUE(list(all).alerts.empty());
  // The store works on after the failed round.
  AlertRecord next = alert("lag", "x", kT0);
  save(next);
  EXPECT_EQ(list(all).alerts.size(), 1u);
}

TEST_P(AlertStoreTest, TheListIsNewestFirstAndFilters) {
  AlertRecord old = alert("disk", "a", kT0);
  old.state = AlertState::resolved;
  old.firedAt = kT0 + kSecond;
  old.resolvedAt = kT0 + 10 * kSecond;
  AlertRecord recent = alert("disk", "a", kT0 + 3600 * kSecond);
  recent.state = AlertState::resolved;
  recent.firedAt = recent.startedAt;
  recent.resolvedAt = recent.startedAt + kSecond;
  AlertRecord firing = alert("stale", "b", kT0 + 100 * kSecond);
  firing.state = AlertState::firing;
  firing.firedAt = firing.startedAt;
  AlertRecord pending = alert("lag", "a", kT0 + 200 * kSecond);
  // Saved in an order that differs from the start times (0, 3600, 100 and 200 s), so a list sorted
  // by id would not pass for one sorted by start.
  for (AlertRecord* a : {&old, &recent, &firing, &pending}) save(*a);

  AlertQuery q;
  // The old alert ended at 10 s, before the cutoff of 60 s; the recent one ended at 3601 s and
  // stays.
  q.resolvedSince = kT0 + 60 * kSecond;  // the old resolved one is left out
  EXPECT_THAT(keys(list(q).alerts),
              ElementsAre("disk a resolved", "lag a pending", "stale b firing"));
  EXPECT_EQ(list(q).firing, 1);
  q.nodeId = "a";
  EXPECT_THAT(keys(list(q).alerts), ElementsAre("disk a resolved", "lag a pending"));
  q.state = AlertState::pending;
  EXPECT_THAT(keys(list(q).alerts), ElementsAre("lag a pending"));
  q = {};
  q.resolvedSince = 0;
  // All four alerts match now, so the limit has to keep the two newest: those started at 3600 s
  // and 200 s.
  q.limit = 2;
  EXPECT_THAT(keys(list(q).alerts), ElementsAre("disk a resolved", "lag a pending"));
  q.state = AlertState::resolved;
  q.limit = 10;
  EXPECT_EQ(list(q).alerts.size(), 2u);

  // Resolved alerts that ended long ago go; open ones stay whatever their age.
  auto gone = alerts_->prune(kT0 + 20 * kSecond);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(*gone, 1);
  q = {};
  EXPECT_EQ(list(q).alerts.size(), 3u);
}

TEST_P(AlertStoreTest, RecentHeightsAndAddressesComeFromTheStoredReports) {
  std::vector<Report> batch;
  const char* heights[] = {"100", "fetch error: a", "fetch error: b", "fetch error: c"};
  for (int i = 0; i < 4; ++i) batch.push_back(makeReport("n1", kT0 + i * kSecond, heights[i]));
  for (int i = 0; i < 3; ++i) {
    NodeStatus s = sampleStatus("twice");
    s.PrivateIP = i == 1 ? "10.0.0.2" : "10.0.0.1";
    batch.push_back(makeReport(s, kT0 + (10 + i) * kSecond));
  }
  // One real address beside "unknown" is no duplicate: "unknown" must not count as an address.
  NodeStatus unknown = sampleStatus("unknown-too");
  unknown.PrivateIP = "unknown";
  batch.push_back(makeReport(unknown, kT0 + 11 * kSecond));
  batch.push_back(makeReport(sampleStatus("unknown-too"), kT0 + 12 * kSecond));
  // Its other address was reported at 0 s, before the window that starts at 5 s, so only one
  // address is left within it.
  NodeStatus once = sampleStatus("long-ago");
  once.PrivateIP = "10.9.9.9";
  batch.push_back(makeReport(once, kT0));
  batch.push_back(makeReport(sampleStatus("long-ago"), kT0 + 12 * kSecond));
  ASSERT_TRUE(reports_->append(batch).ok());

  // Four reports are stored and three asked for: the newest come first, and the oldest, with
  // height 100, is cut off.
  auto h = alerts_->recentHeights("n1", 3);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_THAT(*h, ElementsAre("fetch error: c", "fetch error: b", "fetch error: a"));
  // A node without reports gives an empty list, not an error.
  h = alerts_->recentHeights("nobody", 3);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_TRUE(h->empty());

  auto d = alerts_->duplicates(kT0 + 5 * kSecond);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ(d->front().nodeId, "twice");
  EXPECT_THAT(d->front().addresses, ElementsAre("10.0.0.1", "10.0.0.2"));
}

TEST_P(AlertStoreTest, OneEvaluatorAtATimeAndOnlyItWrites) {
  auto again = alerts_->takeEvaluatorLease(kLease);  // renewed
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  EXPECT_TRUE(alerts_->holdsLease());
  auto other = openAlerts();
  auto second = other->takeEvaluatorLease(kLease);
  ASSERT_TRUE(second.ok()) << second.error();
  if (GetParam() == Engine::sqlite) {
    EXPECT_TRUE(*second);  // one collector per SQLite file
    return;
  }
  EXPECT_FALSE(*second);
  EXPECT_FALSE(other->holdsLease());
  AlertRecord refused = alert("stale", "n1", kT0);
  // The exact text matters: it tells a lost lease from a failure of the database.
  EXPECT_EQ(other->save(refused).error(), std::string(kLeaseLost));

  // A holder that goes without a word keeps the lease until it expires by the database's clock;
  // the other takes it then, in a new term.
  const std::int64_t firstTerm = alerts_->leaseTerm();
  // Renewing with one second replaces the 60-second lease. Otherwise the other store's five
  // seconds of tries would end before the lease did.
  ASSERT_TRUE(alerts_->takeEvaluatorLease(kSecond).ok());
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(takesWithin(*other, 10 * kSecond));
  // 900 ms and not a full second, because the lease began slightly before the time in stopped was
  // taken.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(900));
  EXPECT_GT(other->leaseTerm(), firstTerm);

  // The first one runs again, sure of its lease by its own clock for nine tenths of a second at
  // most: whatever it still believes, its writes are refused, and nothing of them stays.
  EXPECT_FALSE(alerts_->holdsLease());
  AlertRecord late = alert("stale", "n1", kT0);
  std::vector<AlertRecord> round{late};
  EXPECT_EQ(alerts_->apply(round, {}).error(), std::string(kLeaseLost));
  EXPECT_EQ(alerts_->prune(kT0).error(), std::string(kLeaseLost));
  // Asks the database directly, past both stores, so a row left behind by the refused round would
  // show.
  EXPECT_EQ(db_->query("SELECT count(*) FROM alerts"), "0");
  auto retake = alerts_->takeEvaluatorLease(kLease);
  ASSERT_TRUE(retake.ok());
  // The other store's lease of 10 s is still running. Being refused is a normal answer, false, and
  // not an error.
  EXPECT_FALSE(*retake);

  // An orderly stop lets the lease go at once.
  AlertRecord kept = alert("stale", "n1", kT0);
  ASSERT_TRUE(other->save(kept).ok());
  other->releaseEvaluatorLease();
  EXPECT_FALSE(other->holdsLease());
  retake = alerts_->takeEvaluatorLease(kLease);
  ASSERT_TRUE(retake.ok());
  EXPECT_TRUE(*retake);
  // The term grows with a change of holder even after an orderly release, so the two holders'
  // terms never match.
  EXPECT_GT(alerts_->leaseTerm(), other->leaseTerm());
}

TEST_P(AlertStoreTest, NoticesWaitInTheStorePerDestinationUntilFinished) {
  std::vector<AlertRecord> saves{alert("stale", "n1", kT0), alert("disk", "n2", kT0)};
  saves[0].state = saves[1].state = AlertState::firing;
  saves[0].firedAt = saves[1].firedAt = kT0 + kSecond;
  saves[1].value = 97.5;
  auto notice = [](std::size_t save, std::string destination, Nanos giveUpAt) {
    NewNotice n;
    // An index into the alerts saved by the same apply(), since a new alert has no id to refer to
    // before that call.
    n.save = save;
    n.destination = std::move(destination);
    n.alertName = save == 0 ? "NodeStale" : "NodeDiskFull";
    n.severity = "critical";
    n.createdAt = kT0 + kSecond;
    n.giveUpAt = giveUpAt;
    return n;
  };
  const std::vector<NewNotice> notices = {
      notice(0, "webhook A", kT0 + 100 * kSecond), notice(0, "alertmanager B", kT0 + 100 * kSecond),
      notice(1, "webhook A", kT0 + 100 * kSecond), notice(1, "gone C", kT0 + 10 * kSecond)};
  // Alerts and notices are handed over in one call, which also fills in the ids of saves; the
  // comparison with saves[0] below relies on that.
  ASSERT_TRUE(alerts_->apply(saves, {}, notices).ok());

  // Across a new store (a restart, or another evaluator), in their order.
  auto next = openAlerts();
  auto found = next->notices("webhook A", 0, 10);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 2u);
  const NoticeRecord& first = (*found)[0];
  EXPECT_EQ(first.alert, saves[0]);  // the alert as at the transition, with its id
  EXPECT_EQ(first.destination, "webhook A");
  EXPECT_EQ(first.alertName, "NodeStale");
  EXPECT_EQ(first.severity, "critical");
  EXPECT_EQ(first.createdAt, kT0 + kSecond);
  EXPECT_EQ(first.giveUpAt, kT0 + 100 * kSecond);
  EXPECT_EQ((*found)[1].alert.value, 97.5);
  EXPECT_LT(first.id, (*found)[1].id);
  // Ids rise in delivery order, so the last id read serves as the cursor: only notices after it
  // come back.
  auto after = next->notices("webhook A", first.id, 10);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().alert.nodeId, "n2");

  auto counts = next->noticeCounts();
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_THAT(*counts, ::testing::UnorderedElementsAre(
                           std::pair<std::string, std::int64_t>{"webhook A", 2},
                           std::pair<std::string, std::int64_t>{"alertmanager B", 1},
                           std::pair<std::string, std::int64_t>{"gone C", 1}));
  // Finished by the evaluator's delivery.
  ASSERT_TRUE(alerts_->finishNotices({first.id}).ok());
  EXPECT_EQ(next->notices("webhook A", 0, 10)->size(), 1u);
  // Notices of a destination no collector serves go once their retry time ran out.
  auto dropped = alerts_->dropExpiredNotices({"webhook A", "alertmanager B"}, kT0 + 50 * kSecond);
  ASSERT_TRUE(dropped.ok()) << dropped.error();
  // Only "gone C" goes: it isn't in the list of served destinations, and its time ran out at 10 s,
  // before the 50 s given here.
  EXPECT_EQ(*dropped, 1);
  EXPECT_TRUE(next->notices("gone C", 0, 10)->empty());
  EXPECT_EQ(next->notices("alertmanager B", 0, 10)->size(), 1u);
  if (GetParam() == Engine::postgres) {
    // Without the lease, delivery writes nothing either.
    EXPECT_EQ(next->finishNotices({after->front().id}).error(), std::string(kLeaseLost));
    EXPECT_EQ(next->notices("webhook A", 0, 10)->size(), 1u);
  }
}

// What lets the evaluator of a quiet fleet keep the figures it read: SQLite tells of every
// report stored since it last asked, and of none when nothing was; PostgreSQL cannot tell.
TEST_P(AlertStoreTest, WritesSeenChangesWithEveryStoredReportAndOnlyThen) {
  auto before = alerts_->writesSeen();
  // Two layers: the result holds an error if the question failed, and the optional inside is empty
  // when the engine can't tell.
  ASSERT_TRUE(before.ok()) << before.error();
  if (GetParam() == Engine::postgres) {
    EXPECT_FALSE(*before);
    return;
  }
  ASSERT_TRUE(*before);
  EXPECT_EQ(*alerts_->writesSeen(), *before) << "nothing was written";
  ASSERT_TRUE(alerts_->nodeFigures().ok());
  EXPECT_EQ(*alerts_->writesSeen(), *before) << "reading writes nothing";
  // Written through the report store, not through the alert store that is asked, so writes from
  // elsewhere must be noticed too.
  ASSERT_TRUE(reports_->append(std::vector<Report>{makeReport(sampleStatus("n1"), kT0)}).ok());
  const auto after = *alerts_->writesSeen();
  EXPECT_NE(after, *before) << "a report was stored";
  ASSERT_TRUE(reports_->append(std::vector<Report>{makeReport(sampleStatus("n1"), kT0 + 1)}).ok());
  EXPECT_NE(*alerts_->writesSeen(), after) << "another report was stored";
}

TEST_P(AlertStoreTest, TheRulesReadEachNodesLatestFiguresNotItsBody) {
  NodeStatus full = sampleStatus("full");
  full.MemoryUsage = 93.5;
  // The second field is the used percentage: 40, 97.25 and 97.25. The tie checks that the earlier
  // of two equally full disks is chosen.
  full.DiskInfos = {{"/", 40, 100, 60}, {"/data", 97.25, 100, 3}, {"/tie", 97.25, 100, 3}};
  NodeStatus bare = sampleStatus("bare", "fetch error:no answer");
  bare.DiskInfos.clear();
  ASSERT_TRUE(reports_
                  ->append(std::vector<Report>{makeReport(sampleStatus("full", "7"), kT0),
                                               makeReport(full, kT0 + kSecond),
                                               makeReport(bare, kT0 + 2 * kSecond)})
                  .ok());
  auto figures = alerts_->nodeFigures();
  ASSERT_TRUE(figures.ok()) << figures.error();
  // Three reports but two nodes: one entry for each, sorted by node id.
  ASSERT_EQ(figures->size(), 2u);
  const NodeFigures& b = (*figures)[0];
  EXPECT_EQ(b.nodeId, "bare");
  EXPECT_EQ(b.height, "fetch error:no answer");
  EXPECT_EQ(b.receivedAt, kT0 + 2 * kSecond);
  // A node that reported no disks has no fullest disk, rather than one at zero percent.
  EXPECT_FALSE(b.fullestDisk);
  const NodeFigures& f = (*figures)[1];
  EXPECT_EQ(f.nodeId, "full");
  EXPECT_EQ(f.receivedAt, kT0 + kSecond);
  // The height went from 7 to 100 with the second report, so the change carries that report's
  // time.
  EXPECT_EQ(f.heightChangedAt, kT0 + kSecond);
  EXPECT_EQ(f.height, "100");
  EXPECT_EQ(f.memoryUsage, 93.5);
  ASSERT_TRUE(f.fullestDisk);
  EXPECT_EQ(f.fullestDisk->Path, "/data");  // the first of the most used
  EXPECT_EQ(f.fullestDisk->UsedPercent, 97.25);
}

TEST_P(AlertStoreTest, OlderDatabasesAreBroughtUpToDateKeepingTheirRows) {
  const bool postgres = GetParam() == Engine::postgres;
  // What came after the notices: forgotten nodes and silences.
  const std::string dropLater =
      "DROP TABLE silences; DROP INDEX nodes_forgotten; ALTER TABLE nodes DROP COLUMN "
      "forgotten_at; ALTER TABLE alerts DROP COLUMN silenced_by; ALTER TABLE alerts DROP COLUMN "
      "held_back; ";
  // Back to version 2: the alerts table stays, without its later columns. Only PostgreSQL has a
  // lease table to drop.
  const std::string dropV3 = dropLater + "DROP TABLE alert_notices; " +
                             (postgres ? "DROP TABLE evaluator_lease; " : "") +
                             "ALTER TABLE alerts DROP COLUMN cleared_at";
  struct Case {
    int version;
    std::string undo;  // what the migrations after VERSION added
    // Version 1 had no alerts table, so the saved alert is lost with it; from version 2 it must
    // survive.
    std::size_t alertsKept;
  };
  const std::vector<Case> cases = {{1,
                                    dropLater + "DROP TABLE alert_notices; DROP TABLE alerts" +
                                        std::string(postgres ? "; DROP TABLE evaluator_lease" : ""),
                                    0},
                                   {2, dropV3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Starts each case on a new, fully migrated database, which is then taken back to the older
    // version.
    SetUp();
    ASSERT_TRUE(reports_->append(std::vector<Report>{makeReport("kept", kT0)}).ok());
    AlertRecord old = alert("stale", "kept", kT0);
    save(old);
    // Both stores are closed before the tables change beneath them.
    alerts_.reset();
    reports_.reset();
    db_->query(c.undo);
    // Without the old version number, openStore would take the schema for current and add nothing
    // back.
    db_->query("UPDATE schema_version SET version = " + std::to_string(c.version));
    auto reopened = openStore(db_->location());
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_EQ(db_->query("SELECT version FROM schema_version"), std::to_string(kSchemaVersion));
    auto latest = (*reopened)->latest();
    ASSERT_TRUE(latest.ok());
    EXPECT_EQ(latest->size(), 1u);
    alerts_ = openAlerts();
    // The reopened store is a new one and has to take the lease itself before it can write.
    ASSERT_TRUE(alerts_->takeEvaluatorLease(kLease).ok());
    auto open = alerts_->open();
    ASSERT_TRUE(open.ok()) << open.error();
    EXPECT_EQ(open->size(), c.alertsKept);
    AlertRecord a = alert("stale", "kept", kT0);
    a.state = AlertState::firing;
    // Sets a column that the migration had to add, and the notice below needs a table it had to
    // add, so both are tried by a real write.
    a.clearedAt = kT0 + kSecond;
    NewNotice n;
    n.destination = "webhook";
    std::vector<AlertRecord> saves{a};
    ASSERT_TRUE(alerts_->apply(saves, {}, {n}).ok());
    // The new alert comes last, after the kept one in the version 2 case.
    EXPECT_EQ(alerts_->open()->back(), saves[0]);
    EXPECT_EQ(alerts_->notices("webhook", 0, 10)->size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AlertStoreTest,
                         ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return test::engineName(info.param); });

}  // namespace
}  // namespace nodeagent::store

// The alerts table on both engines: rows through their life, the read API's query, the report
// queries the evaluator uses, the evaluator lock, and the migration from schema version 1.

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
constexpr Nanos kT0 = 1'760'000'000 * kSecond;

AlertRecord alert(std::string rule, std::string nodeId, Nanos startedAt) {
  AlertRecord a;
  a.rule = std::move(rule);
  a.nodeId = std::move(nodeId);
  a.startedAt = startedAt;
  a.summary = "summary of " + a.rule;
  return a;
}

std::vector<std::string> keys(const std::vector<AlertRecord>& alerts) {
  std::vector<std::string> out;
  for (const AlertRecord& a : alerts)
    out.push_back(a.rule + " " + a.nodeId + " " + std::string(alertStateName(a.state)));
  return out;
}

class AlertStoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  // Whether STORE becomes the evaluator within a few seconds (a session's end reaches the
  // server's lock table a moment after its connection closes).
  static bool takesWithin(AlertStore& store) {
    for (int i = 0; i < 50; ++i) {
      auto taken = store.takeEvaluatorLock();
      if (taken.ok() && *taken) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (db_->location().empty()) GTEST_SKIP() << test::postgresServer().unavailable;
    auto reports = openStore(db_->location());
    ASSERT_TRUE(reports.ok()) << reports.error();
    reports_ = std::move(*reports);
    alerts_ = openAlerts();
    ASSERT_TRUE(alerts_);
  }
  std::unique_ptr<AlertStore> openAlerts() {
    auto alerts = openAlertStore(db_->location());
    EXPECT_TRUE(alerts.ok()) << alerts.error();
    return alerts ? std::move(*alerts) : nullptr;
  }
  void save(AlertRecord& a) {
    const auto r = alerts_->save(a);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  AlertList list(AlertQuery q = {}) {
    auto l = alerts_->list(q);
    EXPECT_TRUE(l.ok()) << l.error();
    return l ? *l : AlertList{};
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ReportStore> reports_;
  std::unique_ptr<AlertStore> alerts_;
};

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
  save(a);
  EXPECT_EQ(a.id, id);

  auto open = alerts_->open();
  ASSERT_TRUE(open.ok()) << open.error();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front(), a);
  EXPECT_EQ(list().firing, 1);

  a.state = AlertState::resolved;
  a.resolvedAt = kT0 + 90 * kSecond;
  a.value.reset();
  save(a);
  open = alerts_->open();
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(open->empty());
  AlertQuery all;
  all.resolvedSince = 0;
  const AlertList l = list(all);
  ASSERT_EQ(l.alerts.size(), 1u);
  EXPECT_EQ(l.alerts[0], a);
  EXPECT_EQ(l.firing, 0);

  // An update of a row that is gone fails rather than inserting, and takes the rest of its
  // round's changes with it.
  ASSERT_TRUE(alerts_->remove(id).ok());
  EXPECT_FALSE(alerts_->save(a).ok());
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
  for (AlertRecord* a : {&old, &recent, &firing, &pending}) save(*a);

  AlertQuery q;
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
  NodeStatus unknown = sampleStatus("unknown-too");
  unknown.PrivateIP = "unknown";
  batch.push_back(makeReport(unknown, kT0 + 11 * kSecond));
  batch.push_back(makeReport(sampleStatus("unknown-too"), kT0 + 12 * kSecond));
  NodeStatus once = sampleStatus("long-ago");
  once.PrivateIP = "10.9.9.9";
  batch.push_back(makeReport(once, kT0));
  batch.push_back(makeReport(sampleStatus("long-ago"), kT0 + 12 * kSecond));
  ASSERT_TRUE(reports_->append(batch).ok());

  auto h = alerts_->recentHeights("n1", 3);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_THAT(*h, ElementsAre("fetch error: c", "fetch error: b", "fetch error: a"));
  h = alerts_->recentHeights("nobody", 3);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_TRUE(h->empty());

  auto d = alerts_->duplicates(kT0 + 5 * kSecond);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ(d->front().nodeId, "twice");
  EXPECT_THAT(d->front().addresses, ElementsAre("10.0.0.1", "10.0.0.2"));
}

TEST_P(AlertStoreTest, OneEvaluatorAtATime) {
  auto first = alerts_->takeEvaluatorLock();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  auto again = alerts_->takeEvaluatorLock();  // still held
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  auto other = openAlerts();
  auto second = other->takeEvaluatorLock();
  ASSERT_TRUE(second.ok()) << second.error();
  if (GetParam() == Engine::sqlite) {
    EXPECT_TRUE(*second);  // one collector per SQLite file
    return;
  }
  EXPECT_FALSE(*second);
  // The holder goes (its connection closes): the other takes over once the server has ended
  // that session.
  alerts_.reset();
  EXPECT_TRUE(takesWithin(*other));
  // A holder whose session was ended learns it at its next round, and another may take over.
  db_->query(
      "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND "
      "objid = " +
      std::to_string(detail::kEvaluatorLock & 0xffffffff));
  auto lost = other->takeEvaluatorLock();
  EXPECT_FALSE(lost.ok() && *lost);
  auto third = openAlerts();
  EXPECT_TRUE(takesWithin(*third));
}

TEST_P(AlertStoreTest, VersionOneDatabasesGainTheAlertsTable) {
  ASSERT_TRUE(reports_->append(std::vector<Report>{makeReport("kept", kT0)}).ok());
  alerts_.reset();
  reports_.reset();
  db_->query("DROP TABLE alerts");
  db_->query("UPDATE schema_version SET version = 1");
  auto reopened = openStore(db_->location());
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(db_->query("SELECT version FROM schema_version"), std::to_string(kSchemaVersion));
  auto latest = (*reopened)->latest();
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->size(), 1u);
  alerts_ = openAlerts();
  AlertRecord a = alert("stale", "kept", kT0);
  save(a);
  EXPECT_EQ(list().alerts.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, AlertStoreTest,
                         ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return test::engineName(info.param); });

}  // namespace
}  // namespace nodeagent::store

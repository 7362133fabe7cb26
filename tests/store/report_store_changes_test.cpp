// The operator's changes on both engines: forgetting a node (by hand and after a silence of
// -forget-after), seen at once by every store on the database, undone only by a later report,
// and the silences, kept as given until the retention removes the expired ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "store/alert_store.hpp"
#include "store/report_store.hpp"
#include "store/store_test_support.hpp"

namespace nodeagent::store {
namespace {

using test::Engine;
using test::makeReport;
using test::TestDatabase;
using ::testing::ElementsAre;

constexpr Nanos kSecond = kNanosPerSecond;
constexpr Nanos kMinute = kNanosPerMinute;
constexpr Nanos kT0 = 29'333'340 * kMinute;

class StoreChangesTest : public ::testing::TestWithParam<Engine> {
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

  static std::vector<std::string> latestIds(ReportStore& store) {
    std::vector<std::string> out;
    auto latest = store.latestStates();
    EXPECT_TRUE(latest.ok()) << latest.error();
    if (latest)
      for (const NodeState& n : *latest) out.push_back(n.latest.status.NodeID);
    return out;
  }

  std::vector<std::string> judgedIds() {
    auto alerts = openAlertStore(db_->location());
    EXPECT_TRUE(alerts.ok()) << alerts.error();
    std::vector<std::string> out;
    if (!alerts) return out;
    auto figures = (*alerts)->nodeFigures();
    EXPECT_TRUE(figures.ok()) << figures.error();
    if (figures)
      for (const NodeFigures& f : *figures) out.push_back(f.nodeId);
    return out;
  }

  std::unique_ptr<TestDatabase> db_;
};

TEST_P(StoreChangesTest, AForgottenNodeLeavesEveryStoresViewAndComesBackOnlyByALaterReport) {
  auto store = open();
  auto other = open();  // a second collector on the same database
  ASSERT_TRUE(store && other);
  const std::string odd("rack 3/\xff\0x", 9);
  ASSERT_TRUE(
      store
          ->append(std::vector<Report>{makeReport(odd, kT0, "5"), makeReport("kept", kT0 + kSecond),
                                       makeReport(odd, kT0 + 2 * kSecond, "6")})
          .ok());
  const Nanos forgetAt = kT0 + kMinute;

  auto forgotten = store->forget(odd, forgetAt, ForgottenHistory::keep);
  ASSERT_TRUE(forgotten.ok()) << forgotten.error();
  EXPECT_TRUE(*forgotten);
  EXPECT_THAT(latestIds(*other), ElementsAre("kept"));
  EXPECT_THAT(judgedIds(), ElementsAre("kept")) << "the rules no longer judge it";
  auto records = other->forgotten(forgetAt);
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_THAT(*records, ElementsAre(ForgottenNode{odd, forgetAt}));
  EXPECT_TRUE(other->forgotten(forgetAt + 1)->empty()) << "only the forgets since a time";
  auto history = other->reports(odd, 0, kT0 + kMinute, 10);
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history->size(), 2u) << "its history is kept";

  for (const std::string& id : {odd, std::string("never-seen"), std::string("rack 3/")}) {
    auto again = other->forget(id, forgetAt + kSecond, ForgottenHistory::keep);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(*again) << "no such node now: " << id;
  }

  // A report that arrived before the forget, committed after it, does not bring it back.
  ASSERT_TRUE(other->append(std::vector<Report>{makeReport(odd, forgetAt - kSecond)}).ok());
  EXPECT_THAT(latestIds(*store), ElementsAre("kept"));
  // One that arrives after the forget does: a new node, first seen now.
  const Nanos back = forgetAt + 5 * kSecond;
  ASSERT_TRUE(other->append(std::vector<Report>{makeReport(odd, back, "6")}).ok());
  auto latest = store->latestStates();
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->size(), 2u);
  const NodeState& n = latest->at(1);
  EXPECT_EQ(n.latest.status.NodeID, odd);
  EXPECT_EQ(n.firstSeen, back);
  EXPECT_EQ(n.heightChangedAt, back) << "its height is new, though the same as before";
  EXPECT_THAT(judgedIds(), ElementsAre("kept", odd));
  EXPECT_TRUE(store->forgotten(0)->empty()) << "the record of the forget ends with it";
  auto again = store->forget(odd, back + kSecond, ForgottenHistory::keep);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again) << "and it can be forgotten again";
}

TEST_P(StoreChangesTest, ForgettingWithItsHistoryRemovesEveryRowOfTheNodeButTheRecord) {
  StoreOptions options;
  options.rollupDelay = std::chrono::seconds(0);
  auto store = open(options);
  ASSERT_TRUE(store);
  std::vector<Report> batch;
  for (int m = 0; m < 5; ++m) {
    batch.push_back(makeReport("gone", kT0 + m * kMinute));
    batch.push_back(makeReport("kept", kT0 + m * kMinute));
  }
  ASSERT_TRUE(store->append(batch).ok());
  for (int i = 0; i < 100; ++i) {
    auto step = store->maintain(kT0 + 6 * kMinute);
    ASSERT_TRUE(step.ok()) << step.error();
    if (!step->more) break;
  }
  ASSERT_EQ(db_->query("SELECT count(*) FROM rollups"), "10");

  auto forgotten = store->forget("gone", kT0 + 6 * kMinute, ForgottenHistory::remove);
  ASSERT_TRUE(forgotten.ok()) << forgotten.error();
  EXPECT_TRUE(*forgotten);
  EXPECT_THAT(latestIds(*store), ElementsAre("kept"));
  for (const char* table : {"reports", "rollups"})
    EXPECT_EQ(db_->query(std::string("SELECT count(*) FROM ") + table), "5") << table;
  EXPECT_EQ(db_->query("SELECT count(*) FROM disks"), "10") << "two disks per kept report";
  EXPECT_EQ(db_->query("SELECT count(*) FROM disk_rollups"), "10");
  EXPECT_THAT(*store->forgotten(0), ElementsAre(ForgottenNode{"gone", kT0 + 6 * kMinute}));
}

TEST_P(StoreChangesTest, MaintenanceForgetsNodesSilentForForgetAfterInChunks) {
  StoreOptions options;
  options.forgetAfter = std::chrono::minutes(10);
  options.forgetNodesPerStep = 2;
  auto store = open(options);
  ASSERT_TRUE(store);
  std::vector<Report> batch;
  for (const char* id : {"old-1", "old-2", "old-3"}) batch.push_back(makeReport(id, kT0));
  batch.push_back(makeReport("recent", kT0 + 5 * kMinute));
  ASSERT_TRUE(store->append(batch).ok());

  auto early = store->maintain(kT0 + 10 * kMinute);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_TRUE(early->forgottenNodes.empty()) << "silent for exactly the limit is not beyond it";

  const Nanos now = kT0 + 11 * kMinute;
  std::vector<std::string> forgotten;
  for (int i = 0; i < 100; ++i) {
    auto step = store->maintain(now);
    ASSERT_TRUE(step.ok()) << step.error();
    EXPECT_LE(step->forgottenNodes.size(), 2u);
    forgotten.insert(forgotten.end(), step->forgottenNodes.begin(), step->forgottenNodes.end());
    if (!step->more) break;
  }
  std::sort(forgotten.begin(), forgotten.end());
  EXPECT_THAT(forgotten, ElementsAre("old-1", "old-2", "old-3"));
  EXPECT_THAT(latestIds(*store), ElementsAre("recent"));
  EXPECT_EQ(store->forgotten(0)->size(), 3u);
  auto later = store->maintain(now + kMinute);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->forgottenNodes.empty()) << "each is forgotten once";
}

TEST_P(StoreChangesTest, SilencesAreKeptAsGivenAndTheExpiredOnesAsLongAsTheRetention) {
  StoreOptions options;
  options.retention.rollup = std::chrono::hours(1);
  {
    auto store = open(options);
    ASSERT_TRUE(store);
    const std::vector<StoredSilence> first = {
        {"b-old", R"([{"name":"node_id","value":"x"}])", kT0, kT0 + kMinute, kT0, "ops",
         std::string("nul \0 and \xc3\xa9", 10)},
        {"a-new", "[]", kT0, kT0 + 3 * 3600 * kSecond, kT0, "", ""}};
    auto saved = store->saveSilences(first);
    ASSERT_TRUE(saved.ok()) << saved.error();
    StoredSilence changed = first[1];
    changed.endsAt = kT0 + 2 * 3600 * kSecond;
    changed.comment = "ends sooner";
    changed.updatedAt = kT0 + kSecond;
    ASSERT_TRUE(store->saveSilences(std::vector<StoredSilence>{changed}).ok());
    auto stored = store->silences();
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_THAT(*stored, ElementsAre(changed, first[0]));
  }
  auto store = open(options);  // kept across a restart
  ASSERT_TRUE(store);
  ASSERT_EQ(store->silences()->size(), 2u);
  // An hour and a minute after the first ended, the sweep removes it.
  for (int i = 0; i < 100; ++i) {
    auto step = store->maintain(kT0 + 61 * kMinute + kSecond);
    ASSERT_TRUE(step.ok()) << step.error();
    if (!step->more) break;
  }
  auto left = store->silences();
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, "a-new");
}

TEST_P(StoreChangesTest, AnAlertKeepsTheSilencesThatMatchedItAndItsHeldBackFiring) {
  auto store = open();
  ASSERT_TRUE(store);
  auto alerts = openAlertStore(db_->location());
  ASSERT_TRUE(alerts.ok()) << alerts.error();
  ASSERT_TRUE((*alerts)->takeEvaluatorLease(60 * kSecond).ok());
  AlertRecord a;
  a.rule = "stale";
  a.nodeId = "n1";
  a.state = AlertState::firing;
  a.startedAt = kT0;
  a.firedAt = kT0;
  a.silencedBy = {"2b9a6e0c-0000-4000-8000-000000000001", "2b9a6e0c-0000-4000-8000-000000000002"};
  a.heldBack = true;
  NewNotice notice;
  notice.destination = "webhook";
  std::vector<AlertRecord> saves{a};
  ASSERT_TRUE((*alerts)->apply(saves, {}, {notice}).ok());
  auto open = (*alerts)->open();
  ASSERT_TRUE(open.ok()) << open.error();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front(), saves[0]);
  auto notices = (*alerts)->notices("webhook", 0, 10);
  ASSERT_TRUE(notices.ok()) << notices.error();
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_TRUE(notices->front().alert.silencedBy.empty()) << "a notice is the alert as it went out";
  EXPECT_EQ(notices->front().destination, "webhook");
  saves[0].silencedBy.clear();
  saves[0].heldBack = false;
  ASSERT_TRUE((*alerts)->apply(saves, {}).ok());
  auto listed = (*alerts)->list(AlertQuery{});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->alerts.size(), 1u);
  EXPECT_EQ(listed->alerts.front(), saves[0]);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreChangesTest,
                         ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return test::engineName(info.param); });

}  // namespace
}  // namespace nodeagent::store

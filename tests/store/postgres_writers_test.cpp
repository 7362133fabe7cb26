// PostgreSQL's two writer connections: two batches on their way at once, as the store's writer
// sends them, over the same nodes and across an hour whose partition the second batch makes
// while the first still commits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store/report_store.hpp"
#include "store/store_test_support.hpp"

namespace nodeagent::store {
namespace {

using test::Engine;
using test::makeReport;
using test::TestDatabase;

constexpr Nanos kSecond = kNanosPerSecond;
constexpr Nanos kHour = 60 * kNanosPerMinute;
// The start of an hour (in 2025).
constexpr Nanos kT0 = 488'889 * kHour;

std::string nodeName(int i) {
  std::string id = std::to_string(i);
  return "node-" + std::string(3 - id.size(), '0') + id;
}

class PostgresWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(Engine::postgres);
    if (db_->location().empty()) GTEST_SKIP() << test::postgresServer().unavailable;
    auto opened = openStore(db_->location());
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::move(*opened);
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ReportStore> store_;
};

// The later batch of two on their way at once holds every node's later report, listed in the
// other order: both are stored whole, neither waits on the other in a cycle, and each node's
// latest is the later one, although the later batch's hour had no partition yet.
TEST_F(PostgresWriters, TwoBatchesAtOnceOverTheSameNodesKeepTheLaterAsLatest) {
  ASSERT_EQ(store_->appendsInFlight(), 2u);
  constexpr int kNodes = 200;
  std::vector<Report> earlier, later;
  for (int i = 0; i < kNodes; ++i) {
    earlier.push_back(makeReport(nodeName(i), kT0 + kSecond, "100"));
    later.push_back(makeReport(nodeName(kNodes - 1 - i), kT0 + kHour + kSecond, "200"));
  }
  ASSERT_TRUE(store_->beginAppend(earlier).ok());
  ASSERT_TRUE(store_->beginAppend(later).ok());
  const auto third = store_->beginAppend(earlier);
  ASSERT_FALSE(third.ok()) << "a third batch beside two on their way";
  auto first = store_->endAppend();
  EXPECT_TRUE(first.ok()) << first.error();
  auto second = store_->endAppend();
  EXPECT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(store_->endAppend().ok()) << "nothing left on its way";

  EXPECT_EQ(db_->query("SELECT count(*) FROM reports"), std::to_string(2 * kNodes));
  auto latest = store_->latest();
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_EQ(latest->size(), static_cast<std::size_t>(kNodes));
  for (const NodeState& n : *latest) {
    EXPECT_EQ(n.latest.receivedAt, kT0 + kHour + kSecond) << n.latest.status.NodeID;
    EXPECT_EQ(n.latest.status.Height, "200") << n.latest.status.NodeID;
    EXPECT_EQ(n.firstSeen, kT0 + kSecond) << n.latest.status.NodeID;
  }
  // The writer goes on after two at once: append alone, and maintenance.
  const std::vector<Report> alone{makeReport(nodeName(0), kT0 + kHour + 2 * kSecond)};
  ASSERT_TRUE(store_->append(alone).ok());
  EXPECT_TRUE(store_->maintain(kT0 + kHour + 3 * kSecond).ok());
}

}  // namespace
}  // namespace nodeagent::store
